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
//
// The percentage follows the work, not the bytes alone: a stream's packing is most of
// its cost, and the check that decodes it back the rest (a larger share at the fast
// level, which packs quicker), so 100 % comes when the last check ends. The speed and
// the time left come from a smoothed rate, shown once a few percent are done: the first
// seconds (threads starting, tables filling) say little of the rest.
class ProgressLine {
public:
    ProgressLine(ProgressMode mode, uint64_t total, size_t slots, PackLevel level = PackLevel::Best);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool shown() const { return enabled_; }
    // The callback and context a stream in `slot` gives the packer.
    PackProgress callback() const;
    void* context(size_t slot);
    // The stream in `slot`, of `size` input bytes, is packed and checked.
    void finished(size_t slot, uint64_t size);

    // What the line says: `percent` done, `bytesPerSecond` and `secondsLeft` when known
    // (negative when not yet), fitted to a terminal of `width` columns (0: no limit):
    // it never reaches the last column, where a terminal may wrap, and drops the speed,
    // then its "mkpatch: " prefix, then the time left, as the width shrinks.
    static std::string text(unsigned percent, double bytesPerSecond, double secondsLeft,
                            size_t width);

    // A rate smoothed over about `timeConstant` seconds of samples, so that a pause or a
    // burst moves the estimate a little, not wholly.
    class Rate {
    public:
        explicit Rate(double timeConstant = 10.0) : timeConstant_(timeConstant) {}
        // `done` units after `seconds`; the first sample only sets the start.
        void sample(double seconds, double done);
        bool known() const { return known_; }
        double perSecond() const { return rate_; }

    private:
        double timeConstant_;
        double lastSeconds_ = 0;
        double lastDone_ = 0;
        double rate_ = 0;
        bool started_ = false;
        bool known_ = false;
    };

private:
    struct Slot {
        ProgressLine* line;
        uint64_t done;      // input bytes packed
        bool finished;      // packed and checked
        uint64_t size;
    };
    static void update(size_t done, size_t total, void* context);
    void report();

    bool enabled_;
    bool terminal_;
    uint64_t total_;
    double checkShare_;
    std::vector<Slot> slots_;
    struct State;
    State* state_;
};
