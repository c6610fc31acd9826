#include "pack_writer.h"

namespace pack_internal {

namespace {

// Writes code c at pos, for the state s that the codes before it left, and advances s.
void emit(StreamWriter& w, CoderState& s, const uint8_t* src, size_t pos, const Code& c)
{
    switch (c.kind) {
    case CodeLiteral:
    case CodeRepByte:  // the tagged form has no such code: the byte as a literal
        // `length` bytes, each as a single-byte code where one fits (as the parsers choose),
        // else as a literal.
        for (size_t k = pos; k < pos + c.length; ++k) {
            const int d = singleDistance(src, k);
            if (d >= 0)
                w.single(static_cast<unsigned>(d));
            else
                w.literal(src[k]);
        }
        break;
    case CodeSingle:
        w.single(c.offset);
        break;
    case CodeShort:
        w.shortMatch(c.offset, c.length);
        break;
    case CodeGamma:
        w.gammaMatch(c.offset, c.length, s.flag);
        break;
    case CodeRepeat:
        w.repeat(c.length);
        break;
    }
    advance(s, c);
}

}  // namespace

void CodeEmitter::put(const Code& c)
{
    const bool match = c.kind == CodeGamma || c.kind == CodeRepeat || c.kind == CodeShort;
    if (holding_ && match && c.kind != CodeRepeat && c.offset == held_.offset &&
        held_.length + size_t(c.length) <= kMaxLength) {
        held_.length += c.length;
        return;
    }
    if (holding_) emitHeld();
    // A short match is only held as the start of a longer one once it has grown.
    if (c.kind == CodeGamma || c.kind == CodeRepeat) {
        held_ = c;
        holding_ = true;
        return;
    }
    emit(w_, s_, src_, pos_, c);
    pos_ += c.length;
}

void CodeEmitter::finish()
{
    if (holding_) emitHeld();
    w_.end();
}

void CodeEmitter::emitHeld()
{
    emit(w_, s_, src_, pos_, held_);
    pos_ += held_.length;
    holding_ = false;
}

}  // namespace pack_internal
