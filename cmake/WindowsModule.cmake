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
