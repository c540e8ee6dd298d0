// The part reader (kestroOpenPartReader): a plan's parts read on the pool,
// handed out in order as a sequential read gives the records, for pool
// sizes from none up and parts at once from one up; the window and the
// items waiting bounded; a part that read on to the end cutting the later
// ones; a failing part delivered after the records before it; a consumer
// that stops early; many readers on a small pool at once; the caller's jobs
// in place of splits.

#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"

namespace {

struct PoolSizeScope {
    int size = kestroWorkerThreads();
    ~PoolSizeScope() { kestroSetWorkerThreads(size); }
};


// Records of random bases and qualities, so that BGZF holds them in many
// blocks.
std::string fastqText(int count) {
    std::mt19937 random(7);
    std::string text;
    for (int i = 0; i < count; i++) {
        std::string sequence(20 + i % 37, 'A'), quality(sequence.size(), 'I');
        for (size_t j = 0; j < sequence.size(); j++) {
            sequence[j] = "ACGT"[random() % 4];
            quality[j] = (char)('!' + random() % 41);
        }
        text += "@r" + std::to_string(i) + " c\n" + sequence + "\n+\n" + quality + "\n";
    }
    return text;
}

std::vector<kestroSplit> planOf(const std::string &path, uint64_t target) {
    size_t count = 0;
    kestroSplit *splits = kestroPlanSplits(path.c_str(), target, &count);
    if (!splits) throw std::runtime_error("no plan");
    std::vector<kestroSplit> plan(splits, splits + count);
    kestroFreeSplits(splits);
    return plan;
}

// What the read function sees and does, and the bounds it checks: an item
// is up to `perCall` records of one part; the part `failAt` fails after
// its first item (by errno, or by a C++ exception).
struct Reading {
    size_t perCall = 3;
    size_t failAt = SIZE_MAX;
    bool failByException = false;
    unsigned partsAtOnce = 0, itemsWaiting = 0;

    std::mutex lock;
    std::atomic<size_t> head{0};        // the part the consumer takes items from
    std::vector<int> made, taken;       // items per part
    std::vector<int> calls;             // calls per part
    std::vector<kestroRecord *> held;   // each part's record, passed back to kestroRead
    int inside = 0, mostInside = 0;     // parts in the read function at once
    // Part read minus the consumer's part, at most: the window allows parts
    // at once past the part taken, and the consumer learns a part is done
    // (and counts on) just after the reader does, one more.
    size_t farthestAhead = 0;
    int mostWaiting = 0;                // items of a part made and not taken, at most
    std::atomic<int> live{0};           // items made and neither taken nor freed
    std::atomic<bool> twoAtOnce{false}; // one part's read function on two threads

    explicit Reading(size_t parts) : made(parts), taken(parts), calls(parts), held(parts) {}

    static int read(void *context, size_t part, kestroFile *file, void **item) {
        auto *self = static_cast<Reading *>(context);
        {
            std::lock_guard<std::mutex> hold(self->lock);
            if (self->calls[part] < 0) self->twoAtOnce = true;
            self->calls[part] = -(self->calls[part] + 1);  // negative while inside
            self->inside++;
            self->mostInside = std::max(self->mostInside, self->inside);
            self->farthestAhead = std::max(self->farthestAhead, part - std::min(part, self->head.load()));
            self->mostWaiting = std::max(self->mostWaiting, self->made[part] - self->taken[part]);
        }
        auto leave = [&] {
            std::lock_guard<std::mutex> hold(self->lock);
            self->calls[part] = -self->calls[part];
            self->inside--;
        };
        std::vector<Rec> *records = new std::vector<Rec>();
        try {
            if (part == self->failAt && self->made[part] > 0) {
                delete records;
                leave();
                if (self->failByException) throw std::runtime_error("part " + std::to_string(part));
                errno = EIO;
                return -1;
            }
            kestroRecord *&r = self->held[part];  // the handle frees it when closed
            while (records->size() < self->perCall && (r = kestroRead(file, r)) != NULL) records->push_back(toRec(r));
        } catch (ThrownFailure &) {
            delete records;
            leave();
            throw;
        }
        bool more = records->size() == self->perCall;
        if (records->empty()) {
            delete records;
        } else {
            *item = records;
            self->live++;
            std::lock_guard<std::mutex> hold(self->lock);
            self->made[part]++;
        }
        leave();
        return more ? 1 : 0;
    }
    static void freeItem(void *context, size_t, void *item) {
        static_cast<Reading *>(context)->live--;
        delete static_cast<std::vector<Rec> *>(item);
    }
    kestroPartReading how(int flags = kestroSplitReadOnWhenUnsure) {
        kestroPartReading r = {};
        r.read = read;
        r.freeItem = freeItem;
        r.context = this;
        r.partsAtOnce = partsAtOnce;
        r.itemsWaiting = itemsWaiting;
        r.flags = flags;
        r.readBuffer = KESTRO_LARGE_READ_BUFFER;
        return r;
    }
};

// What a consumer got: the records in order, the parts done in order, and
// how it ended.
struct Taken {
    std::vector<Rec> records;
    std::vector<size_t> done;
    int last = kestroPartEnd;
    size_t failedPart = SIZE_MAX;
    bool partsInOrder = true;
};

Taken takeAll(kestroPartReader *reader, Reading &reading, size_t stopAfterItems = SIZE_MAX, int pauseMicroseconds = 0) {
    Taken t;
    size_t part, items = 0, previous = 0;
    void *item;
    for (int got; (got = kestroNextPart(reader, &part, &item)) != kestroPartEnd;) {
        if (part < previous) t.partsInOrder = false;
        previous = part;
        if (got == kestroPartItem) {
            auto *records = static_cast<std::vector<Rec> *>(item);
            t.records.insert(t.records.end(), records->begin(), records->end());
            {
                std::lock_guard<std::mutex> hold(reading.lock);
                reading.taken[part]++;
            }
            reading.live--;
            delete records;
            if (++items == stopAfterItems) return t;
            if (pauseMicroseconds) usleep(pauseMicroseconds);
        } else if (got == kestroPartDone) {
            t.done.push_back(part);
            reading.head = part + 1;
        } else {
            t.last = got;
            t.failedPart = part;
            EXPECT_EQ(kestroNextPart(reader, &part, &item), kestroPartEnd) << "something after a failure";
            return t;
        }
    }
    return t;
}

class PartReader : public ::testing::Test {
protected:
    void SetUp() override {
        text = fastqText(3000);
        plain = tempPath(".fq");
        writeFile(plain, text);
        bgzf = tempPath(".fq.gz");
        writeFile(bgzf, bgzfBytes(text, 4096));
        expected = readAllPath(plain);
    }
    void TearDown() override {
        unlink(plain.c_str());
        unlink(bgzf.c_str());
    }
    std::string text, plain, bgzf;
    std::vector<Rec> expected;
    PoolSizeScope poolSize;
};

// Every pool size and parts at once: the records of a sequential read, the
// parts done in plan order, the window and the items waiting in bounds.
TEST_F(PartReader, GivesTheRecordsInOrderWithinItsBounds) {
    for (const std::string *path : {&plain, &bgzf}) {
        std::vector<kestroSplit> plan = planOf(*path, 8192);
        ASSERT_GE(plan.size(), 8u);
        for (int pool : {0, 1, 2, 8}) {
            kestroSetWorkerThreads(pool);
            for (unsigned atOnce : {1u, 2u, 4u, 0u})
                for (unsigned waiting : {1u, 2u}) {
                    SCOPED_TRACE(*path + " pool " + std::to_string(pool) + " parts at once " +
                                 std::to_string(atOnce) + " waiting " + std::to_string(waiting));
                    Reading reading(plan.size());
                    reading.partsAtOnce = atOnce;
                    reading.itemsWaiting = waiting;
                    kestroPartReading how = reading.how();
                    kestroPartReader *reader =
                        kestroOpenPartReader(path->c_str(), nullptr, nullptr, plan.data(), plan.size(), &how);
                    ASSERT_NE(reader, nullptr);
                    Taken t = takeAll(reader, reading);
                    kestroClosePartReader(reader);
                    EXPECT_EQ(t.last, kestroPartEnd);
                    EXPECT_TRUE(t.partsInOrder);
                    EXPECT_TRUE(t.records == expected) << t.records.size() << " records of " << expected.size();
                    std::vector<size_t> all(plan.size());
                    for (size_t i = 0; i < all.size(); i++) all[i] = i;
                    EXPECT_EQ(t.done, all);
                    unsigned bound = atOnce ? atOnce : (unsigned)std::max(pool, 1);
                    EXPECT_LE(reading.mostInside, (int)bound);
                    EXPECT_LE(reading.farthestAhead, (size_t)bound + 1);
                    EXPECT_LE(reading.mostWaiting, (int)waiting);
                    EXPECT_FALSE(reading.twoAtOnce);
                    EXPECT_EQ(reading.live, 0);
                }
        }
    }
}

// Parts read whole in one call each, and a consumer slower than the pool:
// the parts done wait for it, no more of them than the window holds.
TEST_F(PartReader, ASlowConsumerHoldsTheReadingBack) {
    std::vector<kestroSplit> plan = planOf(plain, 8192);
    kestroSetWorkerThreads(8);
    Reading reading(plan.size());
    reading.perCall = SIZE_MAX;
    reading.partsAtOnce = 2;
    kestroPartReading how = reading.how();
    kestroPartReader *reader = kestroOpenPartReader(plain.c_str(), nullptr, nullptr, plan.data(), plan.size(), &how);
    Taken t = takeAll(reader, reading, SIZE_MAX, 3000);
    kestroClosePartReader(reader);
    EXPECT_TRUE(t.records == expected);
    EXPECT_LE(reading.farthestAhead, 3u);
    EXPECT_LE(reading.mostInside, 2);
}

// Multi-line FASTQ whose quality lines look like a record: the part before
// that point cannot confirm its end and reads on; the later parts are
// dropped, and the records are still the file's, once each.
TEST_F(PartReader, APartThatReadOnCutsTheLaterParts) {
    std::string fooling = "@m1\nACGT\nACGT\nACGT\nACGT\nACGT\n+\n@III\nIIII\n+III\nIIII\nIIII\n";
    std::string path = tempPath(".fq");
    writeFile(path, fastqText(40) + fooling + fastqText(200));
    std::vector<Rec> whole = readAllPath(path);
    std::vector<kestroSplit> plan = planOf(path, 13);
    ASSERT_GE(plan.size(), 20u);
    for (int pool : {0, 2, 8}) {
        kestroSetWorkerThreads(pool);
        Reading reading(plan.size());
        reading.partsAtOnce = 4;
        kestroPartReading how = reading.how();
        kestroPartReader *reader = kestroOpenPartReader(path.c_str(), nullptr, nullptr, plan.data(), plan.size(), &how);
        ASSERT_NE(reader, nullptr);
        Taken t = takeAll(reader, reading);
        kestroClosePartReader(reader);
        EXPECT_EQ(t.last, kestroPartEnd);
        EXPECT_TRUE(t.records == whole) << pool << ": " << t.records.size() << " records of " << whole.size();
        EXPECT_LT(t.done.size(), plan.size()) << "no part read on";
        EXPECT_EQ(reading.live, 0);
    }
    unlink(path.c_str());
}

// A part that fails after its first item: every record before it, then its
// first item, then the failure in its turn, whichever way it failed.
TEST_F(PartReader, AFailingPartComesAfterTheRecordsBeforeIt) {
    std::vector<kestroSplit> plan = planOf(plain, 8192);
    ASSERT_GE(plan.size(), 8u);
    size_t failAt = 5;
    // The records of the parts before, and the first three of the failing one.
    std::vector<Rec> before;
    for (size_t i = 0; i <= failAt; i++) {
        kestroFile *sf = kestroOpenSplit(plain.c_str(), &plan[i], 0);
        std::vector<Rec> records = readAllFrom(sf);
        before.insert(before.end(), records.begin(), records.begin() + (i < failAt ? records.size() : 3));
    }
    for (int pool : {0, 1, 8})
        for (bool byException : {false, true}) {
            SCOPED_TRACE("pool " + std::to_string(pool) + (byException ? " exception" : " errno"));
            kestroSetWorkerThreads(pool);
            Reading reading(plan.size());
            reading.failAt = failAt;
            reading.failByException = byException;
            reading.partsAtOnce = 4;
            kestroPartReading how = reading.how();
            kestroPartReader *reader =
                kestroOpenPartReader(plain.c_str(), nullptr, nullptr, plan.data(), plan.size(), &how);
            Taken t = takeAll(reader, reading);
            EXPECT_EQ(t.last, kestroPartFailed);
            EXPECT_EQ(t.failedPart, failAt);
            EXPECT_TRUE(t.records == before) << t.records.size() << " records of " << before.size();
            if (byException) {
                try {
                    kestroPartFailure(reader);
                    ADD_FAILURE() << "no exception";
                } catch (const std::runtime_error &e) {
                    EXPECT_STREQ(e.what(), "part 5");
                }
            } else {
                EXPECT_EQ(kestroPartFailure(reader), EIO);
            }
            kestroClosePartReader(reader);
            EXPECT_EQ(reading.live, 0);
        }
}

// Damage in a BGZF block read by a part on a pool thread fails through the
// opener's handler, raised on the consumer's thread in the part's turn; so
// does a part that cannot be opened.
TEST_F(PartReader, TheLibrarysFailuresReachTheConsumerThroughItsHandler) {
    std::string bytes = readFile(bgzf);
    std::vector<kestroSplit> plan = planOf(bgzf, 8192);
    ASSERT_GE(plan.size(), 8u);
    size_t damaged = plan.size() - 2;
    std::string path = tempPath(".fq.gz");
    bytes[plan[damaged].sourceOffset + 30] ^= 0x55;  // inside the block's deflate data
    writeFile(path, bytes);
    ScopedThrowingHandler handler;
    for (int pool : {0, 2}) {
        kestroSetWorkerThreads(pool);
        Reading reading(plan.size());
        reading.partsAtOnce = 3;
        kestroPartReading how = reading.how();
        kestroPartReader *reader = kestroOpenPartReader(path.c_str(), nullptr, nullptr, plan.data(), plan.size(), &how);
        Taken t = takeAll(reader, reading);
        EXPECT_EQ(t.last, kestroPartFailed);
        // The part holding the block, or one whose end check reads into it.
        EXPECT_LE(t.failedPart, damaged);
        EXPECT_GE(t.failedPart + 4, damaged);
        EXPECT_GT(t.records.size(), 0u);
        EXPECT_TRUE(std::equal(t.records.begin(), t.records.end(), expected.begin()));
        try {
            kestroPartFailure(reader);
            ADD_FAILURE() << "no failure raised";
        } catch (const ThrownFailure &f) {
            EXPECT_EQ(f.kind, kestroErrorData) << f.what();
        }
        kestroClosePartReader(reader);
    }
    unlink(path.c_str());
    // The file gone: the first part fails to open, through the handler.
    kestroSetWorkerThreads(2);
    Reading reading(plan.size());
    kestroPartReading how = reading.how();
    kestroPartReader *reader = kestroOpenPartReader(path.c_str(), nullptr, nullptr, plan.data(), plan.size(), &how);
    Taken t = takeAll(reader, reading);
    EXPECT_EQ(t.last, kestroPartFailed);
    EXPECT_EQ(t.failedPart, 0u);
    EXPECT_TRUE(t.records.empty());
    try {
        kestroPartFailure(reader);
        ADD_FAILURE() << "no failure raised";
    } catch (const ThrownFailure &f) {
        EXPECT_NE(std::string(f.what()).find("does not exist"), std::string::npos) << f.what();
    }
    kestroClosePartReader(reader);
}

// A consumer that stops after a few items, or at once: the close waits for
// the parts being read and frees every item not taken.
TEST_F(PartReader, AConsumerThatStopsEarlyLeavesNothingBehind) {
    std::vector<kestroSplit> plan = planOf(bgzf, 8192);
    for (int pool : {0, 1, 8})
        for (size_t stopAfter : {(size_t)0, (size_t)1, (size_t)40}) {
            kestroSetWorkerThreads(pool);
            Reading reading(plan.size());
            reading.partsAtOnce = 4;
            reading.itemsWaiting = 2;
            kestroPartReading how = reading.how();
            kestroPartReader *reader =
                kestroOpenPartReader(bgzf.c_str(), nullptr, nullptr, plan.data(), plan.size(), &how);
            if (stopAfter) {
                Taken t = takeAll(reader, reading, stopAfter);
                EXPECT_TRUE(std::equal(t.records.begin(), t.records.end(), expected.begin()));
            }
            kestroClosePartReader(reader);
            EXPECT_EQ(reading.live, 0) << pool << " " << stopAfter;
            EXPECT_FALSE(reading.twoAtOnce);
        }
}

// The pool's size changed while a reader reads: parts queued when it drops
// to none are read by the consumer, and the records stay the file's.
TEST_F(PartReader, ThePoolResizedMidwayLeavesNoPartBehind) {
    std::vector<kestroSplit> plan = planOf(bgzf, 8192);
    for (int later : {0, 1, 8}) {
        kestroSetWorkerThreads(8);
        Reading reading(plan.size());
        reading.partsAtOnce = 4;
        reading.itemsWaiting = 2;
        kestroPartReading how = reading.how();
        kestroPartReader *reader = kestroOpenPartReader(bgzf.c_str(), nullptr, nullptr, plan.data(), plan.size(), &how);
        Taken first = takeAll(reader, reading, 50);
        kestroSetWorkerThreads(later);
        Taken rest = takeAll(reader, reading);
        kestroClosePartReader(reader);
        first.records.insert(first.records.end(), rest.records.begin(), rest.records.end());
        EXPECT_TRUE(first.records == expected) << "pool of 8, then " << later;
        EXPECT_EQ(reading.live, 0);
    }
}

// The parts are read by the pool's threads and the consumer's: the reader
// starts none of its own, and the pool stays within its size.
TEST_F(PartReader, StartsNoThreadsOfItsOwn) {
    ASSERT_EQ(endPoolThreads(), 0);
    kestroSetWorkerThreads(2);
    auto threadsNow = [] {
        int count = 0;
        if (DIR *tasks = opendir("/proc/self/task")) {
            while (struct dirent *entry = readdir(tasks)) count += entry->d_name[0] != '.';
            closedir(tasks);
        }
        return count;
    };
    // Threads there already besides the pool's (this one, a sanitizer's),
    // once the pool has run.
    ASSERT_TRUE(readAllPath(bgzf) == expected);
    int before = threadsNow() - poolThreadsNow();
    std::vector<kestroSplit> plan = planOf(bgzf, 8192);
    Reading reading(plan.size());
    reading.partsAtOnce = 6;
    kestroPartReading how = reading.how();
    kestroPartReader *reader = kestroOpenPartReader(bgzf.c_str(), nullptr, nullptr, plan.data(), plan.size(), &how);
    int most = 0, mostOthers = 0;
    for (size_t taken = 0; taken < plan.size() * 4; taken++) {
        Taken t = takeAll(reader, reading, 1);
        if (t.records.empty()) break;
        int pool = poolThreadsNow();
        most = std::max(most, pool);
        mostOthers = std::max(mostOthers, threadsNow() - pool);
    }
    kestroClosePartReader(reader);
    EXPECT_LE(most, 2);
    EXPECT_EQ(mostOthers, before) << "threads besides the pool's and those there before";
}

// Many readers at once on a pool of one or two threads, beside a BGZF
// handle whose blocks the same pool inflates: every one gets its records.
TEST_F(PartReader, ManyReadersShareASmallPool) {
    std::vector<kestroSplit> plan = planOf(bgzf, 4096);
    for (int pool : {1, 2}) {
        kestroSetWorkerThreads(pool);
        std::atomic<int> wrong{0};
        std::vector<std::thread> consumers;
        for (int c = 0; c < 8; c++)
            consumers.emplace_back([&, c] {
                if (c == 0) {
                    if (readAllPath(bgzf) != expected) wrong++;
                    return;
                }
                Reading reading(plan.size());
                reading.partsAtOnce = c % 3 + 1;
                reading.itemsWaiting = 1 + c % 2;
                kestroPartReading how = reading.how();
                kestroPartReader *reader =
                    kestroOpenPartReader(bgzf.c_str(), nullptr, nullptr, plan.data(), plan.size(), &how);
                Taken t = takeAll(reader, reading);
                kestroClosePartReader(reader);
                if (!(t.records == expected) || t.last != kestroPartEnd || reading.live != 0) wrong++;
            });
        for (std::thread &t : consumers) t.join();
        EXPECT_EQ(wrong, 0) << "pool " << pool;
    }
}

// An object read by ranges gives the same records as the file.
TEST_F(PartReader, ReadsAnObjectByRanges) {
    std::string bytes = readFile(bgzf);
    kestroRangeSource source = {[](void *context, void *to, uint64_t n, uint64_t offset) -> int64_t {
                                    const std::string &b = *static_cast<const std::string *>(context);
                                    uint64_t got = offset >= b.size() ? 0 : std::min<uint64_t>(n, b.size() - offset);
                                    memcpy(to, b.data() + offset, got);
                                    return (int64_t)got;
                                },
                                &bytes, bytes.size()};
    size_t count = 0;
    kestroSplit *splits = kestroPlanSplitsOfSource(&source, "object", 8192, &count);
    ASSERT_NE(splits, nullptr);
    kestroSetWorkerThreads(2);
    Reading reading(count);
    kestroPartReading how = reading.how();
    kestroPartReader *reader = kestroOpenPartReader(nullptr, &source, "object", splits, count, &how);
    ASSERT_NE(reader, nullptr);
    Taken t = takeAll(reader, reading);
    kestroClosePartReader(reader);
    kestroFreeSplits(splits);
    EXPECT_TRUE(t.records == expected);
}

// The caller's jobs instead of splits: done in order whatever order they
// end in, at most partsAtOnce at once and partsAhead past the one taken, a
// failure in its turn after the jobs before it, and the jobs not started
// by then never run.
TEST(JobReader, RunsTheCallersJobsInOrder) {
    PoolSizeScope poolSize;
    struct Jobs {
        size_t failAt = SIZE_MAX;
        std::mutex lock;
        std::atomic<size_t> head{0};
        std::vector<int> ran = std::vector<int>(60);
        int inside = 0, mostInside = 0;
        size_t farthestAhead = 0;
        static int run(void *context, size_t job, kestroFile *file, void **) {
            auto *self = static_cast<Jobs *>(context);
            if (file) throw std::runtime_error("a job given a file");
            {
                std::lock_guard<std::mutex> hold(self->lock);
                self->ran[job]++;
                self->mostInside = std::max(self->mostInside, ++self->inside);
                self->farthestAhead = std::max(self->farthestAhead, job - std::min(job, self->head.load()));
            }
            usleep((unsigned)(job * 7919 % 13) * 100);  // jobs end out of order
            std::lock_guard<std::mutex> hold(self->lock);
            self->inside--;
            if (job == self->failAt) throw std::runtime_error("job " + std::to_string(job));
            return 0;
        }
    };
    for (int pool : {0, 2, 8})
        for (size_t failAt : {SIZE_MAX, (size_t)30}) {
            SCOPED_TRACE("pool " + std::to_string(pool) + " failing " + std::to_string(failAt));
            kestroSetWorkerThreads(pool);
            Jobs jobs;
            jobs.failAt = failAt;
            kestroPartReading how = {};
            how.read = Jobs::run;
            how.context = &jobs;
            how.partsAtOnce = 4;
            how.partsAhead = 6;
            kestroPartReader *reader = kestroOpenJobReader(jobs.ran.size(), &how);
            ASSERT_NE(reader, nullptr);
            std::vector<size_t> done;
            size_t part;
            int got;
            while ((got = kestroNextPart(reader, &part, nullptr)) == kestroPartDone) {
                done.push_back(part);
                jobs.head = part + 1;
            }
            if (failAt == SIZE_MAX) {
                EXPECT_EQ(got, kestroPartEnd);
                EXPECT_EQ(done.size(), jobs.ran.size());
            } else {
                EXPECT_EQ(got, kestroPartFailed);
                EXPECT_EQ(part, failAt);
                EXPECT_EQ(done.size(), failAt);
                EXPECT_THROW(kestroPartFailure(reader), std::runtime_error);
            }
            kestroClosePartReader(reader);
            for (size_t i = 0; i < done.size(); i++) EXPECT_EQ(done[i], i);
            for (size_t i = 0; i < jobs.ran.size(); i++) {
                EXPECT_LE(jobs.ran[i], 1) << "job " << i;
                if (i <= done.size()) EXPECT_EQ(jobs.ran[i], 1) << "job " << i;
                if (i > done.size() + 6) EXPECT_EQ(jobs.ran[i], 0) << "job " << i << " past the window";
            }
            EXPECT_LE(jobs.mostInside, 4);
            EXPECT_LE(jobs.farthestAhead, 7u);
        }
    kestroPartReading none = {};
    errno = 0;
    EXPECT_EQ(kestroOpenJobReader(3, &none), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(PartReaderMisuse, IsRefusedWithEinval) {
    kestroSplit split = {};
    Reading reading(1);
    kestroPartReading how = reading.how();
    kestroPartReading noRead = how;
    noRead.read = nullptr;
    kestroRangeSource source = {nullptr, nullptr, 0};
    struct Case {
        const char *path;
        const kestroRangeSource *source;
        const kestroSplit *splits;
        size_t count;
        const kestroPartReading *how;
    } cases[] = {
        {nullptr, nullptr, &split, 1, &how},  {"x", &source, &split, 1, &how}, {nullptr, &source, &split, 1, &how},
        {"x", nullptr, nullptr, 1, &how},     {"x", nullptr, &split, 0, &how}, {"x", nullptr, &split, 1, nullptr},
        {"x", nullptr, &split, 1, &noRead},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(kestroOpenPartReader(c.path, c.source, nullptr, c.splits, c.count, c.how), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    size_t part;
    errno = 0;
    EXPECT_EQ(kestroNextPart(nullptr, &part, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    kestroClosePartReader(nullptr);
}

}  // namespace
