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
