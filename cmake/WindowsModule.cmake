# patch_windows_module(<target>): the settings of a module that ships inside the patch
# (the launcher and the setup library). They keep the modules small and free of run-time
# dependencies beyond the system's own DLLs: no C++ exceptions or type information, no
# C++ library or libgcc DLL, unused code dropped, symbols stripped, and the ANSI forms of
# the platform functions.
function(patch_windows_module target)
  patch_module_code(${target})
  target_link_options(${target} PRIVATE
    -s -Wl,--gc-sections -static-libgcc -static-libstdc++
    -Wl,--no-insert-timestamp -Wl,--dynamicbase -Wl,--nxcompat)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
  endif()
endfunction()

# patch_module_code(<target>): the compile settings alone, for a library whose code is
# linked into a module.
function(patch_module_code target)
  patch_target_defaults(${target})
  target_compile_definitions(${target} PRIVATE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0501)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Os -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
                              -fno-threadsafe-statics -fno-ident>)
endfunction()

# patch_windows_test_program(<target> [WINNT <version>]): a program or library the Wine
# tests run beside the modules: self-contained (no C++ runtime DLLs for Wine to find),
# with the ANSI platform functions of the given Windows version (default 0x0501).
function(patch_windows_test_program target)
  cmake_parse_arguments(ARG "" "WINNT" "" ${ARGN})
  if(NOT ARG_WINNT)
    set(ARG_WINNT 0x0501)
  endif()
  patch_target_defaults(${target})
  target_compile_definitions(${target} PRIVATE WIN32_LEAN_AND_MEAN _WIN32_WINNT=${ARG_WINNT})
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
endfunction()
