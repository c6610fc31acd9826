# Cross-compiles the Windows modules for 32-bit x86 (i686), the form that ships.
set(PATCH_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
