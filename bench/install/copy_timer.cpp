// copy_timer [--flush] DEST_DIR SOURCE...: the baseline of the install benchmark. Copies
// each source file into DEST_DIR the plain way (reads and writes of 8 MiB, so that files
// of any size copy in a 32-bit process too), optionally flushing each file to disk as the
// patch does, and prints the elapsed milliseconds.
#include <windows.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    int first = 1;
    bool flush = false;
    if (argc > 1 && strcmp(argv[1], "--flush") == 0) {
        flush = true;
        first = 2;
    }
    if (argc < first + 2) {
        fprintf(stderr, "usage: copy_timer [--flush] DEST_DIR SOURCE...\n");
        return 2;
    }
    const DWORD ChunkSize = 8u << 20;
    void* buffer = HeapAlloc(GetProcessHeap(), 0, ChunkSize);
    if (buffer == nullptr) {
        fprintf(stderr, "no memory\n");
        return 1;
    }
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    for (int i = first + 1; i < argc; ++i) {
        const HANDLE in = CreateFileA(argv[i], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        if (in == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "cannot open %s\n", argv[i]);
            return 1;
        }
        const char* name = strrchr(argv[i], '\\');
        char target[MAX_PATH];
        snprintf(target, sizeof target, "%s\\%s", argv[first], name ? name + 1 : argv[i]);
        const HANDLE out = CreateFileA(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        bool ok = out != INVALID_HANDLE_VALUE;
        for (;;) {
            DWORD got = 0;
            DWORD written = 0;
            if (!ok || !ReadFile(in, buffer, ChunkSize, &got, nullptr)) {
                ok = false;
                break;
            }
            if (got == 0) {
                break;
            }
            ok = WriteFile(out, buffer, got, &written, nullptr) && written == got;
        }
        ok = ok && (!flush || FlushFileBuffers(out));
        CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE) {
            CloseHandle(out);
        }
        if (!ok) {
            fprintf(stderr, "cannot copy %s\n", argv[i]);
            return 1;
        }
    }
    QueryPerformanceCounter(&end);
    printf("%.1f\n", (end.QuadPart - start.QuadPart) * 1000.0 / frequency.QuadPart);
    return 0;
}
