#include "container/stream_decode.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "large_array.h"
#include "pack.h"

PackedStream streamInFile(ScratchFile& file)
{
    PackedStream stream;
    ScratchFile* from = &file;
    stream.read = [from](uint64_t offset, uint8_t* to, size_t size, std::string* error) {
        return from->readAt(offset, to, size, error);
    };
    stream.size = file.size();
    return stream;
}

StreamWindow::StreamWindow(const PackedStream& stream, size_t window)
    : stream_(stream), window_(stream.bytes ? SIZE_MAX : window)
{
    if (!stream.bytes) bytes_ = LargeArray<uint8_t>(static_cast<size_t>(std::min<uint64_t>(window, stream.size)));
}

const uint8_t* StreamWindow::view(uint64_t offset, size_t size, std::string* error)
{
    if (stream_.bytes) return stream_.bytes + offset;
    return stream_.read(offset, bytes_.data(), size, error) ? bytes_.data() : nullptr;
}

namespace {

// The stream's, the old file's and the sink's sides of one decoding, for the driver.
struct Decoding {
    StreamWindow* stream;
    const OldFile* old;  // the history before the output, or null
    uint64_t start;      // the old file's size: where the output begins
    DecodedSink* sink;
    std::string* error;
    bool failed;  // a read, a take or a give-back failed: *error says why
};

const uint8_t* viewStream(void* context, uint64_t offset, size_t size)
{
    Decoding& d = *static_cast<Decoding*>(context);
    const uint8_t* bytes = d.stream->view(offset, size, d.error);
    if (!bytes) d.failed = true;
    return bytes;
}

int takeOutput(void* context, const uint8_t* data, size_t size)
{
    Decoding& d = *static_cast<Decoding*>(context);
    if (d.sink->take(data, size, d.error)) return 1;
    d.failed = true;
    return 0;
}

// The history: the old file's bytes, then the output's.
int giveBackHistory(void* context, size_t position, uint8_t* to, size_t size)
{
    Decoding& d = *static_cast<Decoding*>(context);
    if (position < d.start) {
        const size_t fromOld = static_cast<size_t>(std::min<uint64_t>(size, d.start - position));
        if (!d.old->read(position, to, fromOld, d.error)) {
            d.failed = true;
            return 0;
        }
        position += fromOld;
        to += fromOld;
        size -= fromOld;
    }
    if (size == 0 || d.sink->giveBack(position - d.start, to, size, d.error)) return 1;
    d.failed = true;
    return 0;
}

bool decode(const PackedStream& stream, const OldFile* old, size_t newSize, bool ranged, DecodedSink& sink,
            UnpackResult* result, std::string* error, const DecodeBuffers& buffers)
{
    // A buffer that holds the whole output never fills, so a small stream takes little.
    const size_t bufferSize = std::max(std::min(buffers.buffer, newSize), UnpackBufferMin);
    LargeArray<uint8_t> buffer(bufferSize);
    // A stream in memory is seen whole; one that is read comes a window at a time.
    StreamWindow window(stream, std::max(buffers.window, UnpackWindowMin));
    const size_t start = old ? static_cast<size_t>(old->size) : 0;
    Decoding d = {&window, old, start, &sink, error, false};
    const UnpackWindowedIo io = {&d, viewStream, nullptr, takeOutput, giveBackHistory};
    std::unique_ptr<UnpackRanged> model(ranged ? new UnpackRanged : nullptr);
    const UnpackWindowedMemory memory = {window.window(), buffer.data(), bufferSize, buffers.keep, model.get()};
    const UnpackResult r = old ? unpackWindowedAfter(io, stream.size, start, start + newSize, memory)
                               : unpackWindowed(io, stream.size, newSize, memory);
    if (d.failed) return false;
    *result = r;
    return true;
}

}  // namespace

bool decodeInPieces(const PackedStream& stream, size_t outputSize, DecodedSink& sink,
                    UnpackResult* result, std::string* error, const DecodeBuffers& buffers)
{
    return decode(stream, nullptr, outputSize, false, sink, result, error, buffers);
}

bool decodeInPiecesAfter(const PackedStream& stream, const OldFile& old, size_t newSize, bool ranged,
                         DecodedSink& sink, UnpackResult* result, std::string* error, const DecodeBuffers& buffers)
{
    // The encoder never makes a stream whose history and output together pass what a
    // stream may hold.
    if (old.size > kPackLargestInput || newSize > kPackLargestInput - old.size) {
        *result = UnpackResult{UnpackOutputOverflow, 0, 0};
        return true;
    }
    return decode(stream, &old, newSize, ranged, sink, result, error, buffers);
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
