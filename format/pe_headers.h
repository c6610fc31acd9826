// The headers of a Windows module (PE file), read through a callback: the container's
// readers use them to find a certificate table after the container, and the packing tool
// to check the launcher and setup library it is given.
//
// Portable: compiled into the launcher, the setup library and the host tools.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "container.h"

enum PeMachine : int {
    PeMachineOther = 0,
    PeMachineX86,  // IMAGE_FILE_MACHINE_I386
    PeMachineX64,  // IMAGE_FILE_MACHINE_AMD64
};

enum PeStatus : int {
    PeOk = 0,
    PeNoDosHeader,  // shorter than a DOS header, or not "MZ"
    PeNoPeHeader,   // e_lfanew points outside the file, or no "PE\0\0" and file header there
    PeBadHeaders,   // the optional header runs past the file, or is neither PE32 nor PE32+
};

const uint16_t PeOptionalMagicPe32 = 0x010B;
const uint16_t PeOptionalMagicPe32Plus = 0x020B;
const uint32_t PeSectionHeaderSize = 40;

struct PeHeaders {
    PeMachine machine;
    uint16_t machineCode;     // the file header's Machine field as stored
    bool isDll;               // IMAGE_FILE_DLL
    bool isExecutable;        // IMAGE_FILE_EXECUTABLE_IMAGE
    uint16_t optionalMagic;   // PeOptionalMagicPe32 or PeOptionalMagicPe32Plus
    uint64_t sectionTable;    // file offset of the section table (not checked against the file)
    uint16_t sectionCount;
    uint32_t exportRva;       // the export directory; 0 and 0 when the headers have none
    uint32_t exportSize;
    uint32_t securityOffset;  // the certificate table: a file offset, not an address;
    uint32_t securitySize;    // 0 and 0 when the headers have none
};

// Reads the DOS, file and optional headers of a file of `fileSize` bytes. Every offset is
// checked against fileSize before it is read: a truncated or forged file gives a status,
// never a read past its end. A read that fails counts as bytes that are not there.
// `headers` is meaningful only on PeOk.
PeStatus readPeHeaders(uint64_t fileSize, ReadAtFunction readAt, void* context, PeHeaders* headers);

const char* peStatusText(PeStatus status);

// A ReadAtFunction over bytes in memory; `context` points to a MemoryFile.
struct MemoryFile {
    const uint8_t* data;
    uint64_t size;
};
int readMemoryFile(void* context, uint64_t offset, void* buffer, uint32_t size);
