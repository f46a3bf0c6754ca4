# Process tests of krel-provision: each case of provision_test.sh is one test.
foreach(case IN ITEMS fresh again missing noglobal mismatch typo comment help usage)
  add_test(NAME krel_provision.${case}
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/provision_test.sh
                   $<TARGET_FILE:krel-provision> ${case})
endforeach()
