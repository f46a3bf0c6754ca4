# Process tests of krel: each case of krel_test.sh is one test.
foreach(case IN ITEMS help usage inproc refused missing run state)
  add_test(NAME krel.${case}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/krel_test.sh ${case}
                   $<TARGET_FILE:krel> $<TARGET_FILE:krel-provision> ${CMAKE_SOURCE_DIR})
  set_tests_properties(krel.${case} PROPERTIES TIMEOUT 120)
endforeach()
