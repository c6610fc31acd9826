/*
 * Decodes a delta through decodeMemberFrom, without a CRC-32, and reduces the status to a damage
 * text and an overflow flag.
 */
#include "container/delta_decode.h"

#include "integrity.h"

bool decodeDelta(const PackedStream& stream, uint32_t coding, const OldFile& old, uint64_t newSize,
                 DecodedSink& sink, DeltaOutcome* outcome, std::string* error, const DecodeBuffers& buffers)
{
    *outcome = DeltaOutcome();
    if (!codingIsDelta(coding)) {
        outcome->damage = "not a delta coding";
        return true;
    }
    const MemberCodingRecord record = {coding, 0, 0};
    MemberDecodeResult r;
    if (!decodeMemberFrom(stream, record, &old, newSize, nullptr, sink, &r, error, buffers)) return false;
    outcome->count = r.count;
    outcome->consumed = r.consumed;
    // A wrong count or a wrong end leaves damage null, so the caller must compare count with
    // newSize and consumed with stream.size.
    if (r.status == MemberDecodeDamaged) {
        outcome->damage = r.damage;
    } else if (r.status == MemberDecodeOverflow) {
        outcome->damage = unpackStatusText(UnpackOutputOverflow);
        outcome->overflow = true;
    } else if (r.status == MemberDecodeTooLarge) {
        outcome->damage = "the old file and the member together are longer than a stream may be";
    }
    return true;
}
