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

# vorn_program(<name> LIBS ...): the library lib<name> from every .cc of the
# folder but main.cc and *_test.cc, the program <name> from main.cc, and the
# GoogleTest binary <name>_test from the *_test.cc files.
function(vorn_program name)
  cmake_parse_arguments(P "" "" "LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB lib_src CONFIGURE_DEPENDS ${dir}/*.cc)
  file(GLOB test_src CONFIGURE_DEPENDS ${dir}/*_test.cc)
  list(REMOVE_ITEM lib_src ${dir}/main.cc ${test_src})
  string(REPLACE "-" "_" id ${name})
  if(lib_src)
    add_library(lib${id} STATIC ${lib_src})
  else()
    add_library(lib${id} INTERFACE)
  endif()
  if(lib_src)
    target_include_directories(lib${id} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(lib${id} PUBLIC vorn_common ${P_LIBS})
  else()
    target_include_directories(lib${id} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(lib${id} INTERFACE vorn_common ${P_LIBS})
  endif()
  if(EXISTS ${dir}/main.cc)
    add_executable(${name} ${dir}/main.cc)
    target_link_libraries(${name} PRIVATE lib${id})
  endif()
  if(test_src)
    vorn_gtest(${id}_test SOURCES ${test_src} LIBS lib${id})
  endif()
endfunction()
