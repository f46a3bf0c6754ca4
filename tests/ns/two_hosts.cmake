# Two hosts in network namespaces, each running its own krel up (root and
# the TUN driver; skipped elsewhere with CTest's skip code). ns_tool is the
# tests' own network helper.
add_executable(ns_tool ${CMAKE_CURRENT_SOURCE_DIR}/ns/ns_tool.cpp)
target_link_libraries(ns_tool PRIVATE krel_warnings)

# Cases that run for seconds start first (COST) and run beside the rest.
set(krel_ns_cases tunnel4 tunnel6 ping4 ping6 unreachable teardown udp_mtu peer_mtu tcp_peer_mtu source replay)
set(krel_ns_long_cases tcp tcp_flows loss20 loss5 restart)
foreach(case IN LISTS krel_ns_cases krel_ns_long_cases)
  add_test(NAME two_hosts.${case}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ns/two_hosts_test.sh ${case}
                   $<TARGET_FILE:krel> $<TARGET_FILE:krel-provision> $<TARGET_FILE:ns_tool>)
  set_tests_properties(two_hosts.${case} PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77
                       LABELS two_hosts)
endforeach()
foreach(case IN LISTS krel_ns_long_cases)
  set_tests_properties(two_hosts.${case} PROPERTIES COST 1000 LABELS "two_hosts;long")
endforeach()

# make run's script end to end: two hosts, the pings, krel show, nothing
# left behind.
add_test(NAME two_hosts.make_run
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ns/make_run_test.sh ${CMAKE_SOURCE_DIR}
                 ${CMAKE_BINARY_DIR})
set_tests_properties(two_hosts.make_run PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77
                     LABELS two_hosts)
