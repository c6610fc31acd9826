# The portable core (codec, container and archive readers and writers, extraction logic,
# name rules, the packing tool's library) built once more as 32-bit x86 Linux code, a
# sub-build of this same source tree with cmake/linux-i386.cmake, and its unit tests run
# under qemu-i386-static. The Windows modules that ship are 32-bit: size_t is 32 bits
# there, and arithmetic that wraps only in 32 bits is tested here.
#
# CTest runs the sub-build's unit tests but the Python scripts (label script: they check
# files, not word size) as one test, core32.unit.
include(ExternalProject)

set(PATCH_CORE32_DIR ${CMAKE_BINARY_DIR}/linux-x86)

set(CMAKE_REQUIRED_FLAGS -m32)
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <string>\nint main() { return std::string(\"x\").size() == 1 ? 0 : 1; }"
                          PATCH_HOST_BUILDS_CXX_M32)
unset(CMAKE_REQUIRED_FLAGS)
find_program(PATCH_QEMU_I386 qemu-i386-static)
if(NOT PATCH_HOST_BUILDS_CXX_M32 OR NOT PATCH_QEMU_I386)
  message(WARNING "No 32-bit C++ mode of the compiler (g++-multilib) or no qemu-i386-static: the "
                  "32-bit core is not built (scripts/setup.sh installs them)")
  # Skipped on a development machine without them; a failure where everything must run.
  add_test(NAME core32.unit COMMAND sh -c "echo 'the 32-bit core was not built: g++-multilib or \
qemu-user-static is missing'; [ \"$PATCH_REQUIRE_WINE\" = 1 ] && exit 1; exit 77")
  set_tests_properties(core32.unit PROPERTIES LABELS core32 SKIP_RETURN_CODE 77)
  return()
endif()

ExternalProject_Add(linux-x86
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${PATCH_CORE32_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/linux-i386.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
    -DPATCH_CORE_32BIT=OFF
    -DPATCH_CORE32_SUBBUILD=ON
    -DPATCH_WINDOWS_MODULES=OFF
    -DPATCH_BUILD_BENCHMARKS=OFF
    -DPATCH_WARNINGS_AS_ERRORS=${PATCH_WARNINGS_AS_ERRORS}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON
)

add_test(NAME core32.unit
         COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${PATCH_CORE32_DIR} -L unit -LE script
                 --no-tests=error --output-on-failure)
set_tests_properties(core32.unit PROPERTIES LABELS core32 TIMEOUT 900)
