#include "packing/progress_line.h"

#include <math.h>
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
// The estimate waits for this share of the work, and for this long, before it speaks.
const double kEstimateAfterShare = 0.03;
const double kEstimateAfterSeconds = 2.0;
// What share of a stream's cost its check takes: an estimate from the speeds, decoding
// being tens of times faster than packing at the best level and several at the fast one.
const double kCheckShareBest = 0.02;
const double kCheckShareFast = 0.10;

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

void ProgressLine::Rate::sample(double seconds, double done)
{
    if (!started_) {
        started_ = true;
        lastSeconds_ = seconds;
        lastDone_ = done;
        return;
    }
    const double elapsed = seconds - lastSeconds_;
    if (elapsed <= 0) return;
    const double current = (done - lastDone_) / elapsed;
    // Each sample weighs by the time it covers: a long one counts for more.
    const double weight = known_ ? 1.0 - exp(-elapsed / timeConstant_) : 1.0;
    rate_ += weight * (current - rate_);
    known_ = true;
    lastSeconds_ = seconds;
    lastDone_ = done;
}

struct ProgressLine::State {
#if MKPATCH_HAVE_THREADS
    std::mutex mutex;
#endif
    Clock::time_point start = Clock::now();
    Clock::time_point lastShown;
    bool anyShown = false;
    size_t lastLength = 0;
    Rate rate;
    bool estimating = false;
};

ProgressLine::ProgressLine(ProgressMode mode, uint64_t total, size_t slots, PackLevel level)
    : enabled_(false), terminal_(stderrIsTerminal()), total_(total),
      checkShare_(level == PackLevel::Fast ? kCheckShareFast : kCheckShareBest), state_(new State)
{
    if (mode == ProgressMode::Always) enabled_ = true;
    if (mode == ProgressMode::Auto) enabled_ = terminal_ && total >= kAutoProgressThreshold;
    slots_.assign(slots, Slot{this, 0, false, 0});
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

void ProgressLine::finished(size_t slot, uint64_t size)
{
    if (!enabled_) return;
#if MKPATCH_HAVE_THREADS
    std::lock_guard<std::mutex> lock(state_->mutex);
#endif
    slots_[slot].finished = true;
    slots_[slot].size = size;
    report();
}

std::string ProgressLine::text(unsigned percent, double bytesPerSecond, double secondsLeft,
                               size_t width)
{
    char number[16];
    snprintf(number, sizeof number, "%3u%%", std::min(percent, 100u));
    std::string speed, left;
    if (bytesPerSecond >= 0) {
        char text[32];
        snprintf(text, sizeof text, "  %.1f MB/s", bytesPerSecond / 1e6);
        speed = text;
    }
    if (secondsLeft >= 0) left = "  " + duration(secondsLeft) + " left";
    // From the fullest form down; the first that fits is shown.
    const std::string forms[] = {
        "mkpatch: packing " + std::string(number) + speed + left,
        "mkpatch: packing " + std::string(number) + left,
        "packing " + std::string(number) + left,
        std::string(number) + left,
        number,
    };
    for (const std::string& form : forms) {
        if (width == 0 || form.size() < width) return form;
    }
    return std::string();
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
    const double seconds = std::chrono::duration<double>(now - state_->start).count();
    // Work in input bytes: packing a byte is worth 1 - checkShare, its check the rest.
    double done = 0;
    bool allFinished = true;
    for (const Slot& s : slots_) {
        if (s.finished) {
            done += static_cast<double>(s.size);
        } else {
            done += static_cast<double>(s.done) * (1.0 - checkShare_);
            allFinished = false;
        }
    }
    const double total = static_cast<double>(total_);
    const bool finished = allFinished || done >= total;
    if (state_->anyShown && !finished &&
        sinceLast < (terminal_ ? kTerminalInterval : kLogInterval)) {
        return;
    }
    state_->rate.sample(seconds, done);
    if (!state_->estimating && total > 0 && done >= kEstimateAfterShare * total &&
        seconds >= kEstimateAfterSeconds) {
        state_->estimating = true;
    }
    const unsigned percent = total > 0 ? static_cast<unsigned>(std::min(99.0, floor(done * 100 / total)))
                                       : 100;
    double speed = -1, left = -1;
    if (state_->estimating && state_->rate.known() && state_->rate.perSecond() > 0) {
        speed = state_->rate.perSecond();
        left = std::max(0.0, total - done) / speed;
    }
    const size_t columns = terminal_ ? stderrColumns() : 0;
    const std::string line = text(finished ? 100 : percent, speed, left, columns);
    if (terminal_) {
        // Blanks over what a longer line left, but never into the last column.
        const size_t pad = columns ? std::min(state_->lastLength, columns - 1) : state_->lastLength;
        fprintf(stderr, "\r%-*s", static_cast<int>(pad), line.c_str());
    } else {
        fprintf(stderr, "%s\n", line.c_str());
    }
    fflush(stderr);
    state_->lastLength = std::max(state_->lastLength, line.size());
    state_->lastShown = now;
    state_->anyShown = true;
}
