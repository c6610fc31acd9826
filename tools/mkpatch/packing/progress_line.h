// The progress line of a packing command.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "pack.h"
#include "packing/pack_settings.h"

// "mkpatch: packing  42%  3.1 MB/s  0:52 left", rewritten in place on a terminal and
// written as a new line now and then elsewhere. Shared by the threads of one command:
// each stream reports through its own slot.
class ProgressLine {
public:
    ProgressLine(ProgressMode mode, uint64_t total, size_t slots);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool shown() const { return enabled_; }
    // The callback and context a stream in `slot` gives the packer.
    PackProgress callback() const;
    void* context(size_t slot);

    // What the line says for `done` of `total` bytes after `seconds`: exposed for tests.
    static std::string text(uint64_t done, uint64_t total, double seconds);

private:
    struct Slot {
        ProgressLine* line;
        uint64_t done;
    };
    static void update(size_t done, size_t total, void* context);
    void report();

    bool enabled_;
    bool terminal_;
    uint64_t total_;
    std::vector<Slot> slots_;
    struct State;
    State* state_;
};
