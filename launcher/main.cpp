// The launcher: the patch executable's own program. It makes sure only one copy runs,
// unpacks the setup library from the container's tail into the temporary directory,
// loads it, hands the whole setup to its entry `a1`, then unloads and deletes it.
//
// Its only user interface is three message boxes:
//   "Error #i0"  the file carries no container tail (exit 0);
//   "Error #i1"  the setup library could not be unpacked, did not match its checksum,
//                could not be written or loaded (exit 0);
//   "Error #i2"  the library has no entry (exit 1).
#include <windows.h>

#include "container_parts.h"
#include "unpack.h"

namespace {

const char InstanceEventName[] = "KRVSE472";
const char LibraryFileName[] = "testr43.dll";

// The temporary folder's path is at most MAX_PATH + 1 characters long.
const DWORD PathBufferSize = 500;
// The longest path the system has: 32,767 characters and the terminating zero.
const DWORD LongestPath = 32768;

// In UTF-16: the user's temporary folder may be named outside the ANSI code page.
WCHAR TempLibraryPath[PathBufferSize];

typedef int(WINAPI* SetupEntry)(HINSTANCE, HINSTANCE, char*, int);
typedef BOOL(WINAPI* SetDefaultDllDirectoriesFunction)(DWORD);
typedef BOOL(WINAPI* SetDllDirectoryFunction)(const char*);

void showError(const char* text)
{
    MessageBoxA(NULL, text, "Error", MB_OK);
}

int readExactly(HANDLE file, void* buffer, DWORD size)
{
    DWORD done = 0;
    return ReadFile(file, buffer, size, &done, NULL) && done == size ? 1 : 0;
}

int seekTo(HANDLE file, uint64_t offset)
{
    LONG high = static_cast<LONG>(offset >> 32);
    const DWORD low = SetFilePointer(file, static_cast<LONG>(offset & 0xFFFFFFFFu), &high,
                                     FILE_BEGIN);
    return low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR ? 0 : 1;
}

void* allocate(uint32_t size)
{
    return HeapAlloc(GetProcessHeap(), 0, size);
}

void release(void* block)
{
    if (block) HeapFree(GetProcessHeap(), 0, block);
}

// The library lands in the user's temporary directory, where anything may lie beside
// it: its own imports must come from the system directory only, never from there, the
// current directory or the folder the patch was started from. Returns the flags for
// loading it.
DWORD restrictLibrarySearch()
{
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (!kernel) return 0;
    // Without the current directory in the search the fallback below is at least not
    // steered by wherever the user started the patch from.
    SetDllDirectoryFunction setDllDirectory =
        reinterpret_cast<SetDllDirectoryFunction>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "SetDllDirectoryA")));
    if (setDllDirectory) setDllDirectory("");
    // Present from Windows 8 on, and on Vista and 7 with the loader update.
    SetDefaultDllDirectoriesFunction setDefaultDllDirectories =
        reinterpret_cast<SetDefaultDllDirectoriesFunction>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
    if (setDefaultDllDirectories && setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        return LOAD_LIBRARY_SEARCH_SYSTEM32;
    }
    return 0;
}

int readOwnAt(void* context, uint64_t offset, void* buffer, uint32_t size)
{
    HANDLE own = *static_cast<HANDLE*>(context);
    return seekTo(own, offset) && readExactly(own, buffer, size) ? 1 : 0;
}

// This module's own file name, on the heap (release it), or null. The wide form: the
// patch may lie in a folder whose name the ANSI code page cannot spell. A name that fills
// the buffer may have been cut short (the system then truncates it, and older systems do
// not say so), so it is never taken: the buffer grows until the name fits with room to
// spare, up to the longest path there is.
WCHAR* ownModulePath(HINSTANCE instance)
{
    for (DWORD capacity = 256; capacity <= 2 * LongestPath; capacity *= 2) {
        WCHAR* path = static_cast<WCHAR*>(allocate(capacity * sizeof(WCHAR)));
        if (!path) return NULL;
        const DWORD length = GetModuleFileNameW(instance, path, capacity);
        if (length > 0 && length < capacity - 1) return path;
        release(path);
        if (length == 0) return NULL;
    }
    return NULL;
}

// Reads the payload block that the container's trailer describes and decodes it.
// Returns the decoded library, exactly trailer.unpackedSize bytes, or null; `noTail` says
// whether a failure was a file that carries no container at all (Error #i0) or anything
// else (#i1: a file that cannot be opened or read is not known to lack one). When the
// container carries checksums, a library that does not match its own is damaged and
// never returned.
uint8_t* unpackLibrary(const WCHAR* ownPath, PayloadTrailer* trailer, bool* noTail)
{
    *noTail = false;
    HANDLE own = CreateFileW(ownPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                             NULL);
    if (own == INVALID_HANDLE_VALUE) return NULL;

    uint8_t* library = NULL;
    uint8_t* packed = NULL;
    bool unpacked = false;
    LARGE_INTEGER fileSize;
    ContainerParts parts;
    const ContainerLayout& layout = parts.layout;
    if (!GetFileSizeEx(own, &fileSize) ||
        !locateContainerParts(static_cast<uint64_t>(fileSize.QuadPart), readOwnAt, &own, &parts)) {
        goto done;
    }
    *noTail = parts.payload == ContainerTooShort || parts.payload == ContainerBadMagic;
    // A container whose archive cannot be located has no checksums to offer: the launcher
    // needs only the payload, and the setup library judges the archive itself.
    if (parts.payload != ContainerOk || parts.integrity == IntegrityDamaged) goto done;
    *trailer = layout.trailer;

    packed = static_cast<uint8_t*>(allocate(trailer->packedSize));
    library = static_cast<uint8_t*>(allocate(trailer->unpackedSize));
    if (!packed || !library || !readOwnAt(&own, layout.payloadOffset, packed, trailer->packedSize)) {
        goto done;
    }
    {
        // Bounded by the trailer's unpackedSize: a stream that would run past it, or that
        // ends short of it, is a damaged payload, never a library to write.
        const UnpackResult result =
            unpackStream(packed, trailer->packedSize, library, trailer->unpackedSize);
        unpacked = result.status == UnpackOk && result.count == trailer->unpackedSize &&
                   (parts.integrity != IntegrityPresent ||
                    (crc32Update(0, packed, trailer->packedSize) == parts.checksums.payloadCrc &&
                     crc32Update(0, library, trailer->unpackedSize) == parts.checksums.libraryCrc));
    }

done:
    CloseHandle(own);
    release(packed);
    if (!unpacked) {
        release(library);
        return NULL;
    }
    return library;
}

// Writes the library to TempLibraryPath and returns a handle that keeps the file from
// being changed, replaced or deleted until it is closed, or INVALID_HANDLE_VALUE with no
// file left behind.
//
// A handle that may write cannot stay open while the loader maps the file, so the file is
// written, closed and opened again without write or delete sharing; what is then read
// back must be what was written, or something slipped in between.
HANDLE writeLibrary(const uint8_t* library, uint32_t size)
{
    // A leftover from an earlier run is replaced by a new file, never written through:
    // whatever stands at that name (a link, say) is removed, not opened, and a link
    // planted again before the create makes the create fail instead of being followed.
    DeleteFileW(TempLibraryPath);
    HANDLE file = CreateFileW(TempLibraryPath, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_NEW,
                              FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    DWORD written = 0;
    const bool complete = WriteFile(file, library, size, &written, NULL) && written == size;
    CloseHandle(file);
    if (!complete) {
        DeleteFileW(TempLibraryPath);
        return INVALID_HANDLE_VALUE;
    }

    HANDLE guard = CreateFileW(TempLibraryPath, GENERIC_READ, FILE_SHARE_READ, NULL,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (guard == INVALID_HANDLE_VALUE) {
        DeleteFileW(TempLibraryPath);
        return INVALID_HANDLE_VALUE;
    }
    uint8_t chunk[4096];
    uint32_t compared = 0;
    bool same = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(guard, chunk, sizeof chunk, &got, NULL)) {
            same = false;
            break;
        }
        if (got == 0) break;
        if (got > size - compared) {
            same = false;
            break;
        }
        for (DWORD i = 0; i < got; ++i) {
            if (chunk[i] != library[compared + i]) same = false;
        }
        compared += got;
        if (!same) break;
    }
    if (!same || compared != size) {
        CloseHandle(guard);
        DeleteFileW(TempLibraryPath);
        return INVALID_HANDLE_VALUE;
    }
    return guard;
}

// A library that failed to load may stay mapped for a while (Wine keeps it when one of its
// imports is missing) and cannot be deleted yet: it is then removed at the next restart
// instead of lying in the temporary directory for good.
void removeTempLibrary()
{
    if (!DeleteFileW(TempLibraryPath)) {
        MoveFileExW(TempLibraryPath, NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
}

int makeTempLibraryPath()
{
    const DWORD length = GetTempPathW(PathBufferSize, TempLibraryPath);
    if (length == 0 || length + sizeof LibraryFileName > PathBufferSize) return 0;
    for (DWORD i = 0; i < sizeof LibraryFileName; ++i) {
        TempLibraryPath[length + i] = static_cast<WCHAR>(LibraryFileName[i]);
    }
    return 1;
}

// Takes the single-instance event. Returns 0 when another copy holds it (this one must
// then end at once), else 1 with the event, or null where it could not be made, in *held.
int claimSingleInstance(HANDLE* held)
{
    *held = NULL;
    HANDLE instanceEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, InstanceEventName);
    if (instanceEvent) {
        CloseHandle(instanceEvent);
        return 0;
    }
    // The open above and this create are two steps: a copy started in between creates the
    // event first, and then this one must give way.
    instanceEvent = CreateEventA(NULL, TRUE, TRUE, InstanceEventName);
    const DWORD createError = GetLastError();
    if (instanceEvent && createError == ERROR_ALREADY_EXISTS) {
        CloseHandle(instanceEvent);
        return 0;
    }
    if (!instanceEvent && createError == ERROR_ACCESS_DENIED) return 0;  // held by another user
    *held = instanceEvent;
    return 1;
}

// Calls the loaded library's entry. Returns the process's exit code: 0 once the entry has
// returned, whatever it returned, or 1 (after "Error #i2") when there is no entry.
int callSetupEntry(HMODULE setup, HINSTANCE instance, HINSTANCE previous, LPSTR commandLine,
                   int showCommand)
{
    SetupEntry entry = reinterpret_cast<SetupEntry>(
        reinterpret_cast<void*>(GetProcAddress(setup, SetupEntryName)));
    if (!entry) {
        showError("Error #i2");
        return 1;
    }
    entry(instance, previous, commandLine, showCommand);
    return 0;
}

// Everything after the single-instance check: unpack, write, load and run the setup
// library, then unload and delete it. Returns the process's exit code.
int runSetupLibrary(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand)
{
    const DWORD loadFlags = restrictLibrarySearch();

    PayloadTrailer trailer = {0, 0, 0};
    bool noTail = false;
    WCHAR* ownPath = ownModulePath(instance);
    uint8_t* library = ownPath ? unpackLibrary(ownPath, &trailer, &noTail) : NULL;
    release(ownPath);
    if (!library && noTail) {
        showError("Error #i0");
        return 0;
    }

    HANDLE guard = INVALID_HANDLE_VALUE;
    if (library && makeTempLibraryPath()) guard = writeLibrary(library, trailer.unpackedSize);
    release(library);
    if (guard == INVALID_HANDLE_VALUE) {
        showError("Error #i1");
        return 0;
    }

    HMODULE setup = LoadLibraryExW(TempLibraryPath, NULL, loadFlags);
    CloseHandle(guard);
    if (!setup) {
        showError("Error #i1");
        removeTempLibrary();
        return 0;
    }
    const int exitCode = callSetupEntry(setup, instance, previous, commandLine, showCommand);
    FreeLibrary(setup);
    removeTempLibrary();
    return exitCode;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand)
{
    HANDLE instanceEvent;
    if (!claimSingleInstance(&instanceEvent)) return 0;
    const int exitCode = runSetupLibrary(instance, previous, commandLine, showCommand);
    if (instanceEvent) CloseHandle(instanceEvent);
    return exitCode;
}
