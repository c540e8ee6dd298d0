// BGZF input read by blocks on the pool: the same text, records, failures
// and warnings as the streaming engine (a pool of 0 or 1) whatever the
// pool's size, for damage in a block, members the blocks do not read whole
// and what may follow the last block; many blocks in order; handles of
// both engines sharing the pool; reset; fork with blocks in flight.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "bgzf.h"
#include "helpers.h"

using namespace kestro_internal;

namespace {

// FASTQ records named r<first>, r<first+1>, ... of varied lengths, so that
// record ends fall at every offset of the blocks.
std::string fastqRecords(int first, int count) {
    std::string text;
    for (int i = first; i < first + count; i++) {
        int length = 30 + i % 113;
        std::string sequence, quality;
        for (int j = 0; j < length; j++) {
            sequence += "ACGT"[(i * 5 + j * 7) % 4];
            quality += (char)('!' + (i * 3 + j) % 41);
        }
        text += "@r" + std::to_string(i) + "\n" + sequence + "\n+\n" + quality + "\n";
    }
    return text;
}

const size_t endBlockSize = 28;

// BGZF without its end-of-file block, to be followed by more members.
std::string bgzfBlocksOnly(const std::string &text, size_t blockSize) {
    std::string bytes = bgzfBytes(text, blockSize);
    return bytes.substr(0, bytes.size() - endBlockSize);
}

// The offset of each member of BGZF bytes, by their BSIZE fields.
std::vector<size_t> blockOffsets(const std::string &bytes) {
    std::vector<size_t> offsets;
    for (size_t at = 0; at + 18 <= bytes.size();) {
        offsets.push_back(at);
        at += ((unsigned char)bytes[at + 16] | (size_t)(unsigned char)bytes[at + 17] << 8) + 1;
    }
    return offsets;
}

struct TempFile {
    std::string path;
    explicit TempFile(const std::string &bytes) : path(tempPath(".gz")) { writeFile(path, bytes); }
    ~TempFile() { unlink(path.c_str()); }
};

kestroFile *openPath(const std::string &path, kestroOpenOptions &options) {
    options = {path.c_str(), false, seqOpenModeRead};
    return kestroOpen(&options);
}

// What a child does (runInChildren) with a pool of `pool` threads: every
// record name of `path`, a line each, then a reset and the first name again.
std::function<void()> printNamesTwice(const std::string &path, int pool) {
    return [path, pool] {
        kestroSetWorkerThreads(pool);
        kestroOpenOptions options;
        kestroFile *sf = openPath(path, options);
        kestroRecord *r = nullptr;
        while ((r = kestroRead(sf, r))) printf("%s\n", r->name->data);
        kestroReset(sf);
        r = kestroRead(sf, nullptr);
        printf("again %s\n", r ? r->name->data : "none");
        kestroClose(sf);
    };
}

std::vector<Rec> recordsOf(const std::string &text) { return readAll(text, Source::Plain); }

class PoolSize {
public:
    PoolSize() : saved_(kestroWorkerThreads()) {}
    ~PoolSize() { kestroSetWorkerThreads(saved_); }

private:
    int saved_;
};

}  // namespace

// Damage in the eleventh of 50-odd blocks, members of other kinds among the
// blocks, and what may follow the last: each file read by the blocks (pools
// of 2 and 8) gives the streaming engine's records, message and exit status
// (pools of 0 and 1), the records before the damage first.
TEST(BgzfBlocks, DamageAndOddMembersReadAsTheStreamingEngineReadsThem) {
    std::string text = fastqRecords(0, 12000);
    std::string bgzf = bgzfBytes(text, 20000);
    std::vector<size_t> at = blockOffsets(bgzf);
    ASSERT_GT(at.size(), 40u);
    const size_t k = 10;  // the damaged block: [at[k], at[k + 1])
    auto flipped = [&](size_t offset, unsigned char mask) {
        std::string s = bgzf;
        s[offset] ^= (char)mask;
        return s;
    };
    auto cut = [&](size_t size) { return bgzf.substr(0, size); };
    std::string head = bgzf.substr(0, at[k]), tail = bgzf.substr(at[k]);
    std::string more = fastqRecords(12000, 800);
    // Block k again with a file name in its header (a member the blocks
    // leave to the streaming decoder), BSIZE grown to match.
    std::string named = bgzf.substr(at[k], at[k + 1] - at[k]);
    named[3] |= 8;
    named.insert(18, "name\0", 5);
    size_t bsize = named.size() - 1;
    named[16] = (char)(bsize & 0xff);
    named[17] = (char)(bsize >> 8);
    // Block k's BSIZE one short: its member is not where the field says.
    std::string shortSize = bgzf;
    shortSize[at[k] + 16] = (char)((unsigned char)shortSize[at[k] + 16] - 1);
    // A member of BGZF layout whose text (over 64 KiB) outgrows a ring block.
    std::string repeated;
    while (repeated.size() < 200000) repeated += fastqRecords(20000, 50);
    const char *truncated = "unexpected end of file", *notGzip = "trailing data after a gzip member is not gzip";
    struct {
        const char *title;
        std::string bytes;
        const char *reason;  // null: read to its end, status 0
    } cases[] = {
        {"whole", bgzf, nullptr},
        {"without its end-of-file block", cut(bgzf.size() - endBlockSize), nullptr},
        {"cut inside a block's deflate data", cut(at[k] + 300), truncated},
        {"cut inside a block's header", cut(at[k] + 7), truncated},
        {"cut inside a block's trailer", cut(at[k + 1] - 3), truncated},
        {"cut inside the end-of-file block", cut(bgzf.size() - 10), truncated},
        {"a block's CRC", flipped(at[k + 1] - 8, 1), "incorrect data check"},
        {"a block's length", flipped(at[k + 1] - 1, 0x80), "incorrect length check"},
        {"a block's deflate data (block type 3)", flipped(at[k] + 18, 0x06), "invalid compressed data"},
        {"a block's method", flipped(at[k] + 2, 1), "invalid gzip header"},
        {"plain text after the end-of-file block", bgzf + more, notGzip},
        {"zero padding after the end-of-file block", bgzf + std::string(3000, '\0'), nullptr},
        {"zeros, then another byte", bgzf + std::string(30, '\0') + "x", notGzip},
        {"a lone byte of magic after the end-of-file block", bgzf + "\x1f", truncated},
        {"a plain gzip member between blocks", head + gzipBytes(more) + tail, nullptr},
        {"a plain gzip member last", bgzfBlocksOnly(text, 20000) + gzipBytes(more), nullptr},
        {"two BGZF files end to end", bgzf + bgzfBytes(more, 5000), nullptr},
        {"a block with a file name", head + named + bgzf.substr(at[k + 1]), nullptr},
        {"a BSIZE one short", shortSize, nullptr},
        {"a block of more text than a ring block", head + bgzfBlocksOnly(repeated, repeated.size()) + tail, nullptr},
    };
    // Every case by the streaming engine (pool 0), then by pools of 1, 2
    // and 8, all in children at once.
    const int pools[] = {0, 1, 2, 8};
    std::vector<std::unique_ptr<TempFile>> files;
    std::vector<std::function<void()>> readers;
    for (const auto &c : cases) {
        files.push_back(std::make_unique<TempFile>(c.bytes));
        for (int pool : pools) readers.push_back(printNamesTwice(files.back()->path, pool));
    }
    std::vector<ChildResult> children = runInChildren(readers);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        const TempFile &file = *files[i];
        const ChildResult &streaming = children[i * std::size(pools)];
        // A file that does not end with the end-of-file block is warned of at the open.
        bool endsWell = c.bytes.size() >= endBlockSize &&
                        c.bytes.compare(c.bytes.size() - endBlockSize, endBlockSize, (const char *)bgzfEndBlock,
                                        endBlockSize) == 0;
        std::string warning = endsWell ? "" : "Warning: " + file.path +
                                                  " has no BGZF end-of-file block: the file is probably truncated.\n";
        if (c.reason) {
            EXPECT_EQ(streaming.exitCode, 1) << c.title;
            EXPECT_EQ(streaming.err, warning + "Failed to read " + file.path + ": " + c.reason + "\n") << c.title;
            // Every whole block before the damage gave its records.
            EXPECT_GE(std::count(streaming.out.begin(), streaming.out.end(), '\n'), 900) << c.title;
        } else {
            EXPECT_EQ(streaming.exitCode, 0) << c.title << streaming.err;
            EXPECT_EQ(streaming.err, warning) << c.title;
            EXPECT_NE(streaming.out.find("again r0\n"), std::string::npos) << c.title;
        }
        for (size_t p = 1; p < std::size(pools); p++) {
            const ChildResult &child = children[i * std::size(pools) + p];
            int pool = pools[p];
            EXPECT_EQ(child.out, streaming.out) << c.title << ", pool " << pool;
            EXPECT_EQ(child.err, streaming.err) << c.title << ", pool " << pool;
            EXPECT_EQ(child.exitCode, streaming.exitCode) << c.title << ", pool " << pool;
            EXPECT_EQ(child.signal, 0) << c.title << ", pool " << pool;
        }
    }
}

// Blocks of every size around a ring block's, one byte included: records
// across every boundary, in order, by every pool size; the compressed
// position moves forward to the file's end, end-of-file blocks among them.
TEST(BgzfBlocks, ManyBlocksInOrderWithRecordsAcrossThem) {
    PoolSize saved;
    std::string text = fastqRecords(0, 15000);
    for (size_t blockSize : {(size_t)1, (size_t)777, (size_t)65280, inputRingBlockSize}) {
        std::string part = blockSize == 1 ? text.substr(0, 5000) : text;
        std::string bytes = bgzfBytes(part, blockSize) + bgzfBytes(part, blockSize + 1);
        TempFile file(bytes);
        std::vector<Rec> expected = recordsOf(part + part);
        for (int pool : {0, 2, 8}) {
            kestroSetWorkerThreads(pool);
            EXPECT_EQ(readAllPath(file.path), expected) << blockSize << ", pool " << pool;
            kestroOpenOptions options;
            kestroFile *sf = openPath(file.path, options);
            uint64_t last = 0;
            bool backwards = false;
            for (kestroRecord *r = nullptr; (r = kestroRead(sf, r));) {
                uint64_t now = kestroCompressedBytesRead(sf);
                backwards |= now < last;
                last = now;
            }
            EXPECT_FALSE(backwards) << blockSize << ", pool " << pool;
            EXPECT_EQ(last, bytes.size()) << blockSize << ", pool " << pool;
            kestroClose(sf);
        }
    }
}

// A BGZF file is inflated by several of the pool's threads at once; a plain
// gzip file by one job at a time.
TEST(BgzfBlocks, SeveralPoolThreadsInflateOneFile) {
    PoolSize saved;
    TempFile file(bgzfBytes(fastqRecords(0, 30000), 65280));
    ASSERT_EQ(endPoolThreads(), 0);
    kestroSetWorkerThreads(8);
    kestroOpenOptions options;
    kestroFile *sf = openPath(file.path, options);
    ASSERT_NE(kestroRead(sf, nullptr), nullptr);
    EXPECT_GE(poolThreadsNow(), 3) << "the blocks ahead were handed to several threads";
    kestroClose(sf);
    ASSERT_EQ(endPoolThreads(), 0);
    kestroSetWorkerThreads(1);
    sf = openPath(file.path, options);
    ASSERT_NE(kestroRead(sf, nullptr), nullptr);
    EXPECT_LE(poolThreadsNow(), 1);
    kestroClose(sf);
    EXPECT_EQ(endPoolThreads(), 0);
}

// Handles of both engines read in turn, a record at a time, share the
// pool's threads and its budget of blocks ahead.
TEST(BgzfBlocks, HandlesOfBothEnginesShareThePool) {
    PoolSize saved;
    const int files = 4, handles = 24;
    std::vector<std::unique_ptr<TempFile>> paths;
    std::vector<std::vector<Rec>> expected;
    for (int f = 0; f < files; f++) {
        std::string text = fastqRecords(f * 100000, 6000 + f * 1000);
        paths.emplace_back(new TempFile(f % 2 ? gzipBytes(text) : bgzfBytes(text, 9000 + f * 13000)));
        expected.push_back(recordsOf(text));
    }
    for (int pool : {0, 1, 2, 8}) {
        kestroSetWorkerThreads(pool);
        std::vector<kestroOpenOptions> options(handles);
        std::vector<kestroFile *> open;
        for (int h = 0; h < handles; h++) open.push_back(openPath(paths[h % files]->path, options[h]));
        std::vector<std::vector<Rec>> got(handles);
        std::vector<kestroRecord *> records(handles, nullptr);
        for (bool more = true; more;) {
            more = false;
            for (int h = 0; h < handles; h++) {
                if (got[h].size() > 0 && !records[h]) continue;
                // Some handles are closed and opened again on the way.
                if (h % 5 == 0 && got[h].size() == 1000) {
                    kestroClose(open[h]);
                    open[h] = openPath(paths[h % files]->path, options[h]);
                    records[h] = nullptr;
                    for (int i = 0; i < 1000; i++) records[h] = kestroRead(open[h], records[h]);
                }
                records[h] = kestroRead(open[h], records[h]);
                if (records[h]) got[h].push_back(toRec(records[h]));
                more |= records[h] != nullptr;
            }
        }
        for (int h = 0; h < handles; h++) {
            EXPECT_EQ(got[h], expected[h % files]) << "pool " << pool << ", handle " << h;
            kestroClose(open[h]);
        }
    }
}

// A reset anywhere (before the first block is spent, among the blocks,
// after the streaming decoder took over at a plain member, after the end)
// reads the file again from its first byte.
TEST(BgzfBlocks, ResetAnywhereStartsAgain) {
    PoolSize saved;
    std::string first = fastqRecords(0, 6000), middle = fastqRecords(6000, 2000), last = fastqRecords(8000, 3000);
    TempFile file(bgzfBlocksOnly(first, 30000) + gzipBytes(middle) + bgzfBytes(last, 30000));
    std::vector<Rec> all = recordsOf(first + middle + last);
    for (int pool : {0, 2, 8}) {
        kestroSetWorkerThreads(pool);
        kestroOpenOptions options;
        kestroFile *sf = openPath(file.path, options);
        kestroRecord *r = nullptr;
        for (int stopAfter : {1, 3000, 7000, 9000, 11000, 0}) {
            for (int i = 0; i < stopAfter; i++) r = kestroRead(sf, r);
            if (stopAfter > 0) EXPECT_EQ(toRec(r), all[stopAfter - 1]) << pool << " " << stopAfter;
            if (stopAfter == 11000) EXPECT_EQ(kestroRead(sf, r), nullptr);
            kestroReset(sf);
            r = nullptr;
        }
        std::vector<Rec> again;
        while ((r = kestroRead(sf, r))) again.push_back(toRec(r));
        EXPECT_EQ(again, all) << pool;
        kestroClose(sf);
    }
}

// A child forked while the pool's threads inflate blocks of a handle reads
// on from where the parent's reader was, and resets; the parent's handle
// reads on untouched.
TEST(BgzfBlocks, ForkWithBlocksInFlight) {
    PoolSize saved;
    std::string text = fastqRecords(0, 15000);
    TempFile file(bgzfBytes(text, 20000));
    std::vector<Rec> all = recordsOf(text);
    kestroSetWorkerThreads(8);
    for (int readFirst : {0, 1, 4000, 14999, 15000}) {
        kestroOpenOptions options;
        kestroFile *sf = openPath(file.path, options);
        kestroRecord *r = nullptr;
        for (int i = 0; i < readFirst; i++) r = kestroRead(sf, r);
        ChildResult child = runInChild("", [&] {
            kestroRecord *mine = sf->record;
            int count = 0;
            std::string firstName;
            while ((mine = kestroRead(sf, mine))) {
                if (count++ == 0) firstName = mine->name->data;
            }
            kestroReset(sf);
            mine = kestroRead(sf, nullptr);
            printf("%d %s %s\n", count, firstName.c_str(), mine->name->data);
            kestroClose(sf);
        });
        std::string expectedFirst = readFirst < 15000 ? "r" + std::to_string(readFirst) : "";
        EXPECT_EQ(child.exitCode, 0) << readFirst << child.err;
        EXPECT_EQ(child.out, std::to_string(15000 - readFirst) + " " + expectedFirst + " r0\n") << readFirst;
        std::vector<Rec> rest;
        while ((r = kestroRead(sf, r))) rest.push_back(toRec(r));
        EXPECT_EQ(rest, std::vector<Rec>(all.begin() + readFirst, all.end())) << readFirst;
        kestroClose(sf);
    }
}

// The pool made smaller or empty while a handle reads by blocks (its jobs
// queued may then never run): the reader inflates what it needs itself and
// the records are the file's.
TEST(BgzfBlocks, ThePoolLoweredMidFileDelaysNoReader) {
    std::string text = fastqRecords(0, 12000);
    TempFile file(bgzfBytes(text, 10000));
    std::vector<Rec> all = recordsOf(text);
    for (int lowered : {0, 1}) {
        ChildResult child = runInChild("", [&] {
            alarm(60);  // a reader left waiting ends the child with SIGALRM
            kestroSetWorkerThreads(8);
            kestroOpenOptions options;
            kestroFile *sf = openPath(file.path, options);
            std::vector<Rec> got;
            kestroRecord *r = nullptr;
            while ((r = kestroRead(sf, r))) {
                got.push_back(toRec(r));
                if (got.size() == 3000) kestroSetWorkerThreads(lowered);
                if (got.size() == 9000) kestroSetWorkerThreads(2);
            }
            kestroClose(sf);
            printf("%s", got == all ? "same" : "different");
        });
        EXPECT_EQ(child.signal, 0) << lowered;
        EXPECT_EQ(child.exitCode, 0) << lowered << child.err;
        EXPECT_EQ(child.out, "same") << lowered;
    }
}
