// The process's worker pool: its size and default, many handles sharing it
// (threads bounded by the size, bytes and records the same for any size),
// handles that take their work back, and fork while blocks are in flight.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers.h"

namespace {

// Restores the pool's size at the end of a test.
struct PoolSizeScope {
    int size = kestroWorkerThreads();
    ~PoolSizeScope() { kestroSetWorkerThreads(size); }
};

std::string fastqText(int first, int count) {
    std::string text;
    for (int i = first; i < first + count; i++) {
        std::string sequence(100 + i % 50, "ACGT"[i % 4]);
        text += "@r" + std::to_string(i) + " c\n" + sequence + "\n+\n" + std::string(sequence.size(), 'I') + "\n";
    }
    return text;
}

// Writes `text` (whole FASTQ records) to a BGZF file at `path`.
void writeBgzf(const std::string &path, const std::string &text) {
    kestroOpenOptions options = {path.c_str(), true, seqOpenModeWrite};
    kestroFile *sf = kestroOpen(&options);
    std::vector<Rec> records = readAll(text, Source::Plain);
    for (const Rec &r : records) {
        kestroRecord *record = toRecord(r);
        kestroWriteFastq(sf, record, nullptr);
        kestroFreeRecord(record);
    }
    kestroClose(sf);
}

TEST(Pool, SizeIsSetAndValuesOutOfRangeRefused) {
    PoolSizeScope scope;
    for (int size : {0, 1, 7, 256}) {
        EXPECT_EQ(kestroSetWorkerThreads(size), 0) << size;
        EXPECT_EQ(kestroWorkerThreads(), size);
    }
    for (int size : {-2, 257, 100000}) {
        errno = 0;
        EXPECT_EQ(kestroSetWorkerThreads(size), -1) << size;
        EXPECT_EQ(errno, EINVAL) << size;
        EXPECT_EQ(kestroWorkerThreads(), 256) << "unchanged by a refused size";
    }
}

// The default: KESTRO_THREADS when it is a number from 0 to 256, else the
// cores of the affinity mask (each case in a child, whose mask it may set).
TEST(Pool, DefaultIsKestroThreadsOrTheCoresTheProcessMayUse) {
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    int cores = CPU_COUNT(&cpus);
    struct {
        const char *variable;  // null: unset
        bool oneCore;          // the child's mask holds one core
        int expected;
    } cases[] = {
        {"3", false, 3},         {"0", false, 0},          {"256", false, 256}, {"257", false, -1},
        {"-1", false, -1},       {"two", false, -1},       {"", false, -1},     {"4x", false, -1},
        {nullptr, false, -1},    {nullptr, true, 1},       {"5", true, 5},
    };
    for (auto &c : cases) {
        ChildResult child = runInChild("", [&] {
            if (c.variable) setenv("KESTRO_THREADS", c.variable, 1);
            else unsetenv("KESTRO_THREADS");
            if (c.oneCore) {
                cpu_set_t one;
                CPU_ZERO(&one);
                for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
                    if (CPU_ISSET(cpu, &cpus)) {
                        CPU_SET(cpu, &one);
                        break;
                    }
                sched_setaffinity(0, sizeof one, &one);
            }
            kestroSetWorkerThreads(-1);  // the default, read again
            printf("%d", kestroWorkerThreads());
        });
        int expected = c.expected >= 0 ? c.expected : c.oneCore ? 1 : cores;
        EXPECT_EQ(child.out, std::to_string(expected)) << (c.variable ? c.variable : "unset") << ", " << c.oneCore;
    }
}

// Many writers and readers open at once: the process's threads grow by the
// pool's size at most, not by the handles; every writer's bytes are those
// one writer makes alone without the pool, and every reader reads its
// file's records, taking turns.
TEST(Pool, ManyHandlesShareThePoolAndGiveTheSameBytes) {
    PoolSizeScope scope;
    const int handles = 150;
    std::vector<std::string> texts;
    for (int h = 0; h < handles; h++) texts.push_back(fastqText(h * 1000, 500 + h % 7 * 100));  // 2-5 blocks
    std::vector<std::string> alone;
    kestroSetWorkerThreads(0);
    for (int h = 0; h < 3; h++) {
        std::string path = tempPath(".fq.gz");
        writeBgzf(path, texts[h]);
        alone.push_back(readFile(path));
        unlink(path.c_str());
    }
    for (int pool : {1, 2, 8}) {
        ASSERT_EQ(endPoolThreads(), 0);
        kestroSetWorkerThreads(pool);
        // A handle keeps its options: they live as long as it.
        std::vector<std::string> paths;
        for (int h = 0; h < handles; h++) paths.push_back(tempPath(".fq.gz"));
        std::vector<kestroOpenOptions> writeOptions;
        for (const std::string &path : paths) writeOptions.push_back({path.c_str(), true, seqOpenModeWrite});
        std::vector<kestroFile *> writers;
        std::vector<std::vector<Rec>> records;
        for (int h = 0; h < handles; h++) {
            writers.push_back(kestroOpen(&writeOptions[h]));
            records.push_back(readAll(texts[h], Source::Plain));
        }
        int most = 0;
        for (size_t i = 0;; i++) {  // one record to each in turn
            bool any = false;
            for (int h = 0; h < handles; h++) {
                if (i >= records[h].size()) continue;
                kestroRecord *record = toRecord(records[h][i]);
                kestroWriteFastq(writers[h], record, nullptr);
                kestroFreeRecord(record);
                any = true;
            }
            if (i % 50 == 0) most = std::max(most, poolThreadsNow());
            if (!any) break;
        }
        for (kestroFile *sf : writers) kestroClose(sf);
        EXPECT_LE(most, pool);
        EXPECT_GE(most, 1) << "pool " << pool << ": the pool compressed";
        for (int h = 0; h < 3; h++) EXPECT_EQ(readFile(paths[h]), alone[h]) << "pool " << pool << ", writer " << h;

        std::vector<kestroOpenOptions> readOptions;
        for (const std::string &path : paths) readOptions.push_back({path.c_str(), true, seqOpenModeRead});
        std::vector<kestroFile *> readers;
        for (kestroOpenOptions &options : readOptions) readers.push_back(kestroOpen(&options));
        std::vector<std::vector<Rec>> got(handles);
        std::vector<kestroRecord *> last(handles, nullptr);
        most = 0;
        for (bool more = true; more;) {
            more = false;
            for (int h = 0; h < handles; h++) {
                if (!got[h].empty() && !last[h]) continue;
                last[h] = kestroRead(readers[h], last[h]);
                if (last[h]) got[h].push_back(toRec(last[h]));
                more |= last[h] != nullptr;
            }
            most = std::max(most, poolThreadsNow());
        }
        EXPECT_LE(most, pool);
        for (int h = 0; h < handles; h++) {
            EXPECT_EQ(got[h], records[h]) << "pool " << pool << ", reader " << h;
            kestroClose(readers[h]);
            unlink(paths[h].c_str());
        }
    }
}

// With one pool thread held by a handle whose reader never comes back (its
// ring full ahead of it), other handles still read and write to the end:
// a handle that needs a block no thread has begun inflates or compresses
// it itself. A hang ends the child with SIGALRM.
TEST(Pool, HandlesGoOnWhenThePoolIsBusyOrEmpty) {
    std::string path = tempPath(".fq.gz"), text = fastqText(0, 20000);
    writeBgzf(path, text);
    std::vector<Rec> expected = readAll(text, Source::Plain);
    for (int pool : {0, 1}) {
        ChildResult child = runInChild("", [&] {
            alarm(60);
            kestroSetWorkerThreads(pool);
            kestroOpenOptions options = {path.c_str(), true, seqOpenModeRead};
            kestroFile *idle = kestroOpen(&options);
            kestroRecord *first = kestroRead(idle, nullptr);
            std::string out = tempPath(".fq.gz");
            kestroOpenOptions writeOptions = {out.c_str(), true, seqOpenModeWrite};
            kestroFile *writer = kestroOpen(&writeOptions);
            std::vector<Rec> read = readAllFrom(kestroOpen(&options));
            for (const Rec &r : read) {
                kestroRecord *record = toRecord(r);
                kestroWriteFastq(writer, record, nullptr);
                kestroFreeRecord(record);
            }
            kestroClose(writer);
            bool same = read == expected && readAllPath(out) == expected && first && toRec(first) == expected[0];
            kestroClose(idle);
            unlink(out.c_str());
            printf("%s", same ? "same" : "different");
        });
        EXPECT_EQ(child.exitCode, 0) << "pool " << pool << ": " << child.err;
        EXPECT_EQ(child.out, "same") << "pool " << pool;
    }
    unlink(path.c_str());
}

// fork() while the pool holds a writer's blocks and a reader's: the child
// has a pool of its own, which writes and reads new handles whole, and the
// parent's handles end as if nothing had happened.
TEST(Pool, ForkWhileBlocksAreInFlightLeavesBothProcessesWhole) {
    PoolSizeScope scope;
    kestroSetWorkerThreads(1);  // a queue builds up behind the one thread
    std::string input = tempPath(".fq.gz"), text = fastqText(0, 20000);
    writeBgzf(input, text);
    std::vector<Rec> expected = readAll(text, Source::Plain);
    std::string output = tempPath(".fq.gz");
    kestroOpenOptions readOptions = {input.c_str(), true, seqOpenModeRead};
    kestroOpenOptions writeOptions = {output.c_str(), true, seqOpenModeWrite};
    kestroFile *reader = kestroOpen(&readOptions);
    kestroFile *writer = kestroOpen(&writeOptions);
    kestroRecord *record = nullptr;
    size_t copied = 0;
    for (; copied < expected.size() / 2; copied++) {
        record = kestroRead(reader, record);
        kestroWriteFastq(writer, record, nullptr);
    }
    ChildResult child = runInChild("", [&] {
        alarm(60);
        std::string own = tempPath(".fq.gz");
        writeBgzf(own, text);
        bool same = readAllPath(own) == expected;
        unlink(own.c_str());
        printf("%s", same ? "same" : "different");
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "same");
    while ((record = kestroRead(reader, record))) {
        kestroWriteFastq(writer, record, nullptr);
        copied++;
    }
    kestroClose(reader);
    kestroClose(writer);
    EXPECT_EQ(copied, expected.size());
    EXPECT_EQ(readAllPath(output), expected);
    unlink(input.c_str());
    unlink(output.c_str());
}

}  // namespace
