# Process tests of pairprobe and of make run's script. Every case works in a
# scratch directory of its own, so they run in parallel.
set(KREL_PAIRPROBE_CASE ${CMAKE_CURRENT_SOURCE_DIR}/pairprobe_case.sh)

# Each case has a cleanup test that runs after it however it ended (passed,
# failed or killed at its timeout): it ends the case's process group and
# removes its scratch directory.
function(krel_pairprobe_test case)
  cmake_parse_arguments(P "" "TIMEOUT" "LABELS" ${ARGN})
  add_test(NAME pairprobe.${case}
    COMMAND bash ${KREL_PAIRPROBE_CASE} ${case}
      $<TARGET_FILE:pairprobe> $<TARGET_FILE:krel-provision>
      ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  add_test(NAME pairprobe.${case}.cleanup
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/case_sandbox.sh --clean
      ${CMAKE_BINARY_DIR}/test-scratch/pairprobe.${case})
  set_tests_properties(pairprobe.${case} PROPERTIES TIMEOUT ${P_TIMEOUT}
                       FIXTURES_REQUIRED pairprobe.${case})
  set_tests_properties(pairprobe.${case}.cleanup PROPERTIES FIXTURES_CLEANUP pairprobe.${case})
  if(P_LABELS)
    set_tests_properties(pairprobe.${case} pairprobe.${case}.cleanup PROPERTIES
                         LABELS "${P_LABELS}")
  endif()
endfunction()

# A passing run takes the 2-second warm-up; a loaded machine gets room.
krel_pairprobe_test(pass TIMEOUT 60)
krel_pairprobe_test(stdin-eof TIMEOUT 60)
krel_pairprobe_test(stdin-closed TIMEOUT 60)
krel_pairprobe_test(missing TIMEOUT 30)
krel_pairprobe_test(client-missing TIMEOUT 30)
# The timeout path waits out the check's full 10 seconds.
krel_pairprobe_test(timeout TIMEOUT 120 LABELS slow)
krel_pairprobe_test(no-client TIMEOUT 120 LABELS slow)
krel_pairprobe_test(make-run TIMEOUT 60)

find_program(KREL_VALGRIND valgrind)
if(KREL_VALGRIND)
  krel_pairprobe_test(valgrind TIMEOUT 300 LABELS valgrind)
  # The instance tests under memcheck, the 1,000 create/init/destroy cycles
  # among them: nothing may be lost.
  if(TARGET test_krel_instance)
    add_test(NAME test_krel_instance.valgrind
      COMMAND ${KREL_VALGRIND} --error-exitcode=1 --leak-check=full
        --errors-for-leak-kinds=definite,indirect --quiet
        $<TARGET_FILE:test_krel_instance>)
    set_tests_properties(test_krel_instance.valgrind PROPERTIES TIMEOUT 300 LABELS valgrind)
  endif()
endif()
