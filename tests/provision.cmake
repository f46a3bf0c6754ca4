# Process tests of krel-provision: each case of provision_test.sh is one test.
foreach(case IN ITEMS fresh again missing noglobal mismatch typo hint comment device help usage)
  add_test(NAME krel_provision.${case}
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/provision_test.sh
                   $<TARGET_FILE:krel-provision> ${case})
  # A case that waits on a device or a FIFO fails instead of hanging.
  set_tests_properties(krel_provision.${case} PROPERTIES TIMEOUT 30)
endforeach()
