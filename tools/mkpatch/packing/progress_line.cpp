#include "packing/progress_line.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>

#include "io/platform.h"
#include "packing/threads.h"

namespace {

using Clock = std::chrono::steady_clock;

// Work shorter than this finishes before a progress line would help.
const uint64_t kAutoProgressThreshold = 1u << 20;
// How often the line is written where stderr is not a terminal (a log keeps every line).
const double kLogInterval = 2.0;
const double kTerminalInterval = 0.2;

std::string duration(double seconds)
{
    const uint64_t s = static_cast<uint64_t>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                 static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    } else {
        snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                 static_cast<unsigned long long>(s % 60));
    }
    return text;
}

}  // namespace

struct ProgressLine::State {
#if MKPATCH_HAVE_THREADS
    std::mutex mutex;
#endif
    Clock::time_point start = Clock::now();
    Clock::time_point lastShown;
    bool anyShown = false;
    size_t lastLength = 0;
};

ProgressLine::ProgressLine(ProgressMode mode, uint64_t total, size_t slots)
    : enabled_(false), terminal_(stderrIsTerminal()), total_(total), state_(new State)
{
    if (mode == ProgressMode::Always) enabled_ = true;
    if (mode == ProgressMode::Auto) enabled_ = terminal_ && total >= kAutoProgressThreshold;
    slots_.assign(slots, Slot{this, 0});
}

ProgressLine::~ProgressLine()
{
    if (enabled_ && state_->anyShown && terminal_) {
        fprintf(stderr, "\r%*s\r", static_cast<int>(state_->lastLength), "");
        fflush(stderr);
    }
    delete state_;
}

PackProgress ProgressLine::callback() const { return enabled_ ? &ProgressLine::update : nullptr; }

void* ProgressLine::context(size_t slot) { return &slots_[slot]; }

std::string ProgressLine::text(uint64_t done, uint64_t total, double seconds)
{
    const unsigned percent = total != 0 ? static_cast<unsigned>(done * 100 / total) : 100;
    char line[96];
    int length = snprintf(line, sizeof line, "mkpatch: packing %3u%%", percent);
    if (seconds > 0.5 && done > 0) {
        const double speed = static_cast<double>(done) / seconds;
        length += snprintf(line + length, sizeof line - static_cast<size_t>(length),
                           "  %.1f MB/s  %s left", speed / 1e6,
                           duration(static_cast<double>(total - done) / speed).c_str());
    }
    return line;
}

void ProgressLine::update(size_t done, size_t, void* context)
{
    Slot* slot = static_cast<Slot*>(context);
    ProgressLine* line = slot->line;
#if MKPATCH_HAVE_THREADS
    std::lock_guard<std::mutex> lock(line->state_->mutex);
#endif
    slot->done = done;
    line->report();
}

void ProgressLine::report()
{
    const Clock::time_point now = Clock::now();
    const double sinceLast = std::chrono::duration<double>(now - state_->lastShown).count();
    uint64_t done = 0;
    for (const Slot& s : slots_) done += s.done;
    const bool finished = done >= total_;
    if (state_->anyShown && !finished &&
        sinceLast < (terminal_ ? kTerminalInterval : kLogInterval)) {
        return;
    }
    const std::string line =
        text(done, total_, std::chrono::duration<double>(now - state_->start).count());
    if (terminal_) {
        fprintf(stderr, "\r%-*s", static_cast<int>(state_->lastLength), line.c_str());
    } else {
        fprintf(stderr, "%s\n", line.c_str());
    }
    fflush(stderr);
    state_->lastLength = std::max(state_->lastLength, line.size());
    state_->lastShown = now;
    state_->anyShown = true;
}
