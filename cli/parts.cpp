// The kestro command: one plain or BGZF file read in splits on the
// library's worker pool.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "cli.h"

namespace cli {

namespace {

std::vector<kestroSplit> plan(const std::string &name, uint64_t size, unsigned threads) {
    // Four parts per thread, so that a slow part (long records) leaves the
    // others work; between 64 KiB and 64 MiB each, which bounds what parts
    // held in memory take.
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

}  // namespace

std::vector<kestroSplit> planParts(const std::string &name, unsigned *threads, bool partsHoldRecords) {
    struct stat info;
    if (*threads < 2 || isStdinName(name) || stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    std::vector<kestroSplit> parts = plan(name, (uint64_t)info.st_size, *threads);
    // A BGZF file read whole inflates its blocks on every pool thread; read
    // in parts, each part inflates its own, so as many parts at once as the
    // pool has threads, unless what the parts hold grows with their number.
    int pool = kestroWorkerThreads();
    if (parts.empty() || parts[0].kind != kestroSplitBgzf || partsHoldRecords || pool <= (int)*threads) return parts;
    *threads = (unsigned)pool;
    return plan(name, (uint64_t)info.st_size, *threads);
}

namespace {

struct PartCalls {
    const std::function<void(size_t, kestroFile *)> *read;
    std::string name;
};

// A part is read whole in one call; what it makes stays with the caller.
int readWholePart(void *context, size_t index, kestroFile *file, void **) {
    const PartCalls *calls = static_cast<const PartCalls *>(context);
    (*calls->read)(index, file);
    return 0;
}

}  // namespace

void readParts(const std::string &name, const std::vector<kestroSplit> &splits, unsigned threads,
               const std::function<void(size_t, kestroFile *)> &read, const std::function<void(size_t)> &emit) {
    PartCalls calls{&read, name};
    kestroPartReading reading = {};
    reading.read = readWholePart;
    reading.context = &calls;
    reading.partsAtOnce = threads;
    reading.flags = kestroSplitReadOnWhenUnsure;
    reading.rules = readRules;
    reading.readBuffer = KESTRO_LARGE_READ_BUFFER;
    struct Closer {
        kestroPartReader *reader;
        ~Closer() { kestroClosePartReader(reader); }
    } parts{kestroOpenPartReader(name.c_str(), nullptr, nullptr, splits.data(), splits.size(), &reading)};
    if (!parts.reader) failure("cannot read " + name + " in parts: " + strerror(errno));
    size_t index;
    for (int got; (got = kestroNextPart(parts.reader, &index, nullptr)) != kestroPartEnd;) {
        // The records a failed part read before its failure go out first.
        emit(index);
        if (got == kestroPartFailed) failure("cannot open " + name + ": " + strerror(kestroPartFailure(parts.reader)));
    }
}

namespace {

struct JobCalls {
    const std::function<void(size_t)> *job;
};

int runJob(void *context, size_t index, kestroFile *, void **) {
    (*static_cast<const JobCalls *>(context)->job)(index);
    return 0;
}

}  // namespace

void runInOrder(size_t count, unsigned threads, const std::function<void(size_t)> &job,
                const std::function<void(size_t)> &done, const std::function<void()> &stopping) {
    if (count == 0) return;
    JobCalls calls{&job};
    kestroPartReading reading = {};
    reading.read = runJob;
    reading.context = &calls;
    reading.partsAtOnce = threads;
    reading.partsAhead = count;  // a job done holds nothing the order needs to bound
    struct Closer {
        kestroPartReader *reader;
        const std::function<void()> &stopping;
        bool finished = false;
        ~Closer() {
            if (!finished) stopping();
            kestroClosePartReader(reader);
        }
    } jobs{kestroOpenJobReader(count, &reading), stopping};
    if (!jobs.reader) failure(std::string("cannot start the jobs: ") + strerror(errno));
    size_t index;
    for (int got; (got = kestroNextPart(jobs.reader, &index, nullptr)) != kestroPartEnd;) {
        if (got == kestroPartFailed) failure(std::string("a job failed: ") + strerror(kestroPartFailure(jobs.reader)));
        done(index);
    }
    jobs.finished = true;
}

}  // namespace cli
