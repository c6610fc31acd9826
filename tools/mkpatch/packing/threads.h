// Whether the tool may start threads.
#pragma once

// A mingw-w64 C++ library of the win32 thread model has no threads before GCC 13: the
// jobs then run one after the other, with the same results.
#if defined(__MINGW32__) && !defined(_GLIBCXX_HAS_GTHREADS)
#define MKPATCH_HAVE_THREADS 0
#else
#define MKPATCH_HAVE_THREADS 1
#include <mutex>
#include <thread>
#endif
