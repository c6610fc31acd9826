#include "member_decode.h"

#include <string.h>

#include "delta_apply.h"
#include "exe_filter.h"
#include "unpack_windowed.h"

static_assert(MemberHistoryBlock == ExeFilterBlock, "content read back comes in whole filter blocks");

namespace {

// One decoding's sides: the caller's, and the pieces of the buffer set apart for it.
struct Run {
    const MemberSource* source;
    const MemberOutput* output;
    const MemberOldFile* old;  // null but for a delta
    uint64_t start;            // the old file's size for a stream with a base, else 0
    bool filtered;
    // The filtered coding: the content's last, not yet whole, block as decoded (filtered),
    // and the one where its history is filtered again.
    uint8_t* pending;
    size_t pendingSize;
    // Content read back, in `slots` blocks of MemberHistoryBlock bytes, slot k holding
    // cachedSize[k] bytes from cachedAt[k] as the decoder sees them (filtered again for the
    // filtered coding); null without room for one.
    uint8_t* cache;
    size_t slots;
    uint64_t cachedAt[MemberHistorySlots];
    size_t cachedSize[MemberHistorySlots];
    uint64_t handedOn;  // content bytes given to output->take
    uint32_t crc;
    bool viewFailed;
    bool outputFailed;
    bool oldFailed;
};

const uint8_t* viewSource(void* context, uint64_t offset, size_t size)
{
    Run& run = *static_cast<Run*>(context);
    const uint8_t* view = run.source->view(run.source->context, offset, size);
    if (view == nullptr) {
        run.viewFailed = true;
    }
    return view;
}

void releaseSource(void* context, const uint8_t* view)
{
    const Run& run = *static_cast<const Run*>(context);
    if (run.source->release != nullptr) {
        run.source->release(run.source->context, view);
    }
}

int handOn(Run& run, const uint8_t* data, size_t size)
{
    run.crc = crc32Update(run.crc, data, size);
    if (!run.output->take(run.output->context, data, size)) {
        run.outputFailed = true;
        return 0;
    }
    run.handedOn += size;
    return 1;
}

// The filtered coding's last block, undone and handed on.
int flushPending(Run& run)
{
    if (run.pendingSize == 0) {
        return 1;
    }
    exeFilterDecode(run.pending, run.pendingSize, run.handedOn);
    const size_t size = run.pendingSize;
    run.pendingSize = 0;
    return handOn(run, run.pending, size);
}

// The decoder's output: as it is, or gathered into whole blocks that are undone as each
// is complete.
int takeContent(void* context, const uint8_t* data, size_t size)
{
    Run& run = *static_cast<Run*>(context);
    if (!run.filtered) {
        return handOn(run, data, size);
    }
    while (size > 0) {
        const size_t piece = size < ExeFilterBlock - run.pendingSize ? size : ExeFilterBlock - run.pendingSize;
        memcpy(run.pending + run.pendingSize, data, piece);
        run.pendingSize += piece;
        data += piece;
        size -= piece;
        if (run.pendingSize == ExeFilterBlock && !flushPending(run)) {
            return 0;
        }
    }
    return 1;
}

int giveBackOutput(Run& run, uint64_t position, uint8_t* to, size_t size)
{
    if (!run.output->giveBack(run.output->context, position, to, size)) {
        run.outputFailed = true;
        return 0;
    }
    return 1;
}

// Content bytes [position, position + size), all handed on, as the decoder made them.
int contentBack(Run& run, uint64_t position, uint8_t* to, size_t size)
{
    if (run.cache == nullptr || (!run.filtered && size >= MemberHistoryBlock)) {
        // A long read is made as it is asked (never for the filtered coding, which always
        // has its block's room).
        return giveBackOutput(run, position, to, size);
    }
    while (size > 0) {
        // Each block has its slot: the blocks of a few far matches stay at hand together.
        const uint64_t at = position - position % MemberHistoryBlock;
        const size_t slot = static_cast<size_t>(position / MemberHistoryBlock % run.slots);
        uint8_t* const block = run.cache + slot * MemberHistoryBlock;
        if (run.cachedAt[slot] != at || position - at >= run.cachedSize[slot]) {
            // The block is whole but for the content's end: handedOn is a block's multiple
            // while the filtered coding is decoded.
            const uint64_t left = run.handedOn - at;
            const size_t length = left < MemberHistoryBlock ? static_cast<size_t>(left) : MemberHistoryBlock;
            run.cachedSize[slot] = 0;
            if (!giveBackOutput(run, at, block, length)) {
                return 0;
            }
            if (run.filtered) {
                exeFilterEncode(block, length, at);
            }
            run.cachedAt[slot] = at;
            run.cachedSize[slot] = length;
        }
        const size_t offset = static_cast<size_t>(position - at);
        const size_t piece = size < run.cachedSize[slot] - offset ? size : run.cachedSize[slot] - offset;
        memcpy(to, block + offset, piece);
        to += piece;
        position += piece;
        size -= piece;
    }
    return 1;
}

// The decoder's history: the old file's bytes for a stream with a base, then the content's:
// those handed on, and those of the filtered coding's last block, still in hand.
int historyBack(void* context, size_t position, uint8_t* to, size_t size)
{
    Run& run = *static_cast<Run*>(context);
    if (position < run.start) {
        const size_t fromOld = size < run.start - position ? size : static_cast<size_t>(run.start - position);
        if (!run.old->read(run.old->context, position, to, fromOld)) {
            run.oldFailed = true;
            return 0;
        }
        position += fromOld;
        to += fromOld;
        size -= fromOld;
    }
    const uint64_t content = position - run.start;
    if (size == 0) {
        return 1;
    }
    if (content + size > run.handedOn + run.pendingSize) {
        run.outputFailed = true;
        return 0;
    }
    size_t fromOutput = 0;
    if (content < run.handedOn) {
        const uint64_t before = run.handedOn - content;
        fromOutput = size < before ? size : static_cast<size_t>(before);
        if (!contentBack(run, content, to, fromOutput)) {
            return 0;
        }
    }
    if (size > fromOutput) {
        memcpy(to + fromOutput, run.pending + (content + fromOutput - run.handedOn), size - fromOutput);
    }
    return 1;
}

int readOld(void* context, uint64_t position, uint8_t* to, size_t size)
{
    Run& run = *static_cast<Run*>(context);
    if (!run.old->read(run.old->context, position, to, size)) {
        run.oldFailed = true;
        return 0;
    }
    return 1;
}

int takeNew(void* context, const uint8_t* data, size_t size)
{
    return handOn(*static_cast<Run*>(context), data, size);
}

MemberDecodeResult ended(MemberDecodeStatus status, const Run& run, uint64_t consumed, const char* damage = nullptr)
{
    const MemberDecodeResult result = {status, damage, run.handedOn, consumed, run.crc};
    return result;
}

MemberDecodeResult copyStored(Run& run, uint64_t packedSize, size_t window)
{
    for (uint64_t at = 0; at < packedSize;) {
        const uint64_t left = packedSize - at;
        const size_t size = left < window ? static_cast<size_t>(left) : window;
        const uint8_t* view = viewSource(&run, at, size);
        if (view == nullptr) {
            return ended(MemberDecodeViewFailed, run, at);
        }
        const int handed = handOn(run, view, size);
        releaseSource(&run, view);
        if (!handed) {
            return ended(MemberDecodeOutputFailed, run, at);
        }
        at += size;
    }
    return ended(MemberDecodeOk, run, packedSize);
}

// The approximate-match program, decoded a window of its stream at a time into the
// buffer's first DeltaDecodeWorkSize bytes, and applied against the old file as it comes.
MemberDecodeResult decodeProgram(Run& run, uint64_t packedSize, uint64_t unpackedSize, bool ranged,
                                 size_t window, const MemberMemory& memory)
{
    DeltaDecodeState state;
    deltaDecodeBegin(&state, memory.buffer, DeltaOldFile{&run, readOld, run.old->size}, unpackedSize, ranged);
    const DeltaSink sink = {&run, takeNew};
    uint64_t consumed = 0;
    for (;;) {
        const uint64_t left = packedSize - consumed;
        const size_t size = left < window ? static_cast<size_t>(left) : window;
        const uint8_t* view = viewSource(&run, consumed, size);
        if (view == nullptr) {
            return ended(MemberDecodeViewFailed, run, consumed);
        }
        const DeltaDecodeResult r = deltaDecodeContinue(&state, view, size, size == left, sink);
        releaseSource(&run, view);
        consumed = r.consumed;
        if (run.outputFailed) {
            return ended(MemberDecodeOutputFailed, run, consumed);
        }
        if (run.oldFailed) {
            return ended(MemberDecodeOldFailed, run, consumed);
        }
        if (r.status == DeltaMoreInput) {
            continue;
        }
        if (r.status != DeltaOk) {
            return ended(MemberDecodeDamaged, run, consumed,
                         r.status == DeltaBadStream ? unpackStatusText(r.unpackStatus) : deltaStatusText(r.status));
        }
        return ended(run.handedOn == unpackedSize ? MemberDecodeOk : MemberDecodeWrongCount, run, consumed);
    }
}

// The packed stream of every other coding: alone or with a base, tagged or ranged, of the
// content or of the content filtered. The buffer is cut, from its end: the ranged
// decoder's room, the filtered coding's two blocks (or, where there is room, one block
// for the content read back), and the decoder's buffer before them.
MemberDecodeResult decodeStream(Run& run, uint32_t coding, uint64_t packedSize, uint64_t unpackedSize,
                                const MemberMemory& memory)
{
    size_t room = memory.bufferSize;
    UnpackRanged* ranged = nullptr;
    if (codingIsRanged(coding)) {
        room = (room - DeltaRangedRoom) & ~size_t(63);
        ranged = reinterpret_cast<UnpackRanged*>(memory.buffer + room);
    }
    if (run.filtered) {
        room -= ExeFilterBlock;
        run.pending = memory.buffer + room;
    }
    // Slots for content read back, where it may be: one for every 8 blocks of the buffer,
    // up to MemberHistorySlots; the filtered coding's first is in its least buffer.
    // A buffer that holds the content whole never has it read back, and keeps it whole.
    if (run.filtered || (room >= 2 * MemberHistoryBlock && unpackedSize > room)) {
        run.slots = 1;
        if (unpackedSize > room - MemberHistoryBlock) {
            const size_t slots = room / (8 * MemberHistoryBlock);
            run.slots = slots < 1 ? 1 : slots > MemberHistorySlots ? MemberHistorySlots : slots;
        }
        room -= run.slots * MemberHistoryBlock;
        run.cache = memory.buffer + room;
    }
    size_t keep = memory.keep < room / 2 ? memory.keep : room / 2;
    if (keep < UnpackKeepMin) {
        keep = UnpackKeepMin;
    }
    const UnpackWindowedIo io = {&run, viewSource, releaseSource, takeContent, historyBack};
    const UnpackWindowedMemory windowed = {memory.window, memory.buffer, room, keep, ranged};
    const size_t start = static_cast<size_t>(run.start);
    const UnpackResult r =
        unpackWindowedAfter(io, packedSize, start, start + static_cast<size_t>(unpackedSize), windowed);
    if (r.status == UnpackOk && !flushPending(run)) {
        return ended(MemberDecodeOutputFailed, run, r.consumed);
    }
    if (run.viewFailed) {
        return ended(MemberDecodeViewFailed, run, r.consumed);
    }
    if (run.outputFailed) {
        return ended(MemberDecodeOutputFailed, run, r.consumed);
    }
    if (run.oldFailed) {
        return ended(MemberDecodeOldFailed, run, r.consumed);
    }
    if (r.status == UnpackOutputOverflow) {
        return ended(MemberDecodeOverflow, run, r.consumed);
    }
    if (r.status != UnpackOk) {
        return ended(MemberDecodeDamaged, run, r.consumed, unpackStatusText(r.status));
    }
    return ended(run.handedOn == unpackedSize ? MemberDecodeOk : MemberDecodeWrongCount, run, r.consumed);
}

}  // namespace

size_t memberDecodeWindow(size_t window)
{
    return window > UnpackWindowMin ? window : UnpackWindowMin;
}

size_t memberDecodeMinimumBuffer(uint32_t coding)
{
    if (coding == CodingStored) {
        return 0;
    }
    if (codingIsProgram(coding)) {
        return DeltaDecodeWorkSize;
    }
    size_t least = UnpackBufferMin;
    if (codingIsFiltered(coding)) {
        least += 2 * ExeFilterBlock;
    }
    if (codingIsRanged(coding)) {
        least += DeltaRangedRoom + 64;
    }
    return least;
}

MemberDecodeResult decodeMember(const MemberCodingRecord& record, uint64_t packedSize, uint64_t unpackedSize,
                                const uint32_t* expectedCrc, const MemberSource& source, const MemberOldFile* old,
                                const MemberOutput& output, const MemberMemory& memory)
{
    const uint32_t coding = record.coding;
    Run run;
    memset(&run, 0, sizeof run);
    run.source = &source;
    run.output = &output;
    run.old = old;
    run.filtered = codingIsFiltered(coding);
    for (size_t k = 0; k < MemberHistorySlots; ++k) {
        run.cachedAt[k] = UINT64_MAX;
    }
    const bool known = coding <= CodingLast;
    if (!known || (codingIsDelta(coding) && old == nullptr)) {
        return ended(MemberDecodeNoOld, run, 0);
    }
    if (memory.buffer == nullptr || memory.bufferSize < memberDecodeMinimumBuffer(coding)) {
        return ended(MemberDecodeNoRoom, run, 0);
    }
    if (codingIsWithBase(coding)) {
        if (old->size > MemberWithBaseLargest || unpackedSize > MemberWithBaseLargest - old->size) {
            return ended(MemberDecodeTooLarge, run, 0);
        }
        run.start = old->size;
    } else if (unpackedSize > static_cast<size_t>(-1)) {
        return ended(MemberDecodeTooLarge, run, 0);
    }
    const size_t window = memberDecodeWindow(memory.window);
    MemberDecodeResult result;
    if (coding == CodingStored) {
        if (packedSize != unpackedSize) {
            return ended(MemberDecodeWrongCount, run, 0);
        }
        result = copyStored(run, packedSize, window);
    } else if (packedSize == 0) {
        // Every stream holds at least its end marker.
        return ended(MemberDecodeDamaged, run, 0, unpackStatusText(UnpackSourceTruncated));
    } else if (codingIsProgram(coding)) {
        result = decodeProgram(run, packedSize, unpackedSize, codingIsRanged(coding), window, memory);
    } else {
        result = decodeStream(run, coding, packedSize, unpackedSize, memory);
    }
    if (result.status == MemberDecodeOk && expectedCrc != nullptr && result.crc != *expectedCrc) {
        result.status = MemberDecodeCrcMismatch;
    }
    if (result.status == MemberDecodeOk && result.consumed != packedSize) {
        result.status = MemberDecodeWrongEnd;
    }
    return result;
}

const char* memberDecodeStatusText(MemberDecodeStatus status)
{
    switch (status) {
    case MemberDecodeOk:
        return "sound";
    case MemberDecodeDamaged:
        return "damaged";
    case MemberDecodeOverflow:
        return "decodes to more bytes than recorded";
    case MemberDecodeWrongCount:
        return "decodes to another size than recorded";
    case MemberDecodeWrongEnd:
        return "ends elsewhere than its recorded end";
    case MemberDecodeCrcMismatch:
        return "CRC-32 mismatch";
    case MemberDecodeNoOld:
        return "coded against an old file that is not given";
    case MemberDecodeTooLarge:
        return "too large for this build";
    case MemberDecodeNoRoom:
        return "no room in the buffer";
    case MemberDecodeViewFailed:
        return "its bytes could not be read";
    case MemberDecodeOutputFailed:
        return "its content could not be written or read back";
    case MemberDecodeOldFailed:
        return "its old file could not be read";
    }
    return "unknown";
}
