/*
 * Rebuilds a new file from an old one and a delta program, which may itself arrive packed. The
 * program is a row of records: a head of three numbers, then bytes to add to old bytes, then bytes
 * to take as they are. The apply layer keeps its place in the state, so a program may be split at
 * any byte. The decode layer unpacks the program into a sliding buffer, feeds it to the apply
 * layer in pieces and passes the results to a sink. Each layer's begin function must run before
 * its continue function.
 */
#include "delta_apply.h"

#include <string.h>

namespace {

const uint64_t kAllOnes = ~uint64_t(0);

// A record's head is three numbers of at most 10 bytes, and a record gives at least one
// new byte: no sound program is longer than this for its output.
uint64_t programBound(uint64_t newSize)
{
    // Saturates instead of wrapping, because a wrapped product would be a far too small limit.
    if (newSize > kAllOnes / 31) return kAllOnes;
    return newSize * 31;
}

// Takes one finished head: checks it against the output and the old file and starts the
// record's copy. Returns DeltaMoreInput when it is sound.
DeltaStatus startRecord(DeltaApplyState* s, uint64_t seekCode)
{
    const uint64_t copy = s->copyLength;
    const uint64_t extra = s->extraLength;
    const uint64_t room = s->newSize - s->newPosition;
    if (copy == 0 && extra == 0) return DeltaBadLength;  // would let a program grow without end
    // The order matters: once copy is known to fit, room - copy cannot wrap, nor is copy + extra
    // ever formed.
    if (copy > room || extra > room - copy) return DeltaBadLength;
    // The old position never exceeds the old size, since it starts at 0 and moves only within
    // checked bounds, so this subtraction cannot wrap.
    if (copy > s->old.size - s->oldPosition) return DeltaBadOldPosition;
    const uint64_t end = s->oldPosition + copy;
    // Zigzag: even codes are the seeks 0, 1, 2 ..., odd ones -1, -2 ...; the magnitude is
    // worked out without forming a negative number, so no code can overflow.
    if (seekCode & 1) {
        // Seeks count from the end of the copy. With the old position at 100, a copy of 20 and
        // code 5, back is 3 and the next record reads from 117.
        const uint64_t back = (seekCode >> 1) + 1;
        if (back > end) return DeltaBadOldPosition;
        s->nextOld = end - back;
    } else {
        const uint64_t ahead = seekCode >> 1;
        if (ahead > s->old.size - end) return DeltaBadOldPosition;
        s->nextOld = end + ahead;
    }
    // Only the lengths are set here; nextOld waits until both have run down to 0, as the copy
    // still needs the present old position.
    s->copyLeft = copy;
    s->extraLeft = extra;
    return DeltaMoreInput;
}

struct MemorySink {
    uint8_t* dst;
    size_t size;
    size_t written;
};

int writeToMemory(void* context, const uint8_t* data, size_t size)
{
    MemorySink* m = static_cast<MemorySink*>(context);
    // The bytes written never exceed the size, so the subtraction is sound; a block that does not
    // fit is refused whole.
    if (size > m->size - m->written) return 0;
    memcpy(m->dst + m->written, data, size);
    m->written += size;
    return 1;
}

}  // namespace

void deltaApplyBegin(DeltaApplyState* state, DeltaOldFile old, uint64_t newSize)
{
    state->old = old;
    state->newSize = newSize;
    state->newPosition = 0;
    state->oldPosition = 0;
    state->copyLeft = 0;
    state->extraLeft = 0;
    state->nextOld = 0;
    state->number = 0;
    state->shift = 0;
    state->field = 0;
    state->copyLength = 0;
    state->extraLength = 0;
}

// Body bytes give one output byte each and head bytes none, so out needs room for at most
// programSize bytes. It must not overlap the program, as old bytes are read into it before the
// program's bytes are added.
DeltaApplyResult deltaApplyContinue(DeltaApplyState* s, const uint8_t* program, size_t programSize, uint8_t* out)
{
    const uint8_t* ip = program;
    const uint8_t* const iend = program + programSize;
    uint8_t* op = out;
    DeltaStatus status = DeltaMoreInput;

    while (ip < iend) {
        const size_t available = static_cast<size_t>(iend - ip);
        if (s->copyLeft != 0) {
            const size_t n = s->copyLeft < available ? static_cast<size_t>(s->copyLeft) : available;
            if (s->old.read == nullptr || !s->old.read(s->old.context, s->oldPosition, op, n)) {
                status = DeltaOldReadFailed;
                break;
            }
            // The sum wraps modulo 256: an old byte 250 and a program byte 10 give 4.
            for (size_t i = 0; i < n; ++i) op[i] = static_cast<uint8_t>(op[i] + ip[i]);
            ip += n;
            op += n;
            s->oldPosition += n;
            s->newPosition += n;
            s->copyLeft -= n;
            // Without extra bytes the record ends here and the seek takes effect; otherwise the
            // extra branch below does it.
            if (s->copyLeft == 0 && s->extraLeft == 0) s->oldPosition = s->nextOld;
            continue;
        }
        if (s->extraLeft != 0) {
            const size_t n = s->extraLeft < available ? static_cast<size_t>(s->extraLeft) : available;
            memcpy(op, ip, n);
            ip += n;
            op += n;
            s->newPosition += n;
            s->extraLeft -= n;
            if (s->extraLeft == 0) s->oldPosition = s->nextOld;
            continue;
        }

        // A byte of a record's head.
        if (s->newPosition == s->newSize) {
            status = DeltaProgramTooLong;
            break;
        }
        const unsigned byte = *ip++;
        // The 10th byte of a number holds its 64th bit and nothing more.
        if (s->shift == 63 && byte > 1) {
            status = DeltaBadNumber;
            break;
        }
        // Seven bits a byte, lowest first: AC 02 gives 44 + (2 << 7) = 300.
        s->number |= uint64_t(byte & 0x7Fu) << s->shift;
        if (byte & 0x80u) {
            s->shift += 7;
            continue;
        }
        const uint64_t number = s->number;
        s->number = 0;
        s->shift = 0;
        if (s->field == 0) {
            s->copyLength = number;
            s->field = 1;
        } else if (s->field == 1) {
            s->extraLength = number;
            s->field = 2;
        } else {
            // The third number is the seek code, which completes the head. The field returns to 0
            // ready for the next record.
            s->field = 0;
            status = startRecord(s, number);
            if (status != DeltaMoreInput) break;
        }
    }

    // Full output counts as done only between records, with no body or half-read number pending.
    // An empty program for an empty file passes too.
    if (status == DeltaMoreInput && s->newPosition == s->newSize && s->copyLeft == 0 && s->extraLeft == 0 &&
        s->field == 0 && s->shift == 0) {
        status = DeltaOk;
    }
    // The count holds on errors as well: it covers the bytes produced before the failure.
    DeltaApplyResult result = {status, static_cast<size_t>(op - out)};
    return result;
}

void deltaDecodeBegin(DeltaDecodeState* state, uint8_t* work, DeltaOldFile old, uint64_t newSize, bool ranged)
{
    const uint64_t bound = programBound(newSize);
    // Where size_t is narrower than 64 bits, the bound is clamped, not cut to its low bits.
    const size_t outputSize = bound > size_t(-1) ? size_t(-1) : static_cast<size_t>(bound);
    const UnpackHistory none = {nullptr, nullptr};
    if (ranged) {
        // The work area holds the program buffer, then the output piece, then, only when ranged,
        // the model. It must be large enough for these and aligned for the model.
        UnpackRanged* model = reinterpret_cast<UnpackRanged*>(work + DeltaDecodeBuffer + DeltaDecodePiece);
        unpackBeginRanged(&state->program, model, work, DeltaDecodeBuffer, 0, outputSize, none);
    } else {
        unpackBeginBuffered(&state->program, work, DeltaDecodeBuffer, outputSize, none);
    }
    deltaApplyBegin(&state->apply, old, newSize);
    state->piece = work + DeltaDecodeBuffer;
    state->applied = 0;
    // An empty program never reaches the apply loop, so an empty new file has to count as complete
    // from the start.
    state->complete = newSize == 0;
}

DeltaDecodeResult deltaDecodeContinue(DeltaDecodeState* s, const uint8_t* src, size_t srcSize, bool isLast,
                                      DeltaSink sink)
{
    DeltaDecodeResult result = {DeltaMoreInput, UnpackOk, 0, 0};
    const size_t startConsumed = s->program.consumed;

    for (;;) {
        // The consumed count runs over the whole stream, while src starts at the first byte not
        // yet consumed when this call began; the difference is the place in this window.
        const size_t used = s->program.consumed - startConsumed;
        const UnpackResult r = unpackContinue(&s->program, src + used, srcSize - used, isLast);

        // The program's new bytes are applied before the buffer slides past them, in
        // pieces the sink takes.
        while (s->applied < r.count && result.status == DeltaMoreInput) {
            const size_t left = r.count - s->applied;
            const size_t n = left < DeltaDecodePiece ? left : DeltaDecodePiece;
            // Both applied and base count from the program's start; their difference is the offset
            // in the buffer, which changes when the buffer slides.
            const uint8_t* from = s->program.dst + (s->applied - s->program.base);
            const DeltaApplyResult a = deltaApplyContinue(&s->apply, from, n, s->piece);
            s->applied += n;
            // Bytes made before an apply error still go to the sink, and a sink failure takes
            // precedence over that error.
            if (a.written != 0 && (sink.write == nullptr || !sink.write(sink.context, s->piece, a.written))) {
                result.status = DeltaSinkFailed;
            } else if (a.status == DeltaOk) {
                // Not yet the final result: the packed stream must still end, and further program
                // bytes would be refused.
                s->complete = true;
            } else if (a.status != DeltaMoreInput) {
                result.status = a.status;
            }
        }
        if (result.status != DeltaMoreInput) break;

        if (r.status == UnpackOutputFull) {
            // Everything unpacked so far has been applied by now, so only the reach that later
            // matches may need is kept.
            unpackSlide(&s->program, DeltaProgramReach);
            continue;
        }
        if (r.status == UnpackMoreInput) break;
        // If earlier passes used part of the window, the status stays DeltaMoreInput and the
        // caller can go on from the first unconsumed byte. Otherwise this falls through to
        // DeltaBadStream.
        if (r.status == UnpackWindowTooShort && used != 0) break;  // the rest of this window
        if (r.status == UnpackOk) {
            result.status = s->complete ? DeltaOk : DeltaProgramTruncated;
        } else {
            result.status = DeltaBadStream;
            result.unpackStatus = r.status;
        }
        break;
    }

    // Both counts are totals since deltaDecodeBegin, not amounts for this call.
    result.written = s->apply.newPosition;
    result.consumed = s->program.consumed;
    return result;
}

DeltaDecodeResult deltaDecode(const uint8_t* src, size_t srcSize, DeltaOldFile old, uint8_t* dst, size_t newSize,
                              uint8_t* work, bool ranged)
{
    DeltaDecodeState state;
    deltaDecodeBegin(&state, work, old, newSize, ranged);
    MemorySink memory = {dst, newSize, 0};
    // The whole stream is one last window. After a failure, dst may already hold the first part of
    // the new file.
    return deltaDecodeContinue(&state, src, srcSize, true, DeltaSink{&memory, writeToMemory});
}

const char* deltaStatusText(DeltaStatus status)
{
    switch (status) {
    case DeltaOk: return "ok";
    case DeltaBadNumber: return "delta record holds a number of more than 64 bits";
    case DeltaBadLength: return "delta record is empty or goes past the end of the file";
    case DeltaBadOldPosition: return "delta record reads outside the old file";
    case DeltaProgramTooLong: return "delta goes on after the file is complete";
    case DeltaProgramTruncated: return "delta ends before the file is complete";
    case DeltaOldReadFailed: return "old file could not be read";
    case DeltaSinkFailed: return "new bytes could not be written";
    case DeltaBadStream: return "packed delta is damaged";
    case DeltaMoreInput: return "more of the delta is needed";
    }
    return "unknown delta status";
}
