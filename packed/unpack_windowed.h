// Decoding a stream too big to be seen or held whole: the stream is viewed a window at a
// time, each window from where the decoder stopped in the one before, and decoded into a
// buffer of a few MiB whose content is handed on each time it fills; matches that reach
// back past what the buffer kept read the output handed on before. The extraction worker
// and the packing tool both decode this way, with the sizes below.
//
// Portable C++17: compiled into the setup library and the host tools. Never includes
// <windows.h> and uses nothing of the C++ library at run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "unpack.h"

// The most of a stream viewed at once: a 32-bit process then needs address space for this
// much and the buffer, however big the stream.
const size_t UnpackViewWindow = size_t(16) << 20;

// The decoding buffer, and how much of the latest output a slide keeps in it: matches
// reach farther back than that seldom, and then read the output handed on. Small enough
// that its pages stay at hand, so that the output is handed on with no more memory
// touched than a plain copy touches.
const size_t UnpackDecodeBuffer = size_t(4) << 20;
const size_t UnpackDecodeKeep = size_t(1) << 20;

// Where the stream comes from and where its output goes.
struct UnpackWindowedIo {
    void* context;
    // The stream's bytes [offset, offset + size) (size >= 1), readable until release is
    // given the same pointer; null when they cannot be had (the decoding then ends with
    // UnpackViewFailed).
    const uint8_t* (*view)(void* context, uint64_t offset, size_t size);
    // Ends a view; null when views need no ending.
    void (*release)(void* context, const uint8_t* view);
    // The output's next `size` bytes (size >= 1), in order: 1, or 0 to stop the decoding
    // (it then ends with UnpackOutputRefused).
    int (*take)(void* context, const uint8_t* data, size_t size);
    // Copies the output's bytes [position, position + size), all of them taken before, to
    // `to`: 1, or 0 when it cannot (the decoding then ends with UnpackHistoryFailed).
    // Asked only when the output is larger than the buffer.
    int (*giveBack)(void* context, size_t position, uint8_t* to, size_t size);
};

// The memory the decoding works in: views of at most `window` bytes of the stream (less
// than UnpackWindowMin counts as that much), and the buffer, of at least UnpackBufferMin
// bytes, of which a slide keeps `keep` (at least UnpackKeepMin, at most half the buffer).
// `ranged`: for a stream in the ranged form, its decoder's own memory; null for a stream
// in the tagged form.
struct UnpackWindowedMemory {
    size_t window;
    uint8_t* buffer;
    size_t bufferSize;
    size_t keep;
    UnpackRanged* ranged;
};

// Decodes the stream of streamSize bytes to at most outputSize bytes, every byte of output
// handed to io.take in order, viewing the stream a window at a time: each view begins where
// the decoder stopped in the one before, and each ends before the next is taken.
//
// Result: status, count and consumed as unpackStream gives them for the whole stream and a
// destination of outputSize bytes, for a sound stream and a damaged one alike (whose
// output up to the fault has then been taken), unless io fails first:
//  - UnpackViewFailed: a view could not be had;
//  - UnpackOutputRefused: io.take refused a piece (the piece's bytes count in `count`);
//  - UnpackHistoryFailed: io.giveBack failed.
// A streamSize of 0 gives UnpackSourceTruncated without a view.
UnpackResult unpackWindowed(const UnpackWindowedIo& io, uint64_t streamSize, size_t outputSize,
                            const UnpackWindowedMemory& memory);

// The same for a stream with a base (unpackBeginAfter): the output begins at position
// `start`, the base's size, and outputSize and the result's count include the base.
// io.take is handed the member's bytes only; io.giveBack is also asked for positions below
// `start`, which are the base's bytes, whatever the output's size. With start 0, the same
// as unpackWindowed.
UnpackResult unpackWindowedAfter(const UnpackWindowedIo& io, uint64_t streamSize, size_t start, size_t outputSize,
                                 const UnpackWindowedMemory& memory);
