# Process tests of krel-check: each case of check_test.sh is one test.
foreach(case IN ITEMS status help usage project-files)
  add_test(NAME krel_check.${case}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check_test.sh ${case}
                   $<TARGET_FILE:krel-check> $<TARGET_FILE:krel-provision> ${CMAKE_SOURCE_DIR})
endforeach()
