# Two krel processes joined by the net wire on loopback, over IPv4 and IPv6.
foreach(case IN ITEMS ipv4 ipv6)
  add_test(NAME net_two_hosts.${case}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/net_two_hosts_test.sh ${case}
                   $<TARGET_FILE:krel> $<TARGET_FILE:krel-provision> ${CMAKE_SOURCE_DIR})
  set_tests_properties(net_two_hosts.${case} PROPERTIES TIMEOUT 180)
endforeach()
