// The executable filter: the 32-bit relative operands of x86 and x64 code rewritten as
// absolute positions before packing, so that the many calls of one function (or loads of
// one variable) give the same bytes wherever they stand, and rewritten back as each part of
// the output is decoded.
//
// The input is cut into blocks of ExeFilterBlock bytes, each filtered on its own: an
// instruction that runs over a block's end is left as it is. So any whole block (and the
// input's last, shorter one) can be filtered or undone knowing only its own bytes and its
// position, in any order: a decoder undoes each block as its output is handed on, and one
// that reads its output back for a far match filters those blocks again.
//
// Within a block, bytes are scanned from its start. These instructions are taken whole
// when they end in the block, and the scan goes on after them:
//   E8, E9               call, jmp rel32: rewritten
//   0F 80..8F            jcc rel32: left as it is (its near targets repeat better as
//                        distances)
//   an address in the ModRM byte (mod 00, r/m 101, a disp32 alone) of the usual moves,
//   lea, arithmetic, test, call and jmp through memory (FF), movzx, movsx and the SSE
//   moves and arithmetic, with an operand-size or SSE prefix and a REX prefix before it
//   and a byte or four of immediate after it where the opcode has them.
// Such an address is relative to the instruction's end in x64 code and absolute in x86
// code: it is rewritten only in a block taken for x64 code, from the point where the bytes
// the scan passes on their own have held one REX.W pair (48 or 4C, then 89, 8B, 8D, 83 or
// 85: mov, lea, test, arithmetic) for every 256 bytes of the block; a second scan then
// rewrites those before that point. Any other byte is passed on its own.
// An operand is rewritten only when its top byte is 00 or FF (a distance within 16 MiB),
// into a position modulo 2^25 stored high byte first, with a top byte of 00 or FF again;
// any other operand is left as it is. No byte the scan reads (prefixes, opcodes, ModRM
// bytes, the bytes passed on their own, whether a top byte is 00 or FF) is ever one a
// rewrite changes, so undoing finds exactly the same places and judges the block alike.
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
// any bytes b (and the other way round: each is one to one on a block's bytes).
void exeFilterDecode(uint8_t* data, size_t size, uint64_t position);
