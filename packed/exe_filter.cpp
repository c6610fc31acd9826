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
    size_t length;     // bytes up to the end of the instruction
    size_t immediate;  // bytes after the four of the operand: 0, 1 or 4
};

// The opcodes taken with a disp32 address in their ModRM byte, by the bytes of immediate
// that follow the address (plus one; 0 for the others), with one byte of opcode and after
// 0F. Trying one reads its prefixes, opcode and ModRM byte; none of them is E8 or E9 or a
// ModRM byte of such an address (x5 or xD), so where the instruction is not taken the
// bytes read are never the operand of one taken after it.
struct OpcodeTable {
    uint8_t one[256];
    uint8_t escaped[256];
    constexpr OpcodeTable() : one(), escaped()
    {
        // mov, lea, movsxd, the arithmetic ops both ways, test, xchg
        const uint8_t plain[] = {0x89, 0x8B, 0x8D, 0x63, 0x01, 0x03, 0x09, 0x0B, 0x11, 0x13, 0x19, 0x1B, 0x21, 0x23,
                                 0x29, 0x2B, 0x31, 0x33, 0x39, 0x3B, 0x85, 0x87, 0x88, 0x8A, 0x38, 0x3A, 0x84, 0xFF};
        for (uint8_t op : plain) one[op] = 1;
        one[0x80] = one[0x83] = one[0xC6] = one[0xF6] = 2;  // with a byte immediate
        one[0x81] = one[0xC7] = 5;                          // with four bytes of immediate
        // movzx, movsx; the SSE moves, compares and arithmetic
        const uint8_t twoByte[] = {0xB6, 0xB7, 0xBE, 0xBF, 0x10, 0x11, 0x12, 0x13, 0x16, 0x17, 0x28, 0x29, 0x2A, 0x2C,
                                   0x2E, 0x2F, 0x51, 0x54, 0x57, 0x58, 0x59, 0x5A, 0x5C, 0x5D, 0x5E, 0x5F,
                                   0x6E, 0x6F, 0x7E, 0x7F, 0xD6, 0xEF};
        for (uint8_t op : twoByte) escaped[op] = 1;
    }
};
constexpr OpcodeTable kOpcodes;

// Whether an instruction with an operand may begin with byte b: most bytes are passed on
// this test alone.
struct StartTable {
    bool may[256];
    constexpr StartTable() : may()
    {
        for (unsigned b = 0; b < 256; ++b) may[b] = kOpcodes.one[b] != 0;
        const uint8_t starts[] = {0xE8, 0xE9, 0x0F, 0x66, 0xF2, 0xF3};
        for (uint8_t b : starts) may[b] = true;
        for (unsigned rex = 0x40; rex <= 0x4F; ++rex) may[rex] = true;
    }
};
constexpr StartTable kStarts;

bool isRipModrm(uint8_t modrm) { return (modrm & 0xC7) == 0x05; }

// What begins at data[at], reading only the bytes before any operand: an operand is never
// read here, so the filter finds the same instructions in its output as in its input.
Instruction instructionAt(const uint8_t* data, size_t at, size_t size)
{
    const Instruction none = {kNoOperand, 1, 0};
    const size_t left = size - at;
    const uint8_t b = data[at];
    if (!kStarts.may[b] || left < 5) return none;
    if (b == 0xE8 || b == 0xE9) return {kRelative, 5, 0};  // call, jmp rel32
    if (left < 6) return none;
    if (b == 0x0F && (data[at + 1] & 0xF0) == 0x80) return {kLocal, 6, 0};  // jcc rel32
    // An address given as disp32 in the ModRM byte (mod 00, r/m 101): relative to the
    // instruction's end in x64 code. An operand-size or SSE prefix, then a REX prefix, may
    // come first; an immediate may follow.
    size_t p = at;
    if (b == 0x66 || b == 0xF2 || b == 0xF3) ++p;
    if ((data[p] & 0xF0) == 0x40) ++p;
    uint8_t kind;
    if (data[p] == 0x0F) {
        if (p + 1 >= size) return none;
        kind = kOpcodes.escaped[data[p + 1]];
        p += 2;
    } else {
        kind = kOpcodes.one[data[p]];
        p += 1;
    }
    if (kind == 0 || p >= size || !isRipModrm(data[p])) return none;
    const size_t immediate = kind - 1u;
    const size_t length = p + 5 + immediate - at;
    if (length > left) return none;
    return {kRipRelative, length, immediate};
}

// A REX.W or REX.WR prefix before mov, lea, test or an arithmetic op with a byte immediate.
bool isWidePair(uint8_t b0, uint8_t b1)
{
    return (b0 == 0x48 || b0 == 0x4C) && (b1 == 0x89 || b1 == 0x8B || b1 == 0x8D || b1 == 0x83 || b1 == 0x85);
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
void rewrite(uint8_t* data, size_t at, const Instruction& ins, uint64_t position)
{
    // Positions count modulo 2^25 as well: only differences matter.
    const uint32_t end = uint32_t(position + at + ins.length) & kOperandMask;
    uint8_t* operand = data + at + ins.length - ins.immediate - 4;
    if (kEncode)
        encodeOperand(operand, end);
    else
        decodeOperand(operand, end);
}

// One scan from the block's start: calls and jumps are rewritten at once, and the other
// addresses from where the block is known to be x64 code, the REX.W pairs among the bytes
// passed on their own having reached one in 2^kX64Share of the block. Those bytes are the
// same before and after filtering, so both ways reach that point at the same byte; a
// second scan up to it then rewrites the addresses before it.
template <bool kEncode>
void filterBlock(uint8_t* data, size_t size, uint64_t position)
{
    if (size < 5) return;
    const size_t enough = (size >> kX64Share) + ((size & ((size_t(1) << kX64Share) - 1)) != 0);
    size_t pairs = 0;
    size_t x64From = size;  // where the block was found to be x64 code; size while it is not
    size_t i = 0;
    while (i < size) {
        if (!kStarts.may[data[i]]) {
            ++i;
            continue;
        }
        const Instruction ins = instructionAt(data, i, size);
        if (ins.operand == kNoOperand) {
            if (x64From == size && i + 1 < size && isWidePair(data[i], data[i + 1]) && ++pairs >= enough) x64From = i;
            ++i;
            continue;
        }
        if (ins.operand == kRelative || (ins.operand == kRipRelative && x64From != size)) rewrite<kEncode>(data, i, ins, position);
        i += ins.length;
    }
    if (x64From == size) return;
    i = 0;
    while (i < x64From) {
        if (!kStarts.may[data[i]]) {
            ++i;
            continue;
        }
        const Instruction ins = instructionAt(data, i, size);
        if (ins.operand == kRipRelative) rewrite<kEncode>(data, i, ins, position);
        i += ins.length;
    }
}

}  // namespace

void exeFilterEncode(uint8_t* data, size_t size, uint64_t position) { filterBlock<true>(data, size, position); }

void exeFilterDecode(uint8_t* data, size_t size, uint64_t position) { filterBlock<false>(data, size, position); }
