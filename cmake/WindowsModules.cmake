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
# an x64 mkpatch.exe builds the shipped x86 patch as well. So each sub-build builds its
# modules first (target win-<arch>), and its mkpatch.exe only once the modules of all
# architectures are there (target win-<arch>-mkpatch).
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
string(REPLACE ";" " and " embed_names "${PATCH_BUILT_WINDOWS_ARCHES}")

foreach(arch IN LISTS PATCH_BUILT_WINDOWS_ARCHES)
  set(bin ${PATCH_WIN_${arch}_BIN})
  # What this sub-build's mkpatch.exe embeds besides its own modules: those of the other
  # architectures, by the folder they land in.
  set(embed_args "")
  foreach(other IN LISTS PATCH_BUILT_WINDOWS_ARCHES)
    if(NOT other STREQUAL arch)
      list(APPEND embed_args -DPATCH_EMBED_${other}_BIN=${PATCH_WIN_${other}_BIN})
    endif()
  endforeach()
  ExternalProject_Add(win-${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/win-${arch}
    LIST_SEPARATOR |
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-${arch}.cmake
      -DCMAKE_BUILD_TYPE=MinSizeRel
      -DCMAKE_RUNTIME_OUTPUT_DIRECTORY=${bin}
      -DPATCH_MODULE_ARCH=${arch}
      -DPATCH_EMBED_ARCHES=${embed_arches}
      ${embed_args}
      -DPATCH_WARNINGS_AS_ERRORS=${PATCH_WARNINGS_AS_ERRORS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${bin}/launcher.exe ${bin}/patch_dll.dll
    USES_TERMINAL_BUILD ON
  )
endforeach()

foreach(arch IN LISTS PATCH_BUILT_WINDOWS_ARCHES)
  add_custom_target(win-${arch}-mkpatch ALL
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR}/win-${arch} --target mkpatch
    BYPRODUCTS ${PATCH_WIN_${arch}_BIN}/mkpatch.exe
    COMMENT "mkpatch.exe for ${arch}, with the modules of ${embed_names}"
    USES_TERMINAL
    VERBATIM)
  foreach(modules IN LISTS PATCH_BUILT_WINDOWS_ARCHES)
    add_dependencies(win-${arch}-mkpatch win-${modules})
  endforeach()
endforeach()
