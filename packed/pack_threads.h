// The encoder's thread schedulers: the blocks of one segment shared among threads at the
// best level, and whole segments shared among threads at either level. Private to
// packed/.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pack.h"
#include "pack_internal.h"
#include "pack_writer.h"

namespace pack_internal {

#if PACK_HAVE_THREADS
// The best level on `threads` threads (two or more), for an input of one segment: one
// thread at a time finds the next block, in order, while the others parse the blocks
// found. The calling thread writes the parsed blocks to `out` in order and is the only
// one that reports progress. Throws what any thread met, once all are done. For the
// ranged form (`ranged`) the blocks are parsed by the ranged parse, one at a time in
// order, beside the finder. With `cores` (null for none), a thread works only while it
// holds one of them.
void packBlocksShared(const PackInput& in, unsigned threads, PackCores* cores, CodeOutput& out,
                      ProgressTicker& ticker, bool ranged);

// Either level on `threads` threads (two or more), for an input of several segments: each
// thread packs whole segments with a packer of its own made by `make`, the calling thread
// writes them to `out` in order and reports progress. Throws as packBlocksShared. With
// `cores`, a thread packs or writes a segment only while it holds one of them, and holds
// a packer only meanwhile.
void packSegmentsShared(SegmentPackerMaker make, const PackInput& in, unsigned threads, PackCores* cores,
                        CodeOutput& out, ProgressTicker& ticker);
#endif

}  // namespace pack_internal
