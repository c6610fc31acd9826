# Cross-builds the Windows modules (launcher, setup library, test driver and fixtures)
# once per architecture, as sub-builds of this same source tree with a mingw-w64
# toolchain file:
#   x86: i686, the shipped form;
#   x64: x86_64, the form that runs here under 64-bit Wine.
# Each sub-build's outputs land in ${CMAKE_BINARY_DIR}/win-<arch>/bin: launcher.exe and
# patch_dll.dll, which the packing tool embeds, beside the test driver and fixtures.
# PATCH_BUILT_WINDOWS_ARCHES lists the architectures whose compiler was found, and
# PATCH_WIN_<arch>_BIN their output folders.
#
# The sub-builds are MinSizeRel: the shipped modules have a size budget.
include(ExternalProject)

set(PATCH_WINDOWS_ARCHES x86 x64)
set(PATCH_MINGW_x86 i686-w64-mingw32)
set(PATCH_MINGW_x64 x86_64-w64-mingw32)

# Built afresh on every configure run (the cached list would otherwise be appended to).
set(PATCH_BUILT_WINDOWS_ARCHES "")

foreach(arch IN LISTS PATCH_WINDOWS_ARCHES)
  # The same search as the toolchain files (MingwToolchain.cmake): the win32 thread model
  # when it is there, so that the modules need no threading DLL.
  find_program(PATCH_MINGW_CXX_${arch}
               NAMES ${PATCH_MINGW_${arch}}-g++-win32 ${PATCH_MINGW_${arch}}-g++)
  if(NOT PATCH_MINGW_CXX_${arch})
    message(WARNING "No ${PATCH_MINGW_${arch}} compiler: the ${arch} Windows modules are not built "
                    "(scripts/setup.sh installs it)")
    continue()
  endif()
  set(bin ${CMAKE_BINARY_DIR}/win-${arch}/bin)
  ExternalProject_Add(win-${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/win-${arch}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-${arch}.cmake
      -DCMAKE_BUILD_TYPE=MinSizeRel
      -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${bin}
      -DPATCH_MODULE_ARCH=${arch}
      -DPATCH_WARNINGS_AS_ERRORS=${PATCH_WARNINGS_AS_ERRORS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${bin}/launcher.exe ${bin}/patch_dll.dll
    USES_TERMINAL_BUILD ON
  )
  set(PATCH_WIN_${arch}_BIN ${bin} CACHE INTERNAL "")
  list(APPEND PATCH_BUILT_WINDOWS_ARCHES ${arch})
endforeach()
set(PATCH_BUILT_WINDOWS_ARCHES "${PATCH_BUILT_WINDOWS_ARCHES}" CACHE INTERNAL "")
