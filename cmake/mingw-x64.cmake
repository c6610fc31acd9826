# Cross-compiles the Windows modules for x86-64, the form that runs under 64-bit Wine on
# the build host.
set(PATCH_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
