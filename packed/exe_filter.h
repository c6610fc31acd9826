// The executable filter: the 32-bit relative targets of x86 and x64 calls and jumps
// (E8 and E9 followed by four bytes) rewritten as absolute positions before packing, so
// that the many calls of one function give the same bytes wherever they stand, and
// rewritten back as each part of the output is decoded.
//
// The input is cut into blocks of ExeFilterBlock bytes, each filtered on its own: an
// instruction that runs over a block's end is left as it is. So any whole block (and the
// input's last, shorter one) can be filtered or undone knowing only its own bytes and its
// position, in any order: a decoder undoes each block as its output is handed on, and one
// that reads its output back for a far match filters those blocks again.
//
// Within a block, bytes are scanned from its start: at an E8 or E9 with four bytes after it
// in the block, the operand is replaced when its top byte is 00 or FF (a target within
// 16 MiB either way), and the scan goes on after the operand, replaced or not; any other
// byte is passed. The replaced operand keeps a top byte of 00 or FF, and no byte the scan
// looks at is ever one a replacement changes, so undoing finds exactly the same places.
//
// Portable C++17: compiled into the setup library and the host tools; no allocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

const size_t ExeFilterBlock = size_t(1) << 16;

// Filters data[0..size) in place: the block that begins at `position` of the input
// (a multiple of ExeFilterBlock), size being ExeFilterBlock, or less for the input's last.
void exeFilterEncode(uint8_t* data, size_t size, uint64_t position);

// Undoes exeFilterEncode for the same block: exeFilterDecode(exeFilterEncode(b)) == b for
// any bytes b.
void exeFilterDecode(uint8_t* data, size_t size, uint64_t position);
