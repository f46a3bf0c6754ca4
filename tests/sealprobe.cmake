# Process tests of sealprobe: its lines on each stream, in order, and its exit
# status; and a memory check of the same run under valgrind.
#
# Included from tests/CMakeLists.txt it defines the tests. Run as a script
# (cmake -DSEALPROBE=<program> -P sealprobe.cmake) it is the check itself.

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${SEALPROBE}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  # The patterned key records are no curve points: both peer-key calls report
  # the curve check's code and refuse the key, which the program ignores.
  set(expected_out
"=== DEZE Crypto Test ===
INFO: sc_validate_key: uECC_valid_public_key returned -3
INFO: sc_validate_key: uECC_valid_public_key returned -3
✅ Crypto contexts initialized
✅ Client->Server encryption/decryption: PASSED
✅ DEZE crypto test PASSED
")
  set(expected_err
"ERROR: sc_set_peer_public_key: invalid key
ERROR: sc_set_peer_public_key: invalid key
")
  set(failed FALSE)
  if(NOT rc STREQUAL "0")
    message(SEND_ERROR "exit status ${rc}, expected 0")
    set(failed TRUE)
  endif()
  if(NOT out STREQUAL expected_out)
    message(SEND_ERROR "standard output differs:\n--- got\n${out}--- expected\n${expected_out}")
    set(failed TRUE)
  endif()
  if(NOT err STREQUAL expected_err)
    message(SEND_ERROR "standard error differs:\n--- got\n${err}--- expected\n${expected_err}")
    set(failed TRUE)
  endif()
  if(failed)
    message(FATAL_ERROR "sealprobe check failed")
  endif()
  return()
endif()

add_test(NAME sealprobe_output
         COMMAND ${CMAKE_COMMAND} -DSEALPROBE=$<TARGET_FILE:sealprobe>
                 -P ${CMAKE_CURRENT_LIST_FILE})
set_tests_properties(sealprobe_output PROPERTIES TIMEOUT 60)

# Valgrind cannot run a program built with the address sanitizer.
find_program(KREL_VALGRIND valgrind)
if(KREL_VALGRIND AND NOT KREL_SANITIZE)
  add_test(NAME sealprobe_valgrind
           COMMAND ${KREL_VALGRIND} --error-exitcode=1 --leak-check=full
                   --errors-for-leak-kinds=definite,indirect $<TARGET_FILE:sealprobe>)
  set_tests_properties(sealprobe_valgrind PROPERTIES LABELS valgrind TIMEOUT 300)
elseif(NOT KREL_VALGRIND)
  message(STATUS "valgrind not found: the sealprobe memory check is not defined")
endif()
