// The checks of the launcher and setup library that `mkpatch build` makes before packing.
#include "container/pe_image.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

struct Module {
    uint16_t machine = 0x014C;
    bool dll = false;
    const char* exportName = nullptr;  // one exported name, or none
    bool pe32Plus = false;
};

void put16(std::vector<uint8_t>* d, size_t at, uint32_t v)
{
    (*d)[at] = static_cast<uint8_t>(v);
    (*d)[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>* d, size_t at, uint32_t v)
{
    put16(d, at, v & 0xFFFF);
    put16(d, at + 2, v >> 16);
}

// The smallest image the checks read: DOS header, PE header, optional header with its
// data directories, one section holding the export directory, its name table and name.
std::vector<uint8_t> makeModule(const Module& m)
{
    std::vector<uint8_t> d(0x400, 0);
    d[0] = 'M';
    d[1] = 'Z';
    const uint32_t pe = 0x40;
    put32(&d, 0x3C, pe);
    memcpy(&d[pe], "PE\0\0", 4);
    const uint32_t coff = pe + 4;
    const uint32_t directories = m.pe32Plus ? 112 : 96;
    const uint32_t optionalSize = directories + 16 * 8;
    put16(&d, coff, m.machine);
    put16(&d, coff + 2, 1);
    put16(&d, coff + 16, optionalSize);
    put16(&d, coff + 18, 0x0002 | (m.dll ? 0x2000 : 0));
    const uint32_t optional = coff + 20;
    put16(&d, optional, m.pe32Plus ? 0x020B : 0x010B);
    put32(&d, optional + directories - 4, 16);
    const uint32_t section = optional + optionalSize;
    put32(&d, section + 12, 0x1000);  // VirtualAddress
    put32(&d, section + 16, 0x200);   // SizeOfRawData
    put32(&d, section + 20, 0x200);   // PointerToRawData
    if (m.exportName) {
        put32(&d, optional + directories, 0x1000);
        put32(&d, optional + directories + 4, 40);
        put32(&d, 0x200 + 24, 1);       // NumberOfNames
        put32(&d, 0x200 + 32, 0x1028);  // AddressOfNames
        put32(&d, 0x228, 0x1030);
        memcpy(&d[0x230], m.exportName, strlen(m.exportName) + 1);
    }
    return d;
}

const char* const kEntry = SetupEntryName;

TEST(PeImage, ModuleChecks)
{
    struct Case {
        const char* name;
        Module module;
        bool asSetup;
        const char* arch;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"x86 launcher", {0x014C, false, nullptr, false}, false, "x86", nullptr},
        {"x64 launcher", {0x8664, false, nullptr, true}, false, "x64", nullptr},
        {"x86 setup library", {0x014C, true, kEntry, false}, true, "x86", nullptr},
        {"x64 setup library", {0x8664, true, kEntry, true}, true, "x64", nullptr},
        {"x64 launcher asked as x86", {0x8664, false, nullptr, true}, false, "x86",
         "built for x64, not x86"},
        {"x86 setup asked as x64", {0x014C, true, kEntry, false}, true, "x64",
         "built for x86, not x64"},
        {"other machine", {0x01C4, false, nullptr, false}, false, "x86", "machine 0x01c4"},
        {"DLL as launcher", {0x014C, true, kEntry, false}, false, "x86", "is not an executable"},
        {"executable as setup", {0x014C, false, kEntry, false}, true, "x86", "is not a DLL"},
        {"setup without exports", {0x014C, true, nullptr, false}, true, "x86", "does not export"},
        {"plain a1 export", {0x014C, true, "a1", false}, true, "x86", "does not export"},
        {"longer export", {0x014C, true, "?a1@@YGHPAUHINSTANCE__@@0PADH@Zx", false}, true,
         "x86", "does not export"},
        {"PE32+ header on x86", {0x014C, false, nullptr, true}, false, "x86", "damaged PE"},
        {"PE32 header on x64", {0x8664, false, nullptr, false}, false, "x64", "damaged PE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> d = makeModule(c.module);
        std::string error;
        const bool ok = c.asSetup ? checkSetupModule(d.data(), d.size(), c.arch, "LABEL", &error)
                                  : checkLauncherModule(d.data(), d.size(), c.arch, "LABEL", &error);
        EXPECT_EQ(ok, c.error == nullptr) << error;
        if (c.error) {
            EXPECT_EQ(error.compare(0, 5, "LABEL"), 0) << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(PeImage, NotModules)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        PeStatus status;
    };
    std::vector<uint8_t> farHeader = makeModule(Module());
    farHeader[0x3C] = 0xF0;
    farHeader[0x3D] = 0x03;  // 0x3F0: "PE" would run past the end
    std::vector<uint8_t> noSignature = makeModule(Module());
    noSignature[0x41] = 'X';
    const std::string text = "MZ is how this text file begins, but it is only text......"
                             "......";
    const Case cases[] = {
        {"empty", {}, PeNoDosHeader},
        {"text", std::vector<uint8_t>(text.begin() + 3, text.end()), PeNoDosHeader},
        {"MZ text", std::vector<uint8_t>(text.begin(), text.end()), PeNoPeHeader},
        {"header offset past the end", farHeader, PeNoPeHeader},
        {"no PE signature", noSignature, PeNoPeHeader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeImage image;
        EXPECT_EQ(readPeHeaders(c.data.data(), c.data.size(), &image), c.status);
    }
}

TEST(PeImage, EveryTruncationIsRefusedOrStillReadsWithinBounds)
{
    // Cut the setup library short at every length: headers cut off are refused, and the
    // export look-up never reads past the end (a name cut off is simply not found).
    const std::vector<uint8_t> full = makeModule({0x014C, true, kEntry, false});
    for (size_t size = 0; size < full.size(); ++size) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> cut(full.begin(), full.begin() + size);
        cut.shrink_to_fit();
        std::string error;
        const bool ok = checkSetupModule(cut.data(), cut.size(), "x86", "L", &error);
        EXPECT_EQ(ok, size >= 0x230 + strlen(kEntry) + 1);
    }
}

}  // namespace
