# The part of the mingw-w64 toolchain files that both architectures share; the including
# file sets PATCH_MINGW_TRIPLE.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 5.1)

# The thread model of the C++ library: win32 (the default) for the modules, which then
# need no threading runtime; posix, where the including file sets PATCH_MINGW_THREADS so,
# for the packing tool, whose C++ library then has threads (linked statically, it still
# needs no DLL).
if(NOT PATCH_MINGW_THREADS)
  set(PATCH_MINGW_THREADS win32)
endif()
foreach(lang C CXX)
  if(lang STREQUAL "C")
    set(driver gcc)
  else()
    set(driver g++)
  endif()
  if(PATCH_MINGW_THREADS STREQUAL "posix")
    find_program(PATCH_MINGW_${lang} NAMES ${PATCH_MINGW_TRIPLE}-${driver}-posix)
  else()
    find_program(PATCH_MINGW_${lang} NAMES ${PATCH_MINGW_TRIPLE}-${driver}-win32 ${PATCH_MINGW_TRIPLE}-${driver})
  endif()
  set(CMAKE_${lang}_COMPILER ${PATCH_MINGW_${lang}})
endforeach()
find_program(CMAKE_RC_COMPILER NAMES ${PATCH_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PATCH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every object in its own section, so that the modules' --gc-sections drops what they do
# not call of the shared libraries.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
