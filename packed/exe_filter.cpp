#include "exe_filter.h"

namespace {

// Operands are rewritten modulo 2^25: a 25-bit signed distance maps to a 25-bit position
// one to one, and either is stored in 24 bits with bit 24 spread over the top byte.
const uint32_t kOperandBits = 25;
const uint32_t kOperandMask = (uint32_t(1) << kOperandBits) - 1;
const uint32_t kOperandSign = uint32_t(1) << (kOperandBits - 1);

// A block is taken for x64 code when at least one byte in 2^kX64Share begins a pair that
// 64-bit code is full of and 32-bit code rarely holds (see isWidePair).
const unsigned kX64Share = 8;

enum Operand {
    kNoOperand,    // a byte passed on its own
    kRelative,     // a call or jump relative to the instruction's end, in either mode
    kRipRelative,  // an address relative to the instruction's end in x64 code, an absolute one in x86 code
    kLocal         // a conditional jump: skipped, its near target kept relative
};

struct Instruction {
    Operand operand;
    size_t length;  // bytes up to the end of the operand, its four bytes last
};

// Whether an instruction with an operand may begin with byte b: most bytes are passed on
// this test alone.
struct StartTable {
    bool may[256];
    constexpr StartTable() : may()
    {
        const uint8_t starts[] = {0xE8, 0xE9, 0x0F, 0xFF, 0x89, 0x8B, 0x8D};
        for (uint8_t b : starts) may[b] = true;
        for (unsigned rex = 0x40; rex <= 0x4F; ++rex) may[rex] = true;
    }
};
constexpr StartTable kStarts;

bool isRipModrm(uint8_t modrm) { return (modrm & 0xC7) == 0x05; }

bool isMoveOrLoad(uint8_t opcode) { return opcode == 0x89 || opcode == 0x8B || opcode == 0x8D; }

// What begins at data[at], reading only the bytes before any operand: an operand is never
// read here, so the filter finds the same instructions in its output as in its input.
Instruction instructionAt(const uint8_t* data, size_t at, size_t size)
{
    const size_t left = size - at;
    const uint8_t b = data[at];
    if (!kStarts.may[b] || left < 5) return {kNoOperand, 1};
    if (b == 0xE8 || b == 0xE9) return {kRelative, 5};  // call, jmp rel32
    if (left < 6) return {kNoOperand, 1};
    const uint8_t b1 = data[at + 1];
    if (b == 0x0F && (b1 & 0xF0) == 0x80) return {kLocal, 6};                      // jcc rel32
    if (b == 0xFF && (b1 == 0x15 || b1 == 0x25)) return {kRipRelative, 6};         // call, jmp [disp32]
    if (isMoveOrLoad(b) && isRipModrm(b1)) return {kRipRelative, 6};               // mov, lea with disp32
    if (left < 7) return {kNoOperand, 1};
    if ((b & 0xF0) == 0x40 && isMoveOrLoad(b1) && isRipModrm(data[at + 2])) return {kRipRelative, 7};  // with REX
    return {kNoOperand, 1};
}

// A REX.W or REX.WR prefix before mov, lea, test or an arithmetic op with a byte immediate.
bool isWidePair(uint8_t b0, uint8_t b1)
{
    return (b0 == 0x48 || b0 == 0x4C) && (b1 == 0x89 || b1 == 0x8B || b1 == 0x8D || b1 == 0x83 || b1 == 0x85);
}

// Whether the block holds x64 code, judged by the bytes that are passed on their own: they
// are the same before and after filtering, so both ways judge alike.
bool isX64Block(const uint8_t* data, size_t size)
{
    const size_t enough = (size >> kX64Share) + ((size & ((size_t(1) << kX64Share) - 1)) != 0);
    size_t pairs = 0;
    size_t i = 0;
    while (i < size) {
        if (!kStarts.may[data[i]]) {
            ++i;
            continue;
        }
        const Instruction ins = instructionAt(data, i, size);
        if (ins.operand == kNoOperand) {
            if (i + 1 < size && isWidePair(data[i], data[i + 1]) && ++pairs >= enough) return true;
            ++i;
        } else {
            i += ins.length;
        }
    }
    return false;
}

bool isNearMark(uint8_t b) { return b == 0x00 || b == 0xFF; }

// A distance within 16 MiB either way (top byte 00 or FF) becomes the position it points
// at, stored high byte first with the top byte last: the same target then gives the same
// bytes wherever it is called from, its slowly changing high part before the rest. The top
// byte stays 00 or FF, so undoing finds the operands it has to undo; any other operand is
// left as it is.
void encodeOperand(uint8_t* p, uint32_t end)
{
    if (!isNearMark(p[3])) return;
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | (p[3] ? kOperandSign : 0);
    v = (v + end) & kOperandMask;
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
    p[3] = (v & kOperandSign) ? 0xFF : 0x00;
}

void decodeOperand(uint8_t* p, uint32_t end)
{
    if (!isNearMark(p[3])) return;
    uint32_t v = uint32_t(p[2]) | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16 | (p[3] ? kOperandSign : 0);
    v = (v - end) & kOperandMask;
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = (v & kOperandSign) ? 0xFF : 0x00;
}

template <bool kEncode>
void filterBlock(uint8_t* data, size_t size, uint64_t position)
{
    if (size < 5) return;
    const bool x64 = isX64Block(data, size);
    size_t i = 0;
    while (i < size) {
        if (!kStarts.may[data[i]]) {
            ++i;
            continue;
        }
        const Instruction ins = instructionAt(data, i, size);
        if (ins.operand == kRelative || (ins.operand == kRipRelative && x64)) {
            // Positions count modulo 2^25 as well: only differences matter.
            const uint32_t end = uint32_t(position + i + ins.length) & kOperandMask;
            uint8_t* operand = data + i + ins.length - 4;
            if (kEncode)
                encodeOperand(operand, end);
            else
                decodeOperand(operand, end);
        }
        i += ins.length;
    }
}

}  // namespace

void exeFilterEncode(uint8_t* data, size_t size, uint64_t position) { filterBlock<true>(data, size, position); }

void exeFilterDecode(uint8_t* data, size_t size, uint64_t position) { filterBlock<false>(data, size, position); }
