// The kestro command: the progress line on standard error.

#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// Sets both how often the line is redrawn and how often the reading loops are asked for new
// figures.
const auto redrawEvery = std::chrono::milliseconds(250);
const auto firstDrawAfter = std::chrono::seconds(1);  // short jobs show nothing

// Made once and never destroyed: exit() must not meet a joinable thread.
struct ProgressState {
    // The counters are atomics, written by the reading threads and read by the timer without the
    // lock.
    std::vector<ProgressSlot> slots;
    uint64_t totalSize = 0;  // 0 when an input's size is unknown
    std::thread timer;
    std::mutex lock;
    std::condition_variable wake;
    // Guarded by lock; the timer sleeps on wake until it is set.
    bool stopping = false;
    bool drawn = false;
};

// Null while the line is off. It is set before any reading starts and cleared after it ends, so
// the reading threads may use it without a lock.
ProgressState *state = nullptr;
ProgressSlot unusedSlot;  // stands for every slot when the line is off

// 1234567 bytes as "1.2 MB".
std::string showBytes(double bytes) {
    static const char *const units[] = {"B", "kB", "MB", "GB", "TB"};
    int unit = 0;
    // Stops at the last unit, so a very large amount is shown as thousands of TB.
    while (bytes >= 1000 && unit < 4) {
        bytes /= 1000;
        unit++;
    }
    char text[32];
    snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
    return text;
}

void draw(ProgressState *s, Clock::time_point start) {
    uint64_t bytes = 0, records = 0;
    for (ProgressSlot &slot : s->slots) {
        bytes += slot.bytes.load(std::memory_order_relaxed);
        records += slot.records.load(std::memory_order_relaxed);
    }
    // At least one second, because run does not draw earlier; the division for the rate below
    // cannot meet zero.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::string line = "\rkestro: " + showBytes((double)bytes);
    // Both figures count compressed bytes, so 500 MB read of a 2 GB file shows as 25%. With an
    // unknown total, this part is left out.
    if (s->totalSize > 0) {
        char percent[16];
        snprintf(percent, sizeof percent, " (%.0f%%)", 100.0 * (double)bytes / (double)s->totalSize);
        line += " of " + showBytes((double)s->totalSize) + percent;
    }
    line += ", " + std::to_string(records) + " records, " + showBytes((double)bytes / seconds) + "/s\033[K";
    fputs(line.c_str(), stderr);
    s->drawn = true;
}

void run(ProgressState *s) {
    Clock::time_point start = Clock::now();
    std::unique_lock<std::mutex> hold(s->lock);
    // Returns false on each timeout and true once stopping is set, which ends the loop without
    // waiting out the interval.
    while (!s->wake.wait_for(hold, redrawEvery, [s] { return s->stopping; })) {
        // The loops publish at their next record; the line shows what they
        // published at the last tick.
        if (Clock::now() - start >= firstDrawAfter) draw(s, start);
        for (ProgressSlot &slot : s->slots) slot.due.store(true, std::memory_order_relaxed);
    }
}

}  // namespace

void progressStart(bool quiet, const std::vector<uint64_t> &sizes, bool toStdout) {
    // The line is also left out when records go to a terminal, where the two would mix.
    if (quiet || state || !isatty(STDERR_FILENO) || (toStdout && isatty(STDOUT_FILENO))) return;
    ProgressState *s = new ProgressState();
    s->slots = std::vector<ProgressSlot>(sizes.size());
    for (uint64_t size : sizes) {
        if (size == 0) {
            // One unknown size, as for a pipe, makes the total meaningless, so what was added
            // before is dropped.
            s->totalSize = 0;
            break;
        }
        s->totalSize += size;
    }
    // The timer reads slots and totalSize at once, so both are complete before it starts.
    s->timer = std::thread(run, s);
    state = s;
}

ProgressSlot *progressSlot(size_t i) { return state ? &state->slots[i] : &unusedSlot; }

void progressPublish(ProgressSlot *slot, const kestroFile *file, uint64_t records) {
    // Cleared before the figures are stored, so that a request arriving meanwhile is kept for the
    // next record.
    slot->due.store(false, std::memory_order_relaxed);
    slot->bytes.store(kestroCompressedBytesRead(file), std::memory_order_relaxed);
    slot->records.store(records, std::memory_order_relaxed);
}

// Does nothing when the line is off. main calls it before printing a failure, so the message
// starts on a clean line.
void progressStop() {
    ProgressState *s = state;
    if (!s) return;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        // Set under the lock: otherwise the timer could test the flag, miss the wake-up and sleep
        // a full interval.
        s->stopping = true;
    }
    s->wake.notify_one();
    s->timer.join();
    // After the join the timer cannot draw again, so the erased line stays erased.
    if (s->drawn) fputs("\r\033[K", stderr);
    state = nullptr;
    delete s;
}

}  // namespace cli
