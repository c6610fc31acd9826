#include "container/stream_decode.h"

#include <string.h>

#include <algorithm>

#include "large_array.h"

namespace {

// The stream's side and the sink's side of one decoding, for the driver.
struct Decoding {
    const PackedStream* stream;
    DecodedSink* sink;
    std::string* error;
    LargeArray<uint8_t> window;  // a read stream's bytes, a window at a time
    bool failed;                 // a read, a take or a give-back failed: *error says why
};

const uint8_t* viewStream(void* context, uint64_t offset, size_t size)
{
    Decoding& d = *static_cast<Decoding*>(context);
    if (d.stream->bytes) return d.stream->bytes + offset;
    if (!d.stream->read(offset, d.window.data(), size, d.error)) {
        d.failed = true;
        return nullptr;
    }
    return d.window.data();
}

int takeOutput(void* context, const uint8_t* data, size_t size)
{
    Decoding& d = *static_cast<Decoding*>(context);
    if (d.sink->take(data, size, d.error)) return 1;
    d.failed = true;
    return 0;
}

int giveBackOutput(void* context, size_t position, uint8_t* to, size_t size)
{
    Decoding& d = *static_cast<Decoding*>(context);
    if (d.sink->giveBack(position, to, size, d.error)) return 1;
    d.failed = true;
    return 0;
}

}  // namespace

bool decodeInPieces(const PackedStream& stream, size_t outputSize, DecodedSink& sink,
                    UnpackResult* result, std::string* error, const DecodeBuffers& buffers)
{
    // A buffer that holds the whole output never fills, so a small stream takes little.
    const size_t bufferSize = std::max(std::min(buffers.buffer, outputSize), UnpackBufferMin);
    LargeArray<uint8_t> buffer(bufferSize);
    Decoding d = {&stream, &sink, error, LargeArray<uint8_t>(), false};
    // A stream in memory is seen whole; one that is read comes a window at a time.
    size_t window = SIZE_MAX;
    if (!stream.bytes) {
        window = std::max(buffers.window, UnpackWindowMin);
        d.window = LargeArray<uint8_t>(static_cast<size_t>(std::min<uint64_t>(window, stream.size)));
    }
    const UnpackWindowedIo io = {&d, viewStream, nullptr, takeOutput, giveBackOutput};
    const UnpackResult r = unpackWindowed(io, stream.size, outputSize, {window, buffer.data(), bufferSize, buffers.keep});
    if (d.failed) return false;
    *result = r;
    return true;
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
