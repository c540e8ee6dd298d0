// gzip input: the text of gzip and BGZF files across member and ring-block
// boundaries, what may follow a member, damage reported after every record
// before it, resets, reading ahead on the pool (many handles, close, fork),
// and the stream handles over descriptors and read functions.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include "helpers.h"

using namespace kestro_internal;

namespace {

const size_t block = inputRingBlockSize;

// FASTQ records named r<first>, r<first+1>, ...; their lengths vary, so
// that record ends fall at every offset of blocks and members.
std::string fastqRecords(int first, int count) {
    std::string text;
    for (int i = first; i < first + count; i++) {
        int length = 20 + i % 97;
        std::string sequence, quality;
        for (int j = 0; j < length; j++) {
            sequence += "ACGT"[(i * 7 + j * 3) % 4];
            quality += (char)('!' + (i + j) % 41);
        }
        text += "@r" + std::to_string(i) + " x\n" + sequence + "\n+\n" + quality + "\n";
    }
    return text;
}

// Text of exactly n bytes: FASTQ records, the last one cut to fit.
std::string textOfSize(size_t n) {
    std::string text;
    for (int first = 0; text.size() < n; first += 1000) text += fastqRecords(first, 1000);
    return text.substr(0, n);
}

// One gzip member of `text`. With `flushAt`, the deflate data is flushed
// there (Z_FULL_FLUSH): what follows starts a new block at a byte boundary,
// whose compressed offset in the member is put in *flushOffset.
std::string gzipMember(const std::string &text, size_t flushAt = std::string::npos, size_t *flushOffset = nullptr) {
    z_stream z = {};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_out = (Bytef *)&out[0];
    z.avail_out = out.size();
    z.next_in = (Bytef *)text.data();
    if (flushAt != std::string::npos) {
        z.avail_in = flushAt;
        deflate(&z, Z_FULL_FLUSH);
        if (flushOffset) *flushOffset = z.total_out;
    }
    z.avail_in = text.size() - (z.next_in - (const Bytef *)text.data());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct TempFile {
    std::string path;
    explicit TempFile(const std::string &bytes, const char *suffix = ".gz") : path(tempPath(suffix)) {
        writeFile(path, bytes);
    }
    ~TempFile() { unlink(path.c_str()); }
};

kestroFile *openPath(const std::string &path, kestroOpenOptions &options) {
    options = {path.c_str(), false, seqOpenModeRead};
    return kestroOpen(&options);
}

// Every byte a read handle gives its readers, fill by fill.
std::string textOf(kestroFile *sf) {
    std::string text;
    while (!sf->eof) {
        fillBuffer(sf);
        text.append(sf->buffer.data, sf->buffer.left);
        sf->buffer.left = 0;
    }
    return text;
}

std::string textOfPath(const std::string &path) {
    kestroOpenOptions options;
    kestroFile *sf = openPath(path, options);
    std::string text = textOf(sf);
    kestroClose(sf);
    return text;
}

std::set<std::string> entries(const char *directory) {
    std::set<std::string> names;
    DIR *dir = opendir(directory);
    while (dirent *entry = readdir(dir)) names.insert(entry->d_name);
    closedir(dir);
    return names;
}

std::set<std::string> descriptors() { return entries("/proc/self/fd"); }

// What a child does (runInChild, runInChildren): reads every record of
// `path`, printing each name on a line of its own. The child's exit status
// and standard error tell how it ended.
std::function<void()> printNames(const std::string &path) {
    return [path] {
        kestroOpenOptions options;
        kestroFile *sf = openPath(path, options);
        kestroRecord *r = nullptr;
        while ((r = kestroRead(sf, r))) printf("%s\n", r->name->data);
        kestroClose(sf);
    };
}

ChildResult namesInChild(const std::string &path) { return runInChild("", printNames(path)); }

// "r<first>\n" ... "r<last - 1>\n"
std::string names(int first, int last) {
    std::string out;
    for (int i = first; i < last; i++) out += "r" + std::to_string(i) + "\n";
    return out;
}

// ---- text across member and block boundaries

TEST(GzipText, MembersOfEverySizeAroundTheRingBlock) {
    struct {
        const char *title;
        std::vector<size_t> members;  // text bytes of each member, in order
    } cases[] = {
        {"one byte short of a block", {block - 1}},
        {"exactly a block", {block}},
        {"one byte over a block", {block + 1}},
        {"the whole ring", {4 * block}},
        {"the whole ring and one byte", {4 * block + 1}},
        {"more than the ring holds", {5 * block + 3}},
        {"a block, then one byte", {block, 1}},
        {"one byte short, then two", {block - 1, 2}},
        {"one byte, then a block", {1, block}},
        {"two blocks as two members", {block, block}},
        {"members across block ends", {2 * block + 1, 2 * block - 1, 7}},
        {"empty members around", {0, block, 0, 0, 1, 0}},
        {"an empty member only", {0}},
        {"many small members", std::vector<size_t>(800, 777)},
    };
    for (const auto &c : cases) {
        std::string text, gz;
        size_t total = 0;
        for (size_t n : c.members) total += n;
        std::string all = textOfSize(total);
        for (size_t n : c.members) {
            std::string part = all.substr(text.size(), n);
            text += part;
            gz += gzipMember(part);
        }
        TempFile file(gz);
        EXPECT_EQ(textOfPath(file.path), text) << c.title;
        EXPECT_EQ(readAllPath(file.path), readAll(text, Source::Plain)) << c.title;
    }
}

// Headers with every optional field, each checked: the extra field, name,
// comment and header CRC are passed over, and the text is the same.
TEST(GzipText, OptionalHeaderFieldsArePassedOver) {
    std::string text = fastqRecords(0, 50);
    std::string plain = gzipMember(text);
    std::string body = plain.substr(10);  // deflate data and trailer
    std::string header = std::string("\x1f\x8b\x08\x1e\0\0\0\0\0\x03", 10);  // EXTRA NAME COMMENT HCRC
    header += std::string("\x05\0XY\x01\0Z", 7) + "name.fq" + std::string(1, '\0') + std::string(300000, 'c') +
              std::string(1, '\0');
    uLong crc = crc32(0, (const Bytef *)header.data(), header.size());
    header += (char)(crc & 0xff);
    header += (char)((crc >> 8) & 0xff);
    TempFile file(header + body + plain);
    EXPECT_EQ(textOfPath(file.path), text + text);
}

TEST(GzipText, BgzfFilesReadWhole) {
    std::string text = fastqRecords(0, 20000);
    for (size_t blockSize : {(size_t)1, (size_t)1000, (size_t)65280, block}) {
        std::string bytes = bgzfBytes(blockSize == 1 ? text.substr(0, 3000) : text, blockSize);
        TempFile file(bytes);
        ChildResult child = runInChild("", [&] { fputs(textOfPath(file.path).c_str(), stdout); });
        EXPECT_EQ(child.exitCode, 0);
        EXPECT_EQ(child.err, "") << "a complete BGZF file gets no warning";
        EXPECT_EQ(child.out, blockSize == 1 ? text.substr(0, 3000) : text) << blockSize;
    }
}

// ---- what follows a member, and damage

TEST(GzipDamage, RecordsBeforeTheDamageThenTheReason) {
    // Three members of 3000 records each, ~280 KiB of text apiece; the
    // second flushed after its first 1500 records.
    std::string first = fastqRecords(0, 3000), second = fastqRecords(3000, 3000), third = fastqRecords(6000, 3000);
    size_t half = fastqRecords(3000, 1500).size(), flush = 0;
    std::string a = gzipMember(first), b = gzipMember(second, half, &flush), c = gzipMember(third);
    auto flipped = [](std::string s, size_t at, unsigned char mask) {
        s[at] ^= mask;
        return s;
    };
    // Block type 3 does not exist.
    auto badBlockType = [](std::string s, size_t at) {
        s[at] |= 0x06;
        return s;
    };
    std::string cutBgzf = bgzfBytes(first + second, 65280);
    cutBgzf.resize(cutBgzf.size() - 28);  // no end-of-file block
    struct {
        const char *title;
        std::string bytes;
        int records;         // read before the end or the failure
        const char *reason;  // null: the data is whole, status 0
    } cases[] = {
        {"members end to end", a + b + c, 9000, nullptr},
        {"zero padding to the end", a + b + std::string(5000, '\0'), 6000, nullptr},
        {"a BGZF file cut at a block end reads on with a warning", cutBgzf, 6000, nullptr},
        // The last record before damage is not handed out: its end is only
        // known from what follows it.
        {"plain text appended", a + fastqRecords(9000, 2), 2999, "trailing data after a gzip member is not gzip"},
        {"zeros, then other bytes", a + std::string(3, '\0') + "x", 2999,
         "trailing data after a gzip member is not gzip"},
        {"a lone byte of magic after a member", a + "\x1f", 2999, "unexpected end of file"},
        {"cut one byte into the second member", a + b.substr(0, 1), 2999, "unexpected end of file"},
        {"cut inside the second member's header", a + b.substr(0, 7), 2999, "unexpected end of file"},
        {"cut inside the second member", a + b.substr(0, flush), 4499, "unexpected end of file"},
        {"cut inside the second member's trailer", a + b.substr(0, b.size() - 3), 5999, "unexpected end of file"},
        {"damaged deflate data in the second member", a + badBlockType(b, flush) + c, 4499,
         "invalid compressed data"},
        {"the second member's CRC", a + flipped(b, b.size() - 8, 1) + c, 5999, "incorrect data check"},
        {"the second member's length", a + flipped(b, b.size() - 1, 0x80) + c, 5999, "incorrect length check"},
        {"the second member's method", a + flipped(b, 2, 0x01) + c, 2999, "invalid gzip header"},
        {"a reserved flag in the second member", a + flipped(b, 3, 0x80) + c, 2999, "invalid gzip header"},
    };
    std::vector<std::unique_ptr<TempFile>> files;
    std::vector<std::function<void()>> readers;
    for (const auto &c : cases) {
        files.push_back(std::make_unique<TempFile>(c.bytes));
        readers.push_back(printNames(files.back()->path));
    }
    std::vector<ChildResult> children = runInChildren(readers);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        const TempFile &file = *files[i];
        const ChildResult &child = children[i];
        EXPECT_EQ(child.out, names(0, c.records)) << c.title;
        if (c.reason) {
            EXPECT_EQ(child.exitCode, 1) << c.title;
            EXPECT_EQ(child.err, "Failed to read " + file.path + ": " + c.reason + "\n") << c.title;
        } else {
            EXPECT_EQ(child.exitCode, 0) << c.title;
            EXPECT_EQ(child.err, c.bytes == cutBgzf ? "Warning: " + file.path +
                                                          " has no BGZF end-of-file block: the file is "
                                                          "probably truncated.\n"
                                                    : "")
                << c.title;
        }
    }
}

// A header CRC that does not match the header is damage too.
TEST(GzipDamage, HeaderCrcIsChecked) {
    std::string body = gzipMember(fastqRecords(0, 10)).substr(10);
    std::string header = std::string("\x1f\x8b\x08\x02\0\0\0\0\0\x03", 10);
    uLong crc = crc32(0, (const Bytef *)header.data(), header.size());
    for (bool right : {true, false}) {
        std::string check = {(char)(crc & 0xff), (char)(((crc >> 8) & 0xff) ^ (right ? 0 : 1))};
        TempFile file(header + check + body);
        ChildResult child = namesInChild(file.path);
        EXPECT_EQ(child.exitCode, right ? 0 : 1);
        EXPECT_EQ(child.out, right ? names(0, 10) : "");
        EXPECT_EQ(child.err, right ? "" : "Failed to read " + file.path + ": invalid gzip header\n");
    }
}

// ---- resets and progress

TEST(GzipReset, InTheMiddleTwice) {
    std::string text = fastqRecords(0, 12000);  // about 4 ring blocks
    TempFile file(gzipMember(text.substr(0, 500000)) + gzipMember(text.substr(500000)));
    std::vector<Rec> all = readAll(text, Source::Plain);
    kestroOpenOptions options;
    kestroFile *sf = openPath(file.path, options);
    kestroRecord *r = nullptr;
    for (int stopAfter : {7000, 2500}) {
        for (int i = 0; i < stopAfter; i++) r = kestroRead(sf, r);
        EXPECT_EQ(toRec(r), all[stopAfter - 1]);
        kestroReset(sf);
        r = nullptr;
    }
    std::vector<Rec> again;
    while ((r = kestroRead(sf, r))) again.push_back(toRec(r));
    EXPECT_EQ(again, all);
    kestroClose(sf);
}

// The type guess reads the first fill and rewinds: the ring still holds the
// first block then, and reading goes on from it; a reset further in starts
// the reading ahead again from the start of the file. Either way, and with
// or without the pool, the text is the file's from its first byte.
TEST(GzipReset, WithinAndPastTheFirstBlockTheTextStartsAgain) {
    std::string text = fastqRecords(0, 12000);
    TempFile file(gzipMember(text));
    int size = kestroWorkerThreads();
    for (int pool : {0, 1, 2}) {
        kestroSetWorkerThreads(pool);
        kestroOpenOptions options;
        kestroFile *sf = openPath(file.path, options);
        kestroRecord *r = kestroRead(sf, nullptr);
        kestroReset(sf);
        EXPECT_EQ(textOf(sf), text) << pool;
        kestroReset(sf);
        r = nullptr;
        for (int i = 0; i < 6000; i++) r = kestroRead(sf, r);  // past the first block
        kestroReset(sf);
        EXPECT_EQ(textOf(sf), text) << pool;
        kestroClose(sf);
    }
    kestroSetWorkerThreads(size);
}

TEST(GzipProgress, CompressedBytesFollowTheReaderToTheEnd) {
    std::string gz = gzipMember(fastqRecords(0, 10000)) + gzipMember(fastqRecords(10000, 100));
    TempFile file(gz);
    kestroOpenOptions options;
    kestroFile *sf = openPath(file.path, options);
    EXPECT_EQ(kestroCompressedBytesRead(sf), 0u);
    uint64_t last = 0;
    int steps = 0;
    kestroRecord *r = nullptr;
    while ((r = kestroRead(sf, r))) {
        uint64_t now = kestroCompressedBytesRead(sf);
        EXPECT_GE(now, last);
        steps += now > last;
        last = now;
    }
    EXPECT_EQ(last, gz.size());
    EXPECT_GT(steps, 10) << "the position moves within the ring's blocks, not only between them";
    kestroClose(sf);
}

// ---- reading ahead on the pool

TEST(GzipPool, HandlesOpenedAndClosedLeaveNoDescriptorAndNoThreadBeyondThePool) {
    std::string text = fastqRecords(0, 20000);  // more than the ring holds
    TempFile file(gzipMember(text));
    std::set<std::string> descriptorsBefore = descriptors();
    int size = kestroWorkerThreads(), most = 0;
    for (int i = 0; i < 200; i++) {
        kestroOpenOptions options;
        kestroFile *sf = openPath(file.path, options);
        kestroRecord *r = nullptr;
        for (int j = 0; j < i % 5 * 3000; j++) r = kestroRead(sf, r);  // the ring full, ahead of the reader
        most = std::max(most, poolThreadsNow());
        if (i == 3) {  // pool threads take none of the caller's signals
            std::vector<uint64_t> workers = blockedSignalsOfThreads("kestro-worker");
            ASSERT_GE(workers.size(), 1u);
            for (uint64_t mask : workers)
                for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) EXPECT_TRUE(mask >> (signal - 1) & 1) << signal;
        }
        kestroClose(sf);
    }
    EXPECT_LE(most, size);
    EXPECT_EQ(descriptors(), descriptorsBefore);
    EXPECT_EQ(endPoolThreads(), 0);
}

// Sixteen handles read one record each in turn (a merge): the records are
// each file's, in order, for any size of the pool, and the pool's threads
// stay within its size however many handles read ahead.
TEST(GzipPool, ManyHandlesAtOnceEachReadTheirOwnFileWhateverThePoolsSize) {
    const int files = 4, handles = 16;
    std::vector<std::unique_ptr<TempFile>> paths;
    std::vector<std::vector<Rec>> expected;
    for (int f = 0; f < files; f++) {
        std::string text = fastqRecords(f * 100000, 10000 + f * 1500);  // more than a ring
        paths.emplace_back(new TempFile(gzipMember(text)));
        expected.push_back(readAll(text, Source::Plain));
    }
    int size = kestroWorkerThreads();
    for (int pool : {0, 1, 2, 8}) {
        ASSERT_EQ(endPoolThreads(), 0);
        kestroSetWorkerThreads(pool);
        std::vector<kestroOpenOptions> options(handles);
        std::vector<kestroFile *> open;
        for (int h = 0; h < handles; h++) open.push_back(openPath(paths[h % files]->path, options[h]));
        std::vector<std::vector<Rec>> got(handles);
        std::vector<kestroRecord *> records(handles, nullptr);
        int most = 0;
        for (bool more = true; more;) {  // one record from each in turn
            more = false;
            for (int h = 0; h < handles; h++) {
                if (got[h].size() > 0 && !records[h]) continue;
                records[h] = kestroRead(open[h], records[h]);
                if (records[h]) got[h].push_back(toRec(records[h]));
                more |= records[h] != nullptr;
            }
            if (got[0].size() % 1000 == 1) most = std::max(most, poolThreadsNow());
        }
        for (int h = 0; h < handles; h++) {
            EXPECT_EQ(got[h], expected[h % files]) << "pool " << pool << ", handle " << h;
            kestroClose(open[h]);
        }
        EXPECT_LE(most, pool);
        if (pool > 0) EXPECT_GE(most, 1) << "the pool read ahead";
    }
    kestroSetWorkerThreads(size);
    EXPECT_EQ(endPoolThreads(), 0);
}

// A worker waiting for a pipe whose writer stays open and silent must not
// keep close waiting.
TEST(GzipWorker, CloseDoesNotWaitForASilentWriter) {
    std::string gz = gzipMember(fastqRecords(0, 20000));
    ChildResult child = runInChild("", [&] {
        alarm(60);  // a hang ends the child with SIGALRM
        int ends[2];
        if (pipe(ends) != 0) return;
        std::thread writer([&] {  // a fifth of the data, then silence
            (void)!write(ends[1], gz.data(), gz.size() / 5);
        });
        kestroFile *sf = kestroOpenFd(ends[0], "pipe");
        kestroRecord *r = kestroRead(sf, nullptr);
        printf("%s\n", r ? r->name->data : "none");
        kestroClose(sf);
        writer.join();
        printf("closed\n");
        close(ends[0]);
        close(ends[1]);
    });
    EXPECT_EQ(child.signal, 0);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.out, "r0\nclosed\n");
}

// A child process reads a file handle on: the parent's worker does not exist
// there, so the child inflates in its own thread from where the reader is.
TEST(GzipFork, ChildReadsOnFromWhereTheParentWas) {
    std::string text = fastqRecords(0, 15000);
    TempFile file(gzipMember(text.substr(0, 700000)) + gzipMember(text.substr(700000)));
    std::vector<Rec> all = readAll(text, Source::Plain);
    for (int readFirst : {0, 1, 3000, 14999, 15000}) {
        kestroOpenOptions options;
        kestroFile *sf = openPath(file.path, options);
        kestroRecord *r = nullptr;
        for (int i = 0; i < readFirst; i++) r = kestroRead(sf, r);
        // The child prints every name it reads, resets and prints the first.
        ChildResult child = runInChild("", [&] {
            kestroRecord *mine = sf->record;
            std::string out;
            while ((mine = kestroRead(sf, mine))) out += std::string(mine->name->data) + "\n";
            kestroReset(sf);
            mine = kestroRead(sf, nullptr);
            out += std::string("after reset ") + mine->name->data + "\n";
            kestroClose(sf);
            fputs(out.c_str(), stdout);
        });
        EXPECT_EQ(child.exitCode, 0) << readFirst << child.err;
        EXPECT_EQ(child.out, names(readFirst, 15000) + "after reset r0\n") << readFirst;
        std::vector<Rec> rest;
        while ((r = kestroRead(sf, r))) rest.push_back(toRec(r));  // the parent's own handle is untouched
        EXPECT_EQ(rest, std::vector<Rec>(all.begin() + readFirst, all.end())) << readFirst;
        kestroClose(sf);
    }
}

TEST(GzipFork, AStreamReadByTheParentIsRefusedInTheChild) {
    TempFile file(gzipMember(fastqRecords(0, 10000)));
    int fd = open(file.path.c_str(), O_RDONLY);
    kestroFile *sf = kestroOpenFd(fd, "reads.fq.gz");
    kestroRecord *r = kestroRead(sf, nullptr);
    ASSERT_NE(r, nullptr);
    ChildResult child = runInChild("", [&] {
        while ((r = kestroRead(sf, r))) {
        }
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.err,
              "Cannot read reads.fq.gz in this process: the stream was being read by the process that forked it.\n");
    int rest = 0;
    while ((r = kestroRead(sf, r))) rest++;
    EXPECT_EQ(rest, 9999);
    kestroClose(sf);
    close(fd);
}

// ---- stream handles

// Feeds `bytes` into a pipe from a thread; the read end is `fd`.
struct PipeFeed {
    int fd = -1;
    std::thread writer;
    PipeFeed(const std::string &bytes, bool nonblocking = false) {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe");
        fd = ends[0];
        if (nonblocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        writer = std::thread([bytes, out = ends[1]] {
            for (size_t at = 0; at < bytes.size();) {  // in pieces, so the reader waits now and then
                ssize_t n = write(out, bytes.data() + at, std::min<size_t>(bytes.size() - at, 10000));
                if (n <= 0) break;
                at += n;
            }
            close(out);
        });
    }
    ~PipeFeed() {
        writer.join();
        close(fd);
    }
};

TEST(Streams, DescriptorsAndReadFunctionsReadPlainAndGzip) {
    std::string text = fastqRecords(0, 8000);
    std::vector<Rec> expected = readAll(text, Source::Plain);
    struct Memory {
        std::string bytes;
        size_t at = 0;
    };
    auto readMemory = [](void *context, void *to, uint64_t n) -> int64_t {
        Memory *m = (Memory *)context;
        size_t chunk = std::min<size_t>(n, std::min<size_t>(m->bytes.size() - m->at, 4097));
        memcpy(to, m->bytes.data() + m->at, chunk);
        m->at += chunk;
        return chunk;
    };
    for (bool gzip : {false, true}) {
        std::string bytes = gzip ? gzipMember(text.substr(0, 300000)) + gzipMember(text.substr(300000)) : text;
        const char *kind = gzip ? "gzip" : "plain";
        for (bool nonblocking : {false, true}) {
            PipeFeed feed(bytes, nonblocking);
            kestroFile *sf = kestroOpenFd(feed.fd, nullptr);
            ASSERT_NE(sf, nullptr);
            EXPECT_EQ(sf->type, kestroTypeFastq);
            EXPECT_EQ(readAllFrom(sf), expected) << kind << (nonblocking ? " nonblocking" : "") << " pipe";
        }
        TempFile file(bytes);
        int fd = open(file.path.c_str(), O_RDONLY);
        EXPECT_EQ(readAllFrom(kestroOpenFd(fd, nullptr)), expected) << kind << " file descriptor";
        close(fd);
        Memory memory{bytes};
        EXPECT_EQ(readAllFrom(kestroOpenReader(readMemory, &memory, "memory")), expected) << kind << " function";
    }
}

TEST(Streams, DamageInAGzipStreamIsReportedAfterItsRecords) {
    std::string a = gzipMember(fastqRecords(0, 3000));
    std::string bytes = a + gzipMember(fastqRecords(3000, 10)).substr(0, 20);
    ChildResult child = runInChild("", [&] {
        PipeFeed feed(bytes);
        kestroFile *sf = kestroOpenFd(feed.fd, "pipe");
        kestroRecord *r = nullptr;
        while ((r = kestroRead(sf, r))) printf("%s\n", r->name->data);
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.out, names(0, 2999));
    EXPECT_EQ(child.err, "Failed to read pipe: unexpected end of file\n");
    // A BGZF stream has no end to look at first: its warning comes at its end.
    std::string bgzf = bgzfBytes(fastqRecords(0, 3000), 65280);
    child = runInChild("", [&] {
        PipeFeed feed(bgzf.substr(0, bgzf.size() - 28));
        std::vector<Rec> records = readAllFrom(kestroOpenFd(feed.fd, "pipe"));
        printf("%zu\n", records.size());
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.out, "3000\n");
    EXPECT_EQ(child.err, "Warning: pipe has no BGZF end-of-file block: the file is probably truncated.\n");
}

// An endless stream that does not begin with a record opens at once, its
// type left to the rules; the strict ones refuse it at the first read.
TEST(Streams, EndlessInputWithoutAMarkerOpensAndStrictReadingRefusesIt) {
    ChildResult child = runInChild("", [] {
        alarm(60);  // a hang ends the child with SIGALRM
        int fd = open("/dev/zero", O_RDONLY);
        kestroFile *sf = kestroOpenFd(fd, "zeros");
        printf("%d\n", sf->type == kestroTypeUnknown);
        kestroSetRules(sf, kestroRulesStrict);
        kestroRead(sf, nullptr);
    });
    EXPECT_EQ(child.signal, 0);
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.out, "1\n");
    EXPECT_EQ(child.err, "zeros: not FASTA or FASTQ: line 1 begins with '\\x00'\n");
}

TEST(Streams, ResetEndsTheProcess) {
    for (bool gzip : {false, true}) {
        std::string text = fastqRecords(0, 10);
        TempFile file(gzip ? gzipMember(text) : text);
        ChildResult child = runInChild("", [&] {
            int fd = open(file.path.c_str(), O_RDONLY);
            kestroFile *sf = kestroOpenFd(fd, "reads");
            kestroRead(sf, nullptr);
            kestroReset(sf);
        });
        EXPECT_EQ(child.exitCode, 1);
        EXPECT_EQ(child.err, "Cannot rewind reads: a stream can be read only once.\n");
    }
}

}  // namespace
