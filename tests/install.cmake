# The installed tree: a consumer builds against it through find_package and
# through pkg-config, links and runs.
if(KREL_SANITIZE)
  set(KREL_CONSUMER_FLAGS "-fsanitize=address,undefined")
endif()
add_test(NAME install.consumer
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/consumer_test.sh ${CMAKE_BINARY_DIR}
                 ${CMAKE_SOURCE_DIR} ${CMAKE_CXX_COMPILER} "${KREL_CONSUMER_FLAGS}")
set_tests_properties(install.consumer PROPERTIES TIMEOUT 300)
