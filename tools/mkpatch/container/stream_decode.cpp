#include "container/stream_decode.h"

#include <string.h>

#include <algorithm>

#include "large_array.h"

namespace {

struct HistoryContext {
    DecodedSink* sink;
    std::string* error;
};

int giveBackHistory(void* context, size_t position, uint8_t* to, size_t size)
{
    const HistoryContext& c = *static_cast<const HistoryContext*>(context);
    return c.sink->giveBack(position, to, size, c.error) ? 1 : 0;
}

}  // namespace

bool decodeInPieces(const PackedStream& stream, size_t outputSize, DecodedSink& sink,
                    UnpackResult* result, std::string* error, const DecodeBuffers& buffers)
{
    // A buffer that holds the whole output never fills, so a small stream takes little.
    const size_t bufferSize = std::max(std::min(buffers.buffer, outputSize), UnpackBufferMin);
    LargeArray<uint8_t> window;
    if (!stream.bytes) {
        window = LargeArray<uint8_t>(static_cast<size_t>(std::min<uint64_t>(buffers.window, stream.size)));
    }
    LargeArray<uint8_t> buffer(bufferSize);
    HistoryContext history = {&sink, error};
    UnpackState state;
    unpackBeginBuffered(&state, buffer.data(), bufferSize, outputSize,
                        UnpackHistory{&history, giveBackHistory});
    const uint8_t* held = stream.bytes;  // the stream's bytes [from, from + heldSize)
    uint64_t from = 0;
    uint64_t heldSize = stream.bytes ? stream.size : 0;
    bool first = true;
    for (;;) {
        // A stream that is read comes a window at a time, read again from where decoding
        // stands once too little of the window is left for the next code.
        const uint64_t at = state.consumed;
        if (!stream.bytes && (first || (from + heldSize != stream.size && at + UnpackWindowMin > from + heldSize))) {
            from = at;
            heldSize = std::min<uint64_t>(window.size(), stream.size - at);
            if (!stream.read(from, window.data(), static_cast<size_t>(heldSize), error)) return false;
            held = window.data();
            first = false;
        }
        const size_t before = state.count;
        const size_t base = state.base;
        const UnpackResult r = unpackContinue(&state, held + (at - from),
                                              static_cast<size_t>(heldSize - (at - from)),
                                              from + heldSize == stream.size);
        if (r.status == UnpackHistoryFailed) return false;
        if (r.count > before && !sink.take(buffer.data() + (before - base), r.count - before, error)) {
            return false;
        }
        if (r.status == UnpackOutputFull) {
            unpackSlide(&state, buffers.keep);
        } else if (r.status != UnpackMoreInput) {
            *result = r;
            return true;
        }
    }
}

bool DecodedCopy::take(const uint8_t* data, size_t size, std::string* error)
{
    if (!file_ && size > memoryLimit_ - memory_.size()) {
        // From here on in a file: what memory held goes first.
        std::unique_ptr<ScratchFile> file(new ScratchFile);
        if (!file->create(error) || !file->append(memory_.data(), memory_.size(), error)) return false;
        file_ = std::move(file);
        std::vector<uint8_t>().swap(memory_);
    }
    if (file_) {
        if (!file_->append(data, size, error)) return false;
    } else {
        // Grown by doubling, but never past the limit.
        const size_t needed = memory_.size() + size;
        if (needed > memory_.capacity()) {
            memory_.reserve(std::min(std::max(needed, 2 * memory_.capacity()), memoryLimit_));
        }
        memory_.insert(memory_.end(), data, data + size);
    }
    size_ += size;
    return true;
}

bool DecodedCopy::giveBack(uint64_t position, uint8_t* to, size_t size, std::string* error)
{
    if (file_) return file_->readAt(position, to, size, error);
    if (position > memory_.size() || size > memory_.size() - position) {
        *error = "read past the end of a decoded stream";
        return false;
    }
    memcpy(to, memory_.data() + position, size);
    return true;
}

bool DecodedCopy::eachPiece(const std::function<bool(const uint8_t* data, size_t size)>& use,
                            std::string* error)
{
    if (file_) return file_->eachPiece(use, error);
    const size_t piece = size_t(1) << 20;
    for (size_t at = 0; at < memory_.size(); at += piece) {
        if (!use(memory_.data() + at, std::min(piece, memory_.size() - at))) return false;
    }
    return true;
}
