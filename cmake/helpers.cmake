# vorn_gtest(<name> SOURCES ... LIBS ...): one GoogleTest binary, its cases
# registered with CTest one by one.
function(vorn_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "VORN_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endfunction()

# vorn_script_test(<name> <script> [args...]): a test driven by a script
# against the built programs; it gets the bin and source folders.
function(vorn_script_test name script)
  add_test(NAME ${name} COMMAND ${script} ${ARGN}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "VORN_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY};VORN_BUILD_DIR=${CMAKE_BINARY_DIR};VORN_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT 300)
endfunction()
