#include "exe_filter.h"

#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pack.h"

namespace {

using Bytes = std::vector<uint8_t>;

typedef void (*Filter)(uint8_t* data, size_t size, uint64_t position);

// Filters `bytes` block by block, as the packing tool and the decoder do: each block in a
// buffer of its own between guard bytes, which must come back untouched.
void filterBlocks(Bytes& bytes, Filter filter, uint64_t start = 0, size_t block = ExeFilterBlock,
                  bool lastFirst = false)
{
    const size_t count = (bytes.size() + block - 1) / block;
    for (size_t n = 0; n < count; ++n) {
        const size_t at = (lastFirst ? count - 1 - n : n) * block;
        const size_t size = bytes.size() - at < block ? bytes.size() - at : block;
        Bytes framed(size + 32, 0xE8);
        memcpy(framed.data() + 16, bytes.data() + at, size);
        filter(framed.data() + 16, size, start + at);
        for (size_t g = 0; g < 16; ++g) {
            ASSERT_EQ(framed[g], 0xE8) << "written before the block at " << at;
            ASSERT_EQ(framed[16 + size + g], 0xE8) << "written after the block at " << at;
        }
        memcpy(bytes.data() + at, framed.data() + 16, size);
    }
}

void put32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void append(Bytes& out, std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); }

enum class Arch { X86, X64 };

// A made-up PE image of either architecture: headers, then code that calls a set of
// functions, jumps to them, branches near, calls through an import table and (x64) loads
// variables relative to the instruction, among the usual prologues and moves; then data.
struct Image {
    Bytes bytes;
    std::vector<std::vector<size_t>> callsTo;  // for each function, where the operands of the calls to it are
    std::vector<size_t> importOperands;        // operands of the calls through the import table's first slot
    size_t codeBlocksEnd = 0;                  // where the last block that holds code alone ends
};

Image makeImage(Arch arch, size_t codeSize, uint32_t seed)
{
    Image image;
    Bytes& b = image.bytes;
    b.assign(0x400, 0);
    b[0] = 'M';
    b[1] = 'Z';
    b[0x3C] = 0x80;
    memcpy(&b[0x80], "PE\0\0", 4);
    const uint16_t machine = arch == Arch::X86 ? 0x014C : 0x8664;
    b[0x84] = uint8_t(machine);
    b[0x85] = uint8_t(machine >> 8);

    std::mt19937 rng(seed);
    const size_t codeEnd = 0x400 + codeSize;
    image.codeBlocksEnd = codeEnd / ExeFilterBlock * ExeFilterBlock;
    const size_t importSlot = codeEnd + 0x100;  // where the import table's first slot is
    std::vector<size_t> functions;
    for (size_t f = 0x400; f < codeEnd; f += 0x180 + rng() % 0x300) functions.push_back(f);
    image.callsTo.resize(functions.size());
    while (b.size() < codeEnd - 16) {
        const size_t at = b.size();
        const unsigned pick = unsigned(rng() % 20);
        if (pick < 5) {
            const size_t f = rng() % functions.size();
            b.push_back(0xE8);
            image.callsTo[f].push_back(b.size());
            put32(b, uint32_t(functions[f] - (at + 5)));
        } else if (pick == 5) {
            b.push_back(0xE9);
            put32(b, uint32_t(functions[rng() % functions.size()] - (at + 5)));
        } else if (pick == 6) {
            append(b, {0x0F, uint8_t(0x80 + rng() % 16)});
            put32(b, uint32_t(int32_t(rng() % 400) - 200));
        } else if (pick == 7) {
            append(b, {0xFF, 0x15});
            image.importOperands.push_back(b.size());
            // x86 code names the slot by its address (image base 0x400000), x64 code by its
            // distance from the instruction's end.
            put32(b, arch == Arch::X86 ? uint32_t(0x400000 + importSlot) : uint32_t(importSlot - (at + 6)));
        } else if (arch == Arch::X64 && pick < 11) {
            append(b, {0x48, 0x8B, 0x05});
            put32(b, uint32_t(importSlot + 8 * (rng() % 16) - (at + 7)));
        } else if (arch == Arch::X64) {
            static const Bytes x64[] = {{0x48, 0x89, 0x5C, 0x24, 0x08}, {0x48, 0x83, 0xEC, 0x28}, {0x48, 0x8D, 0x4C, 0x24, 0x20},
                                        {0x4C, 0x8B, 0xC0}, {0x48, 0x85, 0xC0}, {0x74, 0x0C}, {0xC3}, {0x90}};
            const Bytes& ins = x64[rng() % 8];
            b.insert(b.end(), ins.begin(), ins.end());
        } else {
            static const Bytes x86[] = {{0x55}, {0x89, 0xE5}, {0x83, 0xEC, 0x18}, {0x8B, 0x45, 0x08}, {0x89, 0x04, 0x24},
                                        {0x85, 0xC0}, {0x74, 0x0C}, {0xC9, 0xC3}};
            const Bytes& ins = x86[rng() % 8];
            b.insert(b.end(), ins.begin(), ins.end());
        }
    }
    b.resize(codeEnd, 0xCC);
    // Data: text, a table of small numbers, zeros.
    for (size_t i = 0; i < 0x3000; ++i) b.push_back(uint8_t("import table and strings "[i % 25]));
    for (uint32_t i = 0; i < 0x800; ++i) put32(b, i * 3);
    b.resize(b.size() + 0x1234, 0);
    return image;
}

uint32_t load32(const Bytes& b, size_t at) { return uint32_t(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }

// Whether an instruction whose operand is at `operand` may be cut by a block's edge, or
// follow one closely: a block's scan starts at its first byte, which may be inside an
// instruction, so it may read the first few instructions of a block otherwise.
bool nearBlockEdge(size_t operand)
{
    const size_t in = operand % ExeFilterBlock;
    return in < 32 || in > ExeFilterBlock - 4;
}

struct ArchCase {
    Arch arch;
    const char* name;
};
const ArchCase kArchs[] = {{Arch::X86, "x86"}, {Arch::X64, "x64"}};

TEST(ExeFilter, PeImagesOfBothArchitecturesRoundTripBlockByBlockInAnyOrder)
{
    for (const ArchCase& c : kArchs) {
        // Three whole blocks and a short last one.
        const Image image = makeImage(c.arch, 3 * ExeFilterBlock, 7);
        SCOPED_TRACE(c.name);
        ASSERT_NE(image.bytes.size() % ExeFilterBlock, 0u);
        Bytes filtered = image.bytes;
        filterBlocks(filtered, exeFilterEncode);
        EXPECT_NE(filtered, image.bytes);
        Bytes lastFirst = image.bytes;
        filterBlocks(lastFirst, exeFilterEncode, 0, ExeFilterBlock, true);
        EXPECT_EQ(lastFirst, filtered);
        filterBlocks(filtered, exeFilterDecode, 0, ExeFilterBlock, true);
        EXPECT_EQ(filtered, image.bytes);
    }
}

TEST(ExeFilter, EveryCallOfOneFunctionGivesTheSameBytes)
{
    for (const ArchCase& c : kArchs) {
        SCOPED_TRACE(c.name);
        const Image image = makeImage(c.arch, 2 * ExeFilterBlock, 11);
        Bytes filtered = image.bytes;
        filterBlocks(filtered, exeFilterEncode);
        size_t checked = 0;
        for (const std::vector<size_t>& calls : image.callsTo) {
            uint32_t first = 0;
            bool seen = false;
            for (size_t operand : calls) {
                if (nearBlockEdge(operand)) continue;
                if (!seen) first = load32(filtered, operand);
                seen = true;
                EXPECT_EQ(load32(filtered, operand), first) << "the call whose operand is at " << operand;
                ++checked;
            }
        }
        EXPECT_GT(checked, 1000u);
    }
}

TEST(ExeFilter, AddressesThroughMemoryAreRewrittenInX64CodeAlone)
{
    for (const ArchCase& c : kArchs) {
        SCOPED_TRACE(c.name);
        const Image image = makeImage(c.arch, 2 * ExeFilterBlock, 13);
        Bytes filtered = image.bytes;
        filterBlocks(filtered, exeFilterEncode);
        ASSERT_GT(image.importOperands.size(), 100u);
        const uint32_t first = load32(filtered, image.importOperands[0]);
        for (size_t operand : image.importOperands) {
            // The block of the code's end is mostly data, taken for x86 code.
            if (nearBlockEdge(operand) || operand >= image.codeBlocksEnd) continue;
            // x86 code's absolute address is the same everywhere already and is kept as it is;
            // x64 code's distances become that one slot's position.
            EXPECT_EQ(load32(filtered, operand), first);
            if (c.arch == Arch::X86) {
                EXPECT_EQ(load32(filtered, operand), load32(image.bytes, operand));
            }
        }
    }
}

// The filtered form is part of every patch made with it: these bytes must not change.
TEST(ExeFilter, FilteredFormOfEachRewrittenInstructionIsFixed)
{
    struct Case {
        const char* name;
        Bytes plain;
        Bytes filtered;
        uint64_t position;
    };
    // x64 code around the instruction under test: REX.W moves, enough to take the block for x64.
    Bytes x64Fill;
    for (int i = 0; i < 20; ++i) append(x64Fill, {0x48, 0x89, 0xC8});
    auto x64 = [&](Bytes ins) {
        ins.insert(ins.end(), x64Fill.begin(), x64Fill.end());
        return ins;
    };
    const Case cases[] = {
        // end 0x20005 + 0x100 = 0x20105, high byte first, then the top byte.
        {"call forward", {0xE8, 0x00, 0x01, 0x00, 0x00, 0x90}, {0xE8, 0x02, 0x01, 0x05, 0x00, 0x90}, 0x20000},
        // end 5 - 0x30 is -0x2B: 0x1FFFFD5 modulo 2^25, its bit 24 as the top byte FF.
        {"jmp backward", {0xE9, 0xD0, 0xFF, 0xFF, 0xFF, 0x90}, {0xE9, 0xFF, 0xFF, 0xD5, 0xFF, 0x90}, 0},
        // Positions count modulo 2^25: 0x12345678 + 5 + 0x10 is 0x34568D there.
        {"call at a far position", {0xE8, 0x10, 0x00, 0x00, 0x00}, {0xE8, 0x34, 0x56, 0x8D, 0x00}, 0x12345678},
        {"far distance kept", {0xE8, 0x00, 0x00, 0x00, 0x01, 0x90}, {0xE8, 0x00, 0x00, 0x00, 0x01, 0x90}, 0},
        {"jcc kept", {0x0F, 0x84, 0x10, 0x00, 0x00, 0x00, 0x90}, {0x0F, 0x84, 0x10, 0x00, 0x00, 0x00, 0x90}, 0},
        // A call whose first operand byte is E8: the operand is never read as an opcode.
        {"operand holding E8", {0xE8, 0xE8, 0x00, 0x00, 0x00, 0x90}, {0xE8, 0x00, 0x00, 0xED, 0x00, 0x90}, 0},
        // x86 code: an absolute address through memory is kept.
        {"x86 call [abs]", {0xFF, 0x15, 0x00, 0x10, 0x40, 0x00, 0x90}, {0xFF, 0x15, 0x00, 0x10, 0x40, 0x00, 0x90}, 0},
        {"x64 call [rip]", x64({0xFF, 0x15, 0x00, 0x10, 0x00, 0x00}), x64({0xFF, 0x15, 0x00, 0x10, 0x06, 0x00}), 0},
        {"x64 jmp [rip]", x64({0xFF, 0x25, 0xFA, 0xFF, 0xFF, 0xFF}), x64({0xFF, 0x25, 0x00, 0x00, 0x00, 0x00}), 0},
        {"x64 mov eax, [rip]", x64({0x8B, 0x05, 0x00, 0x02, 0x00, 0x00}), x64({0x8B, 0x05, 0x00, 0x02, 0x06, 0x00}), 0},
        {"x64 lea rcx, [rip]", x64({0x48, 0x8D, 0x0D, 0x00, 0x02, 0x00, 0x00}), x64({0x48, 0x8D, 0x0D, 0x00, 0x02, 0x07, 0x00}), 0},
        {"x64 mov [rip], r8", x64({0x4C, 0x89, 0x05, 0xF0, 0xFF, 0xFF, 0xFF}), x64({0x4C, 0x89, 0x05, 0xFF, 0xFF, 0xF7, 0xFF}), 0},
        {"x64 movzx eax, byte [rip]", x64({0x0F, 0xB6, 0x05, 0x00, 0x02, 0x00, 0x00}), x64({0x0F, 0xB6, 0x05, 0x00, 0x02, 0x07, 0x00}), 0},
        {"x64 movsd xmm0, [rip]", x64({0xF2, 0x0F, 0x10, 0x05, 0x00, 0x02, 0x00, 0x00}), x64({0xF2, 0x0F, 0x10, 0x05, 0x00, 0x02, 0x08, 0x00}), 0},
        // An immediate after the address: the distance counts from the instruction's end.
        {"x64 cmp dword [rip], imm8", x64({0x83, 0x3D, 0x00, 0x02, 0x00, 0x00, 0x01}), x64({0x83, 0x3D, 0x00, 0x02, 0x07, 0x00, 0x01}), 0},
        {"x64 mov dword [rip], imm32", x64({0xC7, 0x05, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}),
         x64({0xC7, 0x05, 0x00, 0x02, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00}), 0},
        // A disp32 with a base register is no address of its own.
        {"x64 mov rax, [rbp+disp]", x64({0x48, 0x8B, 0x85, 0x00, 0x02, 0x00, 0x00}), x64({0x48, 0x8B, 0x85, 0x00, 0x02, 0x00, 0x00}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.plain;
        exeFilterEncode(bytes.data(), bytes.size(), c.position);
        EXPECT_EQ(bytes, c.filtered);
        exeFilterDecode(bytes.data(), bytes.size(), c.position);
        EXPECT_EQ(bytes, c.plain);
    }
}

// A block is taken for x64 code when one byte in 256 of those it passes on their own begins
// a REX.W move: the pairs inside operands count neither way, before filtering or after.
TEST(ExeFilter, X64CodeIsJudgedByTheBytesTheFilterKeeps)
{
    struct Case {
        const char* name;
        int passedPairs;
        Bytes call;  // a call whose operand holds a pair before filtering or after
        bool x64;
    };
    const Case cases[] = {
        {"one pair short", 3, {0xE8, 0x00, 0x00, 0x00, 0x00}, false},
        {"enough pairs", 4, {0xE8, 0x00, 0x00, 0x00, 0x00}, true},
        // 0x8948 + end 0x11 becomes 00 89 59 00: the pair is there before filtering only.
        {"a pair in the operand before", 3, {0xE8, 0x48, 0x89, 0x00, 0x00}, false},
        // 0x488900 - 0x11 is 0x4888EF: the pair 48 89 is there after filtering only.
        {"a pair in the operand after", 3, {0xE8, 0xEF, 0x88, 0x48, 0x00}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input;
        for (int i = 0; i < c.passedPairs; ++i) append(input, {0x48, 0x89, 0xC8});
        input.resize(12, 0x90);
        input.insert(input.end(), c.call.begin(), c.call.end());
        const Bytes indirect = {0xFF, 0x15, 0x00, 0x01, 0x00, 0x00};
        input.insert(input.end(), indirect.begin(), indirect.end());
        input.resize(1024, 0x90);
        Bytes bytes = input;
        exeFilterEncode(bytes.data(), bytes.size(), 0);
        EXPECT_EQ(Bytes(bytes.begin() + 17, bytes.begin() + 23) == indirect, !c.x64);
        exeFilterDecode(bytes.data(), bytes.size(), 0);
        EXPECT_EQ(bytes, input);
    }
}

// Bytes drawn mostly from the filter's opcodes and the top bytes it rewrites: every
// instruction it knows, with operands it takes and ones it keeps, overlapping.
Bytes lookalike(size_t size, std::mt19937& rng)
{
    static const uint8_t kTokens[] = {0xE8, 0xE9, 0x0F, 0x80, 0x8F, 0xFF, 0x15, 0x25, 0x8B, 0x89, 0x8D, 0x05,
                                      0x0D, 0x3D, 0x48, 0x4C, 0x40, 0x4F, 0x00, 0x00, 0xFF, 0xFF, 0x83, 0x85,
                                      0x66, 0xF2, 0xF3, 0xB6, 0x10, 0xC7, 0x81, 0xF6};
    Bytes b(size);
    for (uint8_t& x : b) x = rng() % 4 ? kTokens[rng() % sizeof kTokens] : uint8_t(rng());
    return b;
}

TEST(ExeFilter, DataThatMerelyLooksLikeCodeRoundTripsEitherWay)
{
    std::mt19937 rng(5);
    const uint64_t starts[] = {0, 3, (uint64_t(1) << 25) - 7, (uint64_t(1) << 32) - 2, ~uint64_t(0) - 100};
    const size_t blocks[] = {ExeFilterBlock, 1000, 7};
    for (uint64_t start : starts) {
        for (size_t block : blocks) {
            SCOPED_TRACE(testing::Message() << "start " << start << " block " << block);
            const Bytes input = lookalike(3 * 4096 + 5, rng);
            Bytes bytes = input;
            filterBlocks(bytes, exeFilterEncode, start, block);
            EXPECT_NE(bytes, input);
            filterBlocks(bytes, exeFilterDecode, start, block);
            EXPECT_EQ(bytes, input);
            // One to one: undoing bytes that were never filtered, then filtering, gives them back.
            filterBlocks(bytes, exeFilterDecode, start, block);
            filterBlocks(bytes, exeFilterEncode, start, block);
            EXPECT_EQ(bytes, input);
        }
    }
}

TEST(ExeFilter, AnInstructionCutByTheBlockEndIsLeftAsItIs)
{
    const Bytes forms[] = {{0xE8, 0x10, 0x00, 0x00, 0x00}, {0xE9, 0xF0, 0xFF, 0xFF, 0xFF}, {0xFF, 0x15, 0x10, 0x00, 0x00, 0x00},
                           {0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, {0x48, 0x8D, 0x05, 0x10, 0x00, 0x00, 0x00},
                           {0xC7, 0x05, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}};
    Bytes x64Fill;
    for (int i = 0; i < 40; ++i) append(x64Fill, {0x48, 0x89, 0xC8});
    for (const Bytes& form : forms) {
        for (size_t kept = 1; kept < form.size(); ++kept) {
            SCOPED_TRACE(testing::Message() << "opcode " << int(form[0]) << ", " << kept << " bytes in the block");
            // x64 code, then the instruction cut `kept` bytes in, its rest in the next block
            // (where those bytes may begin an instruction of their own).
            Bytes input = x64Fill;
            const size_t block = input.size() + kept;
            input.insert(input.end(), form.begin(), form.end());
            input.insert(input.end(), x64Fill.begin(), x64Fill.end());
            Bytes bytes = input;
            filterBlocks(bytes, exeFilterEncode, 0, block);
            EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + long(block)), Bytes(input.begin(), input.begin() + long(block)));
            filterBlocks(bytes, exeFilterDecode, 0, block);
            EXPECT_EQ(bytes, input);
        }
    }
    // The same in a real image: a call across the edge of two whole blocks stays as it was.
    Image image = makeImage(Arch::X64, 2 * ExeFilterBlock, 17);
    const size_t edge = ExeFilterBlock;
    const Bytes call = {0xE8, 0x00, 0x01, 0x00, 0x00};
    memcpy(&image.bytes[edge - 2], call.data(), call.size());
    Bytes filtered = image.bytes;
    filterBlocks(filtered, exeFilterEncode);
    EXPECT_EQ(Bytes(filtered.begin() + edge - 2, filtered.begin() + edge + 3), call);
    filterBlocks(filtered, exeFilterDecode);
    EXPECT_EQ(filtered, image.bytes);
}

TEST(ExeFilter, InputsShorterThanOneInstructionAreLeftAsTheyAre)
{
    exeFilterEncode(nullptr, 0, 0);
    exeFilterDecode(nullptr, 0, 12345);
    for (unsigned b = 0; b < 256; ++b) {
        for (Filter filter : {exeFilterEncode, exeFilterDecode}) {
            uint8_t one = uint8_t(b);
            filter(&one, 1, b * 977);
            EXPECT_EQ(one, b);
        }
    }
    const Bytes shorts[] = {{0xE8, 0x00}, {0xE8, 0x00, 0x00, 0x00}, {0xFF, 0x15, 0x00, 0x00, 0x00}, {0x48, 0x8B, 0x05, 0x00, 0x00}};
    for (const Bytes& s : shorts) {
        for (Filter filter : {exeFilterEncode, exeFilterDecode}) {
            Bytes bytes = s;
            filterBlocks(bytes, filter, 0x1000, bytes.size());
            EXPECT_EQ(bytes, s);
        }
    }
}

#if defined(PATCH_WIN_X86_BIN) && defined(PATCH_WIN_X64_BIN)
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t packedSize(const Bytes& bytes)
{
    PackOptions options;
    options.level = PackLevel::Fast;
    options.threads = 1;
    return packStream(bytes.data(), bytes.size(), options).size();
}

// Our own Windows modules, as built: the filter gives them back and makes the larger ones
// smaller.
TEST(ExeFilter, TheBuiltModulesOfBothArchitecturesRoundTripAndPackSmaller)
{
    const std::string folders[] = {PATCH_WIN_X86_BIN, PATCH_WIN_X64_BIN};
    for (const std::string& folder : folders) {
        for (const char* name : {"launcher.exe", "patch_dll.dll", "mkpatch.exe"}) {
            const std::string path = folder + "/" + name;
            SCOPED_TRACE(path);
            if (!std::ifstream(path)) GTEST_SKIP() << path << " is not built";
            const Bytes input = readFile(path);
            ASSERT_GT(input.size(), 4096u);
            Bytes bytes = input;
            filterBlocks(bytes, exeFilterEncode);
            if (std::string(name) != "launcher.exe") {
                EXPECT_LT(packedSize(bytes), packedSize(input));
            }
            filterBlocks(bytes, exeFilterDecode, 0, ExeFilterBlock, true);
            EXPECT_EQ(bytes, input);
        }
    }
}
#endif

}  // namespace
