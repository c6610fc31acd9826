# Cross-compiles the packing tool for x86-64 Windows with the posix thread model, so that
# mkpatch.exe packs on every core.
set(PATCH_MINGW_TRIPLE x86_64-w64-mingw32)
set(PATCH_MINGW_THREADS posix)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
