# Replays the fuzz seed corpora and every stored fuzz reproducer
# (data/fuzz-regressions/<harness>/) through the harness bodies, so that the
# ordinary and the sanitizer builds of the suite keep each fault found fixed.
set(KREL_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)
set(KREL_FUZZ_REPLAYED
  fuzz_config_parser fuzz_provision fuzz_parse_subnet fuzz_get_dest_ip fuzz_sc_decrypt
  fuzz_deze_conn_input fuzz_deze_receive fuzz_deze_reliable fuzz_tun_read fuzz_net_initiation fuzz_net_response
  fuzz_net_cookie fuzz_net_data fuzz_net_offload)
set(krel_fuzz_replay_sources ${KREL_FUZZ_DIR}/hermetic_resolver.cpp)
foreach(h IN LISTS KREL_FUZZ_REPLAYED)
  list(APPEND krel_fuzz_replay_sources ${KREL_FUZZ_DIR}/${h}.cpp)
endforeach()
krel_test(test_fuzz_regressions
  SOURCES test_fuzz_regressions.cpp ${krel_fuzz_replay_sources}
  LIBS krel_core ${CMAKE_DL_LIBS})
target_include_directories(test_fuzz_regressions PRIVATE ${KREL_FUZZ_DIR})
target_compile_definitions(test_fuzz_regressions PRIVATE KREL_FUZZ_NO_ENTRY
  KREL_FUZZ_CORPUS_DIR="${KREL_FUZZ_DIR}/corpus")
