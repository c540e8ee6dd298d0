// The kestro command: one plain or BGZF file read in splits on threads.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "cli.h"

namespace cli {

std::vector<kestroSplit> planParts(const std::string &name, unsigned threads) {
    struct stat info;
    if (threads < 2 || isStdinName(name) || stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    // Four parts per thread, so that a slow part (long records) leaves the
    // others work; between 64 KiB and 64 MiB each, which bounds what parts
    // held in memory take.
    uint64_t size = (uint64_t)info.st_size;
    uint64_t part = std::min<uint64_t>(std::max<uint64_t>(size / (4 * (uint64_t)threads), 64 << 10), 64 << 20);
    // A file of one part is read whole (planning it would say twice what
    // its start says, such as a missing BGZF end-of-file block).
    if (size < 2 * part) return {};
    size_t count = 0;
    kestroSplit *splits = kestroPlanSplits(name.c_str(), part, &count);
    if (!splits) failure("cannot read " + name + " in parts: out of memory");
    std::vector<kestroSplit> plan(splits, splits + count);
    kestroFreeSplits(splits);
    if (plan.size() < 2 || plan[0].kind == kestroSplitGzip || plan[0].type == kestroTypeUnknown) return {};
    return plan;
}

void readParts(const std::string &name, const std::vector<kestroSplit> &splits, unsigned threads,
               const std::function<void(size_t, kestroFile *)> &read, const std::function<void(size_t)> &emit) {
    struct Part {
        bool done = false;
        bool readOn = false;
        std::exception_ptr failure;
    };
    std::vector<Part> parts(splits.size());
    std::mutex lock;
    std::condition_variable changed;
    size_t nextPart = 0, head = 0;      // the next part to read, the next to emit
    size_t lastPart = splits.size() - 1;  // parts after one that read on are not wanted
    bool stopping = false;
    const size_t window = threads + 1;  // parts read ahead of the one emitted
    auto work = [&] {
        kestroSetErrorHandler(throwLibraryFailures, nullptr);
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return stopping || nextPart > lastPart || nextPart < head + window; });
                if (stopping || nextPart > lastPart) return;
                index = nextPart++;
            }
            bool readOn = false;
            std::exception_ptr failed;
            kestroFile *file = nullptr;
            try {
                file = kestroOpenSplit(name.c_str(), &splits[index], kestroSplitReadOnWhenUnsure);
                if (!file) failure("cannot open " + name + ": " + strerror(errno));
                kestroSetReadBuffer(file, KESTRO_LARGE_READ_BUFFER);
                kestroSetRules(file, readRules);
                read(index, file);
                readOn = kestroSplitReadOn(file);
            } catch (...) {
                failed = std::current_exception();
            }
            kestroClose(file);  // a read handle's close reports nothing
            std::lock_guard<std::mutex> hold(lock);
            parts[index].done = true;
            parts[index].readOn = readOn;
            parts[index].failure = failed;
            // A part that read on to the end holds every record after it.
            if (readOn && index < lastPart) lastPart = index;
            changed.notify_all();
        }
    };
    std::vector<std::thread> workers;
    auto stop = [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
            changed.notify_all();
        }
        for (std::thread &worker : workers) worker.join();
    };
    try {
        for (unsigned t = 0; t < threads && t < splits.size(); t++) workers.emplace_back(work);
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> hold(lock);
                if (head > lastPart) break;
                index = head;
                changed.wait(hold, [&] { return parts[index].done; });
            }
            // The records a failed part read before its failure go out first.
            emit(index);
            if (parts[index].failure) std::rethrow_exception(parts[index].failure);
            std::lock_guard<std::mutex> hold(lock);
            head++;
            changed.notify_all();
        }
    } catch (...) {
        stop();
        throw;
    }
    stop();
}

}  // namespace cli
