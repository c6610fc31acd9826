// Decoding a packed stream too big to be held whole, packed or unpacked (a member of a
// GiB, in a 32-bit tool too): the stream is read a window at a time and decoded through
// a buffer of a few MiB, each piece of output handed on as it comes out, and the bytes
// that a match reaches back for, once they have left the buffer, asked back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/scratch_file.h"
#include "large_array.h"
#include "member_decode.h"
#include "unpack.h"
#include "unpack_windowed.h"

// Where a stream's bytes come from.
struct PackedStream {
    const uint8_t* bytes = nullptr;  // the whole stream in memory, or null: then `read`
    // Reads exactly `size` bytes of the stream from `offset` into `to`; false, with *error
    // set, when it cannot.
    std::function<bool(uint64_t offset, uint8_t* to, size_t size, std::string* error)> read;
    uint64_t size = 0;
};

// The whole content of a temporary file as a stream, read from the file as it is needed;
// valid as long as the file.
PackedStream streamInFile(ScratchFile& file);

// The old file that a stream with a base, or a delta, is decoded against.
struct OldFile {
    // Reads exactly `size` bytes of it from `offset` into `to`; false, with *error set,
    // when it cannot.
    std::function<bool(uint64_t offset, uint8_t* to, size_t size, std::string* error)> read;
    uint64_t size = 0;
};

// A stream's bytes a window at a time: the stream itself when it is in memory, else read
// into a window of its own of `window` bytes (no more than the stream).
class StreamWindow {
public:
    StreamWindow(const PackedStream& stream, size_t window);
    // How much of the stream one view may show: SIZE_MAX for a stream in memory.
    size_t window() const { return window_; }
    // The stream's bytes [offset, offset + size), size at most window(); null, with
    // *error set, when the read fails.
    const uint8_t* view(uint64_t offset, size_t size, std::string* error);

private:
    const PackedStream& stream_;
    size_t window_;
    LargeArray<uint8_t> bytes_;
};

// What receives a stream's output.
class DecodedSink {
public:
    // The output's next `size` bytes, in order. False stops the decoding: with *error
    // set, or left as it was by a sink that stops for a reason of its own.
    virtual bool take(const uint8_t* data, size_t size, std::string* error) = 0;
    // Copies the output's bytes [position, position + size), all of them taken before, to
    // `to`; false, with *error set, when it cannot.
    virtual bool giveBack(uint64_t position, uint8_t* to, size_t size, std::string* error) = 0;

protected:
    ~DecodedSink() = default;
};

// The memory that decoding works in.
struct DecodeBuffers {
    size_t window = UnpackViewWindow;  // stream bytes read at a time: at least UnpackWindowMin
    size_t buffer = UnpackDecodeBuffer;  // output bytes: at least UnpackBufferMin
    size_t keep = UnpackDecodeKeep;  // output kept when the buffer is full: at least
                                     // UnpackKeepMin, at most half the buffer
};

// The memory a member is decoded in by the tool: a member of up to 64 MiB is held whole in
// the buffer, so that no match reads its history back from the output (which for a member
// through the executable filter costs filtering the blocks read back again: ten times the
// decoding of the member itself); a larger one slides through it, keeping 32 MiB.
inline DecodeBuffers memberDecodeBuffers()
{
    DecodeBuffers buffers;
    buffers.buffer = size_t(64) << 20;
    buffers.keep = size_t(32) << 20;
    return buffers;
}

// Decodes `stream` to at most `outputSize` bytes, every byte of output going to `sink`.
// Memory holds one window of the stream (none when it is in memory) and one buffer, no
// larger than the output: the sink is asked to give bytes back only for an output of more
// than buffers.buffer bytes.
//
// Returns false when a read of the stream fails, or the sink refuses a piece or cannot
// give bytes back: *error as the reader or the sink left it. Otherwise true, *result
// being what unpackStream gives for the whole stream and a destination of outputSize
// bytes: the same status, count and consumed, for a damaged stream too (whose output up
// to the fault has then been taken). Throws std::bad_alloc when the memory cannot be had.
bool decodeInPieces(const PackedStream& stream, size_t outputSize, DecodedSink& sink,
                    UnpackResult* result, std::string* error,
                    const DecodeBuffers& buffers = DecodeBuffers());

// Decodes a member of any coding (decodeMember, member_decode.h) whose stored bytes are
// `stream`, into `size` bytes of content, every one going to `sink`, checked against *crc
// when given; `old` is its old file, needed for a delta coding. Memory holds one window of
// the stream (none when it is in memory) and the decoder's buffer, no larger than the
// content but for the rooms a coding needs (the ranged decoder's, the filter's blocks, the
// program's work memory).
//
// Returns false when a read of the stream or of the old file fails, or the sink refuses a
// piece or cannot give bytes back: *error as the reader or the sink left it. Otherwise true
// with *result, whose status says whether the member is sound and, if not, how it is not.
// Throws std::bad_alloc when the memory cannot be had.
bool decodeMemberFrom(const PackedStream& stream, const MemberCodingRecord& record, const OldFile* old,
                      uint64_t size, const uint32_t* crc, DecodedSink& sink, MemberDecodeResult* result,
                      std::string* error, const DecodeBuffers& buffers = memberDecodeBuffers());

// A stream's output kept to be given back or written out later: in memory up to
// `memoryLimit` bytes, and in a temporary file (a ScratchFile, in $TMPDIR) from the
// first byte beyond, so that a big stream costs room on disk, not memory, and a small one
// no file at all. Bytes given back from the file are read in whole aligned pieces of
// MemberHistoryBlock bytes, a few of them kept for the reads that follow: a decoder that
// asks for its far history a byte or a few KiB at a time costs one large read per piece.
class DecodedCopy : public DecodedSink {
public:
    explicit DecodedCopy(size_t memoryLimit = size_t(4) << 20) : memoryLimit_(memoryLimit) {}

    // Fails (with the reason) when the temporary file cannot be made or written.
    bool take(const uint8_t* data, size_t size, std::string* error) override;
    bool giveBack(uint64_t position, uint8_t* to, size_t size, std::string* error) override;
    uint64_t size() const { return size_; }
    bool inFile() const { return file_ != nullptr; }
    // Hands everything taken to `use`, in order, a MiB at most at a time; stops at the
    // first piece that `use` refuses (false, with `use`'s reason in *error as it left it).
    bool eachPiece(const std::function<bool(const uint8_t* data, size_t size)>& use,
                   std::string* error);

private:
    static const size_t kCacheSlots = 16;

    size_t memoryLimit_;
    std::vector<uint8_t> memory_;
    std::unique_ptr<ScratchFile> file_;
    uint64_t size_ = 0;
    // Pieces of the file read back, slot k holding cachedSize_[k] bytes from cachedAt_[k].
    std::vector<uint8_t> cache_;
    uint64_t cachedAt_[kCacheSlots] = {};
    size_t cachedSize_[kCacheSlots] = {};
};
