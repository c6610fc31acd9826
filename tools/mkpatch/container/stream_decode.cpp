/*
 * Decodes streams piece by piece in bounded memory, whether they lie in memory or are read through
 * a callback. StreamWindow supplies the input, while decodeInPieces and decodeMemberFrom size the
 * buffers and give the decoder plain functions that share a MemberDecoding as context. A callback
 * that fails sets its `failed` flag, and the whole call then returns false instead of a verdict on
 * the stream. DecodedCopy is a sink that can give bytes back, from memory up to a limit and from a
 * scratch file beyond it.
 */
#include "container/stream_decode.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "large_array.h"

// The file must outlive the stream. Its size is taken now, so bytes appended later are not part of
// the stream.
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

// A stream in memory needs no buffer and has no window limit; for one that is read, the buffer is
// no larger than the stream.
StreamWindow::StreamWindow(const PackedStream& stream, size_t window)
    : stream_(stream), window_(stream.bytes ? SIZE_MAX : window)
{
    if (!stream.bytes) bytes_ = LargeArray<uint8_t>(static_cast<size_t>(std::min<uint64_t>(window, stream.size)));
}

// For a stream that is read, each call overwrites the bytes of the one before. `size` must not
// exceed the window, nor the range the stream; neither is tested here.
const uint8_t* StreamWindow::view(uint64_t offset, size_t size, std::string* error)
{
    if (stream_.bytes) return stream_.bytes + offset;
    return stream_.read(offset, bytes_.data(), size, error) ? bytes_.data() : nullptr;
}

namespace {

// The caller's sides of a member's decoding, for the member decoder.
struct MemberDecoding {
    StreamWindow* stream;
    const OldFile* old;
    DecodedSink* sink;
    std::string* error;
    bool failed;  // a read, a take or a give-back failed: *error says why
};

const uint8_t* viewMember(void* context, uint64_t offset, size_t size)
{
    MemberDecoding& d = *static_cast<MemberDecoding*>(context);
    const uint8_t* bytes = d.stream->view(offset, size, d.error);
    // The decoder sees only a null; the flag is what tells a failed read from damage in the
    // stream.
    if (!bytes) d.failed = true;
    return bytes;
}

int takeMember(void* context, const uint8_t* data, size_t size)
{
    MemberDecoding& d = *static_cast<MemberDecoding*>(context);
    if (d.sink->take(data, size, d.error)) return 1;
    d.failed = true;
    return 0;
}

int giveBackMember(void* context, uint64_t position, uint8_t* to, size_t size)
{
    MemberDecoding& d = *static_cast<MemberDecoding*>(context);
    if (d.sink->giveBack(position, to, size, d.error)) return 1;
    d.failed = true;
    return 0;
}

// Needs d.old, which holds because decodeMemberFrom gives the decoder an old file only when it has
// one.
int readOldOfMember(void* context, uint64_t position, uint8_t* to, size_t size)
{
    MemberDecoding& d = *static_cast<MemberDecoding*>(context);
    if (d.old->read(position, to, size, d.error)) return 1;
    d.failed = true;
    return 0;
}

}  // namespace

namespace {

// The packed stream's decoder passes a size_t position where the member decoder passes 64 bits, so
// its function pointer needs this adapter.
int giveBackStream(void* context, size_t position, uint8_t* to, size_t size)
{
    return giveBackMember(context, position, to, size);
}

}  // namespace

bool decodeInPieces(const PackedStream& stream, size_t outputSize, DecodedSink& sink,
                    UnpackResult* result, std::string* error, const DecodeBuffers& buffers)
{
    // A buffer that holds the whole output never fills, so a small stream takes little.
    const size_t bufferSize = std::max(std::min(buffers.buffer, outputSize), UnpackBufferMin);
    LargeArray<uint8_t> buffer(bufferSize);
    // A stream in memory is seen whole; one that is read comes a window at a time.
    StreamWindow window(stream, memberDecodeWindow(buffers.window));
    MemberDecoding d = {&window, nullptr, &sink, error, false};
    const UnpackWindowedIo io = {&d, viewMember, nullptr, takeMember, giveBackStream};
    const UnpackWindowedMemory memory = {window.window(), buffer.data(), bufferSize, buffers.keep, nullptr};
    const UnpackResult r = unpackWindowed(io, stream.size, outputSize, memory);
    // *result is left untouched here, since the decoder's status would only reflect the broken
    // callback.
    if (d.failed) return false;
    *result = r;
    return true;
}

bool decodeMemberFrom(const PackedStream& stream, const MemberCodingRecord& record, const OldFile* old,
                      uint64_t size, const uint32_t* crc, DecodedSink& sink, MemberDecodeResult* result,
                      std::string* error, const DecodeBuffers& buffers)
{
    // A buffer that holds the whole content never fills, so a small member takes little;
    // a coding's own rooms come on top.
    const uint32_t coding = record.coding;
    size_t bufferSize = 0;
    if (codingIsProgram(coding)) {
        bufferSize = memberDecodeMinimumBuffer(coding);
    } else if (coding != CodingStored) {
        const size_t content = static_cast<size_t>(std::min<uint64_t>(buffers.buffer, size));
        // The coding's minimum already includes UnpackBufferMin, which the content's room
        // replaces, so it is subtracted to be counted once.
        bufferSize = std::max(content, UnpackBufferMin) + memberDecodeMinimumBuffer(coding) - UnpackBufferMin;
    }
    LargeArray<uint8_t> buffer(bufferSize);
    // A stream in memory is seen whole; one that is read comes a window at a time.
    const size_t windowSize = memberDecodeWindow(buffers.window);
    StreamWindow window(stream, coding == CodingStored ? std::min<size_t>(windowSize, size_t(1) << 20) : windowSize);
    MemberDecoding d = {&window, old, &sink, error, false};
    const MemberSource source = {&d, viewMember, nullptr};
    const MemberOutput output = {&d, takeMember, giveBackMember};
    const MemberOldFile oldFile = {&d, readOldOfMember, old ? old->size : 0};
    // Stored bytes are handed on a MiB at a time, as they are read, with no buffer.
    static uint8_t none;
    // The limit is applied again because a stream in memory has a window of SIZE_MAX, which would
    // hand on the whole member in one piece.
    const size_t view = coding == CodingStored ? std::min<size_t>(window.window(), size_t(1) << 20) : window.window();
    // A stored member has no buffer, so the decoder gets the address of a dummy byte with a size
    // of 0.
    const MemberMemory memory = {view, bufferSize > 0 ? buffer.data() : &none, bufferSize, buffers.keep};
    const MemberDecodeResult r =
        decodeMember(record, stream.size, size, crc, source, old ? &oldFile : nullptr, output, memory);
    if (d.failed) return false;
    *result = r;
    return true;
}

bool DecodedCopy::take(const uint8_t* data, size_t size, std::string* error)
{
    // memory_ never outgrows the limit, so the subtraction cannot wrap. With a limit of 100 and 80
    // bytes held, a piece of 20 stays in memory and one of 21 moves everything to the file.
    if (!file_ && size > memoryLimit_ - memory_.size()) {
        // From here on in a file: what memory held goes first.
        std::unique_ptr<ScratchFile> file(new ScratchFile);
        if (!file->create(error) || !file->append(memory_.data(), memory_.size(), error)) return false;
        // Set only once the held bytes are written, so a failure above leaves the copy in memory
        // as it was.
        file_ = std::move(file);
        // Swapping with an empty vector releases the memory, which clear() would not do.
        std::vector<uint8_t>().swap(memory_);
    }
    if (file_) {
        if (!file_->append(data, size, error)) return false;
    } else {
        // Grown by doubling, but never past the limit.
        const size_t needed = memory_.size() + size;
        if (needed > memory_.capacity()) {
            // With a limit of 100 and a capacity of 40, a need of 50 reserves 80, and a later need
            // of 90 reserves 100 and not 160.
            memory_.reserve(std::min(std::max(needed, 2 * memory_.capacity()), memoryLimit_));
        }
        memory_.insert(memory_.end(), data, data + size);
    }
    size_ += size;
    return true;
}

bool DecodedCopy::giveBack(uint64_t position, uint8_t* to, size_t size, std::string* error)
{
    if (file_) {
        if (position > size_ || size > size_ - position) {
            *error = "read past the end of a decoded stream";
            return false;
        }
        // Made on the first request, so a copy that is never asked back does without the cache.
        if (cache_.empty()) cache_.resize(kCacheSlots * MemberHistoryBlock);
        while (size > 0) {
            const uint64_t at = position - position % MemberHistoryBlock;
            // Each block has one possible slot, shared with the blocks kCacheSlots before and
            // after it, so a lookup takes a single comparison.
            const size_t slot = static_cast<size_t>(position / MemberHistoryBlock % kCacheSlots);
            uint8_t* const block = cache_.data() + slot * MemberHistoryBlock;
            // The second test is for the file's last block: it may have been cached while short
            // and have grown since, and is then read again.
            if (cachedAt_[slot] != at || position - at >= cachedSize_[slot]) {
                const size_t length = static_cast<size_t>(std::min<uint64_t>(MemberHistoryBlock, size_ - at));
                // Cleared before the read, so that a failure cannot leave the slot claiming bytes
                // that were partly overwritten.
                cachedSize_[slot] = 0;
                if (!file_->readAt(at, block, length, error)) return false;
                cachedAt_[slot] = at;
                cachedSize_[slot] = length;
            }
            const size_t offset = static_cast<size_t>(position - at);
            // A request that crosses a block's end is served in parts, one block for each turn of
            // the loop.
            const size_t piece = std::min(size, cachedSize_[slot] - offset);
            memcpy(to, block + offset, piece);
            to += piece;
            position += piece;
            size -= piece;
        }
        return true;
    }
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
        // Stops as soon as `use` returns false, without setting *error here.
        if (!use(memory_.data() + at, std::min(piece, memory_.size() - at))) return false;
    }
    return true;
}
