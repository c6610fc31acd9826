# Cross-builds the Windows modules (launcher, setup library, test driver and fixtures)
# once per architecture, as sub-builds of this same source tree with a mingw-w64
# toolchain file:
#   x86: i686, the shipped form;
#   x64: x86_64, the form that runs here under 64-bit Wine.
# Each sub-build's outputs land in ${CMAKE_BINARY_DIR}/win-<arch>/bin: launcher.exe and
# patch_dll.dll, which the packing tool embeds, beside the test driver and fixtures, and
# mkpatch.exe, the packing tool for Windows.
# PATCH_BUILT_WINDOWS_ARCHES lists the architectures whose compiler was found, and
# PATCH_WIN_<arch>_BIN their output folders.
#
# Every mkpatch carries the modules of every architecture built, mkpatch.exe included:
# an x64 mkpatch.exe builds the shipped x86 patch as well. So mkpatch.exe is a sub-build
# of its own per architecture (target win-<arch>-mkpatch, in win-<arch>-tool), started
# once the modules of all architectures are there (targets win-<arch>). It is built with
# the posix thread model of the C++ library, whose std::thread lets it pack on every
# core (the win32 model has none before GCC 13), linked statically so that it needs no
# DLL; the modules keep the win32 model, which needs no threading runtime at all.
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
  list(APPEND PATCH_BUILT_WINDOWS_ARCHES ${arch})
endforeach()
set(PATCH_BUILT_WINDOWS_ARCHES "${PATCH_BUILT_WINDOWS_ARCHES}" CACHE INTERNAL "")

foreach(arch IN LISTS PATCH_BUILT_WINDOWS_ARCHES)
  set(PATCH_WIN_${arch}_BIN ${CMAKE_BINARY_DIR}/win-${arch}/bin CACHE INTERNAL "")
endforeach()
string(REPLACE ";" "|" embed_arches "${PATCH_BUILT_WINDOWS_ARCHES}")

foreach(arch IN LISTS PATCH_BUILT_WINDOWS_ARCHES)
  set(bin ${PATCH_WIN_${arch}_BIN})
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
endforeach()

# The modules of every architecture, by the folder they land in, for each mkpatch.exe.
set(embed_args "")
foreach(arch IN LISTS PATCH_BUILT_WINDOWS_ARCHES)
  list(APPEND embed_args -DPATCH_EMBED_${arch}_BIN=${PATCH_WIN_${arch}_BIN})
endforeach()

foreach(arch IN LISTS PATCH_BUILT_WINDOWS_ARCHES)
  set(bin ${PATCH_WIN_${arch}_BIN})
  find_program(PATCH_MINGW_POSIX_CXX_${arch} NAMES ${PATCH_MINGW_${arch}}-g++-posix)
  if(PATCH_MINGW_POSIX_CXX_${arch})
    set(tool_toolchain mingw-${arch}-posix.cmake)
  else()
    message(WARNING "No ${PATCH_MINGW_${arch}}-g++-posix: the ${arch} mkpatch.exe packs on one thread "
                    "(scripts/setup.sh installs it)")
    set(tool_toolchain mingw-${arch}.cmake)
  endif()
  set(depends "")
  foreach(modules IN LISTS PATCH_BUILT_WINDOWS_ARCHES)
    list(APPEND depends win-${modules})
  endforeach()
  ExternalProject_Add(win-${arch}-mkpatch
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/win-${arch}-tool
    LIST_SEPARATOR |
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/${tool_toolchain}
      -DCMAKE_BUILD_TYPE=MinSizeRel
      -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${bin}
      -DPATCH_MODULE_ARCH=${arch}
      -DPATCH_TOOL_BUILD=ON
      -DPATCH_EMBED_ARCHES=${embed_arches}
      ${embed_args}
      -DPATCH_WARNINGS_AS_ERRORS=${PATCH_WARNINGS_AS_ERRORS}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target mkpatch
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${bin}/mkpatch.exe
    DEPENDS ${depends}
    USES_TERMINAL_BUILD ON
  )
endforeach()
