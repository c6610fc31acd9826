# Builds the host side for 32-bit x86 Linux with the host's own compiler in -m32 mode
# (Debian's gcc-multilib and g++-multilib, and the i386 GoogleTest). The programs run
# under qemu-i386-static, which CMake puts in front of every test command and of the
# test discovery: the kernel of the build host need not run 32-bit programs itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -m32)
endforeach()

find_program(PATCH_QEMU_I386 qemu-i386-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PATCH_QEMU_I386})
