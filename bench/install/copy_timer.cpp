// copy_timer [--flush] DEST_DIR SOURCE...: the baseline of the install benchmark. Copies
// each source file into DEST_DIR the plain way (one read of the whole file, one write),
// optionally flushing each file to disk as the patch does, and prints the elapsed
// milliseconds.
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
        const DWORD size = GetFileSize(in, nullptr);
        void* buffer = HeapAlloc(GetProcessHeap(), 0, size + 1);
        DWORD got = 0;
        const BOOL read = ReadFile(in, buffer, size, &got, nullptr);
        CloseHandle(in);
        const char* name = strrchr(argv[i], '\\');
        char target[MAX_PATH];
        snprintf(target, sizeof target, "%s\\%s", argv[first], name ? name + 1 : argv[i]);
        const HANDLE out = CreateFileA(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        const BOOL ok = read && got == size && out != INVALID_HANDLE_VALUE &&
                        WriteFile(out, buffer, size, &written, nullptr) && written == size &&
                        (!flush || FlushFileBuffers(out));
        if (out != INVALID_HANDLE_VALUE) {
            CloseHandle(out);
        }
        HeapFree(GetProcessHeap(), 0, buffer);
        if (!ok) {
            fprintf(stderr, "cannot copy %s\n", argv[i]);
            return 1;
        }
    }
    QueryPerformanceCounter(&end);
    printf("%.1f\n", (end.QuadPart - start.QuadPart) * 1000.0 / frequency.QuadPart);
    return 0;
}
