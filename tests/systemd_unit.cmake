# The unit krel@.service: systemd-analyze verify, and the Debian package
# that carries it with krel.
foreach(case IN ITEMS verify package)
  add_test(NAME systemd_unit.${case}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/systemd_unit_test.sh ${case}
                   $<TARGET_FILE:krel> ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(systemd_unit.${case} PROPERTIES TIMEOUT 300)
endforeach()
