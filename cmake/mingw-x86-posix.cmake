# Cross-compiles the packing tool for 32-bit x86 Windows with the posix thread model, so
# that mkpatch.exe packs on every core.
set(PATCH_MINGW_TRIPLE i686-w64-mingw32)
set(PATCH_MINGW_THREADS posix)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
