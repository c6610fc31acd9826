#include "exe_filter.h"

namespace {

// Operands are rewritten modulo 2^25: a 25-bit signed distance maps to a 25-bit position
// one to one, and either is stored as its low 24 bits with bit 24 spread over the top byte.
const uint32_t kOperandBits = 25;
const uint32_t kOperandMask = (uint32_t(1) << kOperandBits) - 1;
const uint32_t kOperandSign = uint32_t(1) << (kOperandBits - 1);

bool isCallOrJump(uint8_t opcode) { return opcode == 0xE8 || opcode == 0xE9; }

uint32_t loadOperand(const uint8_t* p) {
    uint32_t low = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    return low | (p[3] == 0xFF ? kOperandSign : 0u);
}

void storeOperand(uint8_t* p, uint32_t value) {
    value &= kOperandMask;
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = (value & kOperandSign) ? 0xFF : 0x00;
}

template <bool kEncode>
void filterBlock(uint8_t* data, size_t size, uint64_t position) {
    if (size < 5) return;
    const size_t last = size - 5;
    size_t i = 0;
    while (i <= last) {
        if (!isCallOrJump(data[i])) {
            ++i;
            continue;
        }
        // The operand is skipped whether or not it is rewritten: the scan then never looks
        // at a byte that a rewrite further on may change, so both ways stop at the same places.
        if (data[i + 4] == 0x00 || data[i + 4] == 0xFF) {
            // Positions count modulo 2^25 as well: only the difference matters.
            const uint32_t next = uint32_t(position + i + 5) & kOperandMask;
            const uint32_t operand = loadOperand(data + i + 1);
            storeOperand(data + i + 1, kEncode ? operand + next : operand - next);
        }
        i += 5;
    }
}

}  // namespace

void exeFilterEncode(uint8_t* data, size_t size, uint64_t position) { filterBlock<true>(data, size, position); }

void exeFilterDecode(uint8_t* data, size_t size, uint64_t position) { filterBlock<false>(data, size, position); }
