# Runs a test in a /tmp of its own (pam_wrapper's scratch folders have fixed
# names there); under emulation the emulator comes after it.
set(VORN_PRIVATE_TMP ${PROJECT_SOURCE_DIR}/scripts/private-tmp.sh)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(VORN_PRIVATE_TMP_LAUNCHER ${CMAKE_BINARY_DIR}/private-tmp-emulated.sh)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
  file(CONFIGURE OUTPUT ${VORN_PRIVATE_TMP_LAUNCHER} @ONLY
       CONTENT "#!/bin/sh\nexec \"@VORN_PRIVATE_TMP@\" \"@emulator@\" \"$@\"\n")
  file(CHMOD ${VORN_PRIVATE_TMP_LAUNCHER} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
else()
  set(VORN_PRIVATE_TMP_LAUNCHER ${VORN_PRIVATE_TMP})
endif()

# What the script tests (and the demo, through build/pam_wrapper.sh) preload
# for PAM: the build's own architecture's pam_wrapper.
set(VORN_TEST_ENV
  "VORN_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
  "VORN_BUILD_DIR=${CMAKE_BINARY_DIR}"
  "VORN_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "VORN_PAM_WRAPPER_LIBRARY=${PAM_WRAPPER_LIBRARY}"
  "VORN_PAM_WRAPPER_MODULES=${PAM_WRAPPER_MODULE_DIR}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pam_wrapper.sh @ONLY CONTENT
  "PAM_WRAPPER_LIBRARY='@PAM_WRAPPER_LIBRARY@'\nPAM_WRAPPER_MODULE_DIR='@PAM_WRAPPER_MODULE_DIR@'\n")

# vorn_gtest(<name> SOURCES ... LIBS ... [PRIVATE_TMP]): one GoogleTest
# binary, its cases registered with CTest one by one (label "unit");
# PRIVATE_TMP runs each case in a /tmp of its own.
function(vorn_gtest name)
  cmake_parse_arguments(T "PRIVATE_TMP" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(T_PRIVATE_TMP)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${VORN_PRIVATE_TMP_LAUNCHER})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit ENVIRONMENT "VORN_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endfunction()

# vorn_script_test(<name> [PRIVATE_TMP] <command> [args...]): a test driven
# by a script against the built programs (label "script"); it gets the
# folders and the pam_wrapper paths in its environment. PRIVATE_TMP (every
# test that preloads pam_wrapper) runs it in a /tmp of its own, or skips it
# with status 77 where that cannot be made.
function(vorn_script_test name)
  cmake_parse_arguments(T "PRIVATE_TMP" "" "" ${ARGN})
  set(command ${T_UNPARSED_ARGUMENTS})
  if(T_PRIVATE_TMP)
    list(PREPEND command ${VORN_PRIVATE_TMP} --or-skip)
  endif()
  add_test(NAME ${name} COMMAND ${command}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${VORN_TEST_ENV}" LABELS script TIMEOUT 300)
  if(T_PRIVATE_TMP)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()

# vorn_program(<name> [PRIVATE_TMP_TESTS] LIBS ...): the library lib<name>
# from every .cc of the folder but main.cc and *_test.cc, the program <name>
# from main.cc, and the GoogleTest binary <name>_test from the *_test.cc
# files (PRIVATE_TMP_TESTS: its cases run in a /tmp of their own).
function(vorn_program name)
  cmake_parse_arguments(P "PRIVATE_TMP_TESTS" "" "LIBS" ${ARGN})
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
    if(P_PRIVATE_TMP_TESTS)
      vorn_gtest(${id}_test SOURCES ${test_src} LIBS lib${id} PRIVATE_TMP)
    else()
      vorn_gtest(${id}_test SOURCES ${test_src} LIBS lib${id})
    endif()
  endif()
endfunction()
