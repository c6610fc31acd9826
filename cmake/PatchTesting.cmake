include(GoogleTest)
find_package(GTest REQUIRED)

# patch_add_test(<name> SOURCES <files...> [LIBS <targets...>]): one GoogleTest program,
# each of its tests registered with CTest.
function(patch_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  patch_target_defaults(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit)
endfunction()

# Script tests (module checks, command-line suites, the art and layering checks) are
# Python: setup.sh installs it, so a build without it is a broken set-up, not a skip.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

# patch_add_script_test(<name> SCRIPT <file.py> [ARGS <args...>] [LABEL <label>]
#                       [TIMEOUT <seconds>]): one CTest test running a Python script.
function(patch_add_script_test name)
  cmake_parse_arguments(ARG "" "SCRIPT;LABEL;TIMEOUT" "ARGS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_test(NAME ${name} COMMAND Python3::Interpreter ${ARG_SCRIPT} ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL})
  # (The 32-bit build of Core32.cmake leaves these out: they check files, not word size.)
  set_property(TEST ${name} APPEND PROPERTY LABELS script)
  if(ARG_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
