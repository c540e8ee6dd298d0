// gzip output as BGZF: the members and where they are cut, every level and
// thread count giving the same bytes, readers of other tools reading them
// (gzip, bgzip, samtools faidx where installed), compression settings, and
// write failures on the workers reaching the caller.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <random>
#include <thread>

#include "helpers.h"

namespace {

// Text per BGZF block, as bgzip cuts it: even stored, a block fits in 64 KiB.
const size_t blockText = 0xff00;
const int threadCounts[] = {0, 1, 2, 4};

const unsigned char endOfFileBlock[28] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 0x42, 0x43,
                                          0x02, 0,    0x1b, 0,    0x03, 0, 0, 0, 0, 0, 0,    0,    0, 0};

bool haveTool(const std::string &name) {
    static std::map<std::string, bool> known;
    auto found = known.find(name);
    if (found == known.end()) found = known.emplace(name, runCommand("command -v " + name).exitCode == 0).first;
    return found->second;
}

// Writes records[from, to) through a write handle, by the FASTQ writer
// when `fastq`.
void writeRecords(kestroFile *sf, const std::vector<Rec> &records, bool fastq,
                  const kestroWriteOptions *options = nullptr, size_t from = 0, size_t to = SIZE_MAX) {
    for (size_t i = from; i < records.size() && i < to; i++) {
        std::unique_ptr<kestroRecord, void (*)(kestroRecord *)> record(toRecord(records[i]), kestroFreeRecord);
        if (fastq)
            kestroWriteFastq(sf, record.get(), options);
        else
            kestroWriteFasta(sf, record.get(), options);
    }
}

// Writes the records to `path`, gzip with the given settings or plain.
void writeFileOf(const std::string &path, const std::vector<Rec> &records, bool fastq, bool gzip, int level = -1,
                 int threads = -1, const kestroWriteOptions *options = nullptr) {
    kestroOpenOptions open = {path.c_str(), gzip, seqOpenModeWrite};
    kestroFile *sf = kestroOpen(&open);
    if (!sf) throw std::runtime_error("cannot open " + path);
    if (gzip && kestroSetCompression(sf, level, threads) != 0) throw std::runtime_error("settings refused");
    writeRecords(sf, records, fastq, options);
    kestroClose(sf);
}

// gzip to a new temporary file; its path.
std::string writeGzip(const std::vector<Rec> &records, bool fastq, int level, int threads,
                      const kestroWriteOptions *options = nullptr) {
    std::string path = tempPath(".gz");
    writeFileOf(path, records, fastq, true, level, threads, options);
    return path;
}

// The same records as plain text: what every gzip file must hold.
std::string plainText(const std::vector<Rec> &records, bool fastq, const kestroWriteOptions *options = nullptr) {
    std::string path = tempPath(".txt");
    writeFileOf(path, records, fastq, false, -1, -1, options);
    std::string text = readFile(path);
    unlink(path.c_str());
    return text;
}

// Splits BGZF bytes into the text of each member, checking every member on
// its own: the gzip header with the BC extra field and nothing else, BSIZE
// giving the member's size, deflate data that inflates to exactly the member's
// end with its CRC and length right. The last member must be the
// end-of-file block, which is not returned.
std::vector<std::string> bgzfBlocks(const std::string &bytes) {
    static const unsigned char header[16] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 'B', 'C', 2, 0};
    std::vector<std::string> blocks;
    size_t at = 0;
    while (at < bytes.size()) {
        const unsigned char *p = (const unsigned char *)bytes.data() + at;
        size_t left = bytes.size() - at;
        if (left < 28 || memcmp(p, header, 12) != 0 || memcmp(p + 12, header + 12, 4) != 0) {
            ADD_FAILURE() << "no BGZF header at offset " << at;
            return {};
        }
        size_t size = (p[16] | (size_t)p[17] << 8) + 1;
        if (size > left) {
            ADD_FAILURE() << "member at " << at << " runs past the end";
            return {};
        }
        if (size == 28 && memcmp(p, endOfFileBlock, 28) == 0) {
            if (at + 28 != bytes.size()) ADD_FAILURE() << "end-of-file block before the end, at " << at;
            return blocks;
        }
        z_stream z{};
        inflateInit2(&z, 15 + 16);
        std::string text(blockText + 1, '\0');
        z.next_in = (Bytef *)p;
        z.avail_in = (uInt)size;
        z.next_out = (Bytef *)&text[0];
        z.avail_out = (uInt)text.size();
        int status = inflate(&z, Z_FINISH);
        text.resize(text.size() - z.avail_out);
        inflateEnd(&z);
        if (status != Z_STREAM_END || z.avail_in != 0) {
            ADD_FAILURE() << "member at " << at << " does not inflate to its end (zlib " << status << ")";
            return {};
        }
        blocks.push_back(text);
        at += size;
    }
    ADD_FAILURE() << "no BGZF end-of-file block";
    return blocks;
}

// Where the blocks are cut, given the lengths of the records in the text:
// no block is empty or holds more than a block's text; a block that ends
// inside a record is full and the record longer than a block (so a record
// that fits is never split); a block that ends with a record, but the
// last, has no room for the next record.
void expectCutAtRecords(const std::vector<std::string> &blocks, const std::vector<size_t> &recordLengths,
                        const std::string &title) {
    std::map<size_t, size_t> recordAt;  // end offset -> length of the record ending there
    size_t end = 0;
    for (size_t length : recordLengths) recordAt[end += length] = length;
    size_t offset = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
        size_t size = blocks[i].size();
        ASSERT_TRUE(size > 0 && size <= blockText) << title << ": block " << i << " holds " << size;
        offset += size;
        auto containing = recordAt.lower_bound(offset);  // the record in which the block ends
        ASSERT_NE(containing, recordAt.end()) << title << ": text beyond the records";
        if (containing->first != offset) {
            EXPECT_EQ(size, blockText) << title << ": block " << i << " ends inside a record but is not full";
            EXPECT_GT(containing->second, blockText) << title << ": block " << i << " splits a record that fits";
        } else if (i + 1 < blocks.size()) {
            auto next = std::next(containing);
            ASSERT_NE(next, recordAt.end());
            EXPECT_GT(size + next->second, blockText) << title << ": block " << i << " ends early";
        }
    }
    EXPECT_EQ(offset, end) << title;
}

std::vector<size_t> textLengths(const std::vector<Rec> &records, bool fastq) {
    std::vector<size_t> lengths;
    for (const Rec &r : records) {
        size_t header = 1 + r.name.size() + (r.comment.empty() ? 0 : 1 + r.comment.size()) + 1;
        if (fastq)
            lengths.push_back(header + r.sequence.size() + 3 + r.quality.size() + 1);
        else
            lengths.push_back(header + r.sequence.size() + (r.sequence.empty() ? 0 : 1));
    }
    return lengths;
}

// What gzip -dc and bgzip -d make of a file: the text, and nothing on
// standard error. Skipped for a tool that is not installed.
void expectToolsRead(const std::string &path, const std::string &text, const std::string &title) {
    for (const char *command : {"gzip -dc", "bgzip -d -c"}) {
        std::string tool(command, strchr(command, ' '));
        if (!haveTool(tool)) continue;
        ChildResult run = runCommand(std::string(command) + " '" + path + "'");
        EXPECT_EQ(run.exitCode, 0) << title << ": " << command << ": " << run.err;
        EXPECT_EQ(run.err, "") << title << ": " << command;
        EXPECT_TRUE(run.out == text) << title << ": " << command << " gives other text";
    }
}

// Records of a deterministic mix: short reads of varied lengths with and
// without comments, and among them the awkward sizes: an empty record,
// records of exactly a block's text, one byte less and more, two full
// blocks in a row, and records several blocks long.
std::vector<Rec> generatedReads(size_t count) {
    std::mt19937 random(20240611);
    auto letters = [&](const char *alphabet, size_t n) {
        size_t k = strlen(alphabet);
        std::string s(n, ' ');
        for (char &c : s) c = alphabet[random() % k];
        return s;
    };
    // A FASTQ record of exactly `size` bytes of text: name + 2 x sequence + 6.
    auto ofSize = [&](size_t size) {
        std::string name = size % 2 ? "x" : "xy";
        size_t n = (size - 6 - name.size()) / 2;
        return fq(name, "", letters("ACGT", n), letters("#+5?@AIJ", n));
    };
    std::vector<Rec> records;
    for (size_t i = 0; i < count; i++) {
        switch (i) {
        case 5: records.push_back(fq("", "", "", "")); break;
        case 300: records.push_back(ofSize(blockText)); break;
        case 301: records.push_back(ofSize(blockText)); break;
        case 700: records.push_back(ofSize(blockText - 1)); break;
        case 1100: records.push_back(ofSize(blockText + 1)); break;
        case 1500: records.push_back(ofSize(3 * blockText + 1234)); break;
        case 1501: records.push_back(ofSize(2 * blockText)); break;
        default: {
            size_t n = random() % 320;
            std::string comment = random() % 3 ? "" : "1:N:0:" + letters("ACGT", 8);
            records.push_back(fq("read" + std::to_string(i), comment, letters("ACGTN", n), letters("#+5?@AIJ", n)));
        }
        }
    }
    return records;
}

// Every level, every thread count: the same bytes for a level whatever the
// threads; the blocks cut as they should be; the text exactly the plain
// writer's; read back by kestro, gzip and bgzip alike.
TEST(BgzfOutput, EveryLevelAndThreadCountGivesTheSameText) {
    struct Input {
        const char *title;
        std::vector<Rec> records;
        bool fastq;
    };
    std::vector<Input> inputs = {{"FASTA reading cases", {}, false}, {"FASTQ reading cases", {}, true},
                                 {"generated reads", generatedReads(2000), true}};
    for (const ReadCase &c : fastaReadCases())
        inputs[0].records.insert(inputs[0].records.end(), c.expected.begin(), c.expected.end());
    for (const ReadCase &c : fastqReadCases())
        inputs[1].records.insert(inputs[1].records.end(), c.expected.begin(), c.expected.end());
    for (const Input &input : inputs) {
        std::string text = plainText(input.records, input.fastq);
        std::string plainPath = tempPath(".txt");
        writeFile(plainPath, text);
        std::vector<Rec> expected = readAllPath(plainPath);
        unlink(plainPath.c_str());
        for (int level = 0; level <= 12; level++) {
            std::string first;
            for (int threads : threadCounts) {
                std::string title = std::string(input.title) + ", level " + std::to_string(level) + ", " +
                                    std::to_string(threads) + " threads";
                std::string path = writeGzip(input.records, input.fastq, level, threads);
                std::string bytes = readFile(path);
                if (threads == 0) {
                    first = bytes;
                    std::vector<std::string> blocks = bgzfBlocks(bytes);
                    std::string joined;
                    for (const std::string &b : blocks) joined += b;
                    EXPECT_TRUE(joined == text) << title;
                    expectCutAtRecords(blocks, textLengths(input.records, input.fastq), title);
                    expectToolsRead(path, text, title);
                    EXPECT_EQ(readAllPath(path), expected) << title;
                } else {
                    EXPECT_TRUE(bytes == first) << title << ": other bytes than in the caller's thread";
                }
                unlink(path.c_str());
            }
        }
    }
}

// The stated default level is the one used, whether asked for with -1 or
// not asked at all: 6 for FASTQ, 7 for FASTA, chosen by the first record;
// and level 0 stores.
TEST(BgzfOutput, DefaultLevelFollowsTheFormatAndLevelZeroStores) {
    std::vector<Rec> records = generatedReads(400);
    for (bool fastq : {true, false}) {
        SCOPED_TRACE(fastq ? "FASTQ" : "FASTA");
        std::string stated = writeGzip(records, fastq, fastq ? 6 : 7, 0);
        std::string other = writeGzip(records, fastq, fastq ? 7 : 6, 0);
        std::string byDefault = writeGzip(records, fastq, -1, -1);
        std::string unset = tempPath(".gz");
        kestroOpenOptions open = {unset.c_str(), true, seqOpenModeWrite};
        kestroFile *sf = kestroOpen(&open);
        writeRecords(sf, records, fastq);
        kestroClose(sf);
        ASSERT_FALSE(readFile(stated) == readFile(other));  // the levels tell apart here
        EXPECT_TRUE(readFile(byDefault) == readFile(stated));
        EXPECT_TRUE(readFile(unset) == readFile(stated));
        for (const std::string &path : {stated, other, byDefault, unset}) unlink(path.c_str());
    }

    std::string stored = writeGzip(records, true, 0, 2);
    std::string text = plainText(records, true);
    std::vector<std::string> blocks = bgzfBlocks(readFile(stored));
    // Stored deflate blocks: five bytes of framing each, the text as it is.
    EXPECT_EQ(readFile(stored).size(), text.size() + blocks.size() * (18 + 5 + 8) + 28);
    unlink(stored.c_str());
}

// Text that does not shrink (random bytes) still makes members of at most
// 64 KiB, whose BSIZE the parser checks.
TEST(BgzfOutput, IncompressibleTextStillFitsItsBlocks) {
    std::mt19937 random(7);
    std::vector<Rec> records;
    for (int i = 0; i < 8; i++) {
        std::string sequence(40000, ' ');
        for (char &c : sequence) c = (char)random();
        records.push_back(fa("r" + std::to_string(i), "", sequence));
    }
    for (int level : {1, 6, 12}) {
        std::string path = writeGzip(records, false, level, 2);
        std::string joined;
        for (const std::string &b : bgzfBlocks(readFile(path))) joined += b;
        EXPECT_TRUE(joined == plainText(records, false)) << level;
        unlink(path.c_str());
    }
}

// samtools faidx indexes a BGZF FASTA written by kestro and fetches a
// region through the index, which seeks to the block holding it.
TEST(BgzfOutput, SamtoolsFetchesARegion) {
    if (!haveTool("samtools")) GTEST_SKIP() << "samtools is not installed";
    std::mt19937 random(11);
    std::vector<Rec> contigs;
    for (int i = 0; i < 5; i++) {
        std::string sequence(150000 + 7919 * i, ' ');
        for (char &c : sequence) c = "ACGTacgtN"[random() % 9];
        contigs.push_back(fa("contig" + std::to_string(i), "", sequence));
    }
    kestroWriteOptions wrapped = {60, true, kestroCaseAsIs};
    std::string path = writeGzip(contigs, false, -1, 2, &wrapped);
    ChildResult index = runCommand("samtools faidx '" + path + "'");
    ASSERT_EQ(index.exitCode, 0) << index.err;
    ChildResult region = runCommand("samtools faidx '" + path + "' contig3:123456-123999");
    EXPECT_EQ(region.exitCode, 0) << region.err;
    std::string wanted = contigs[3].sequence.substr(123455, 544);
    std::string expected = ">contig3:123456-123999\n";
    for (size_t at = 0; at < wanted.size(); at += 60) expected += wanted.substr(at, 60) + "\n";
    EXPECT_EQ(region.out, expected);
    for (const char *suffix : {"", ".fai", ".gzi"}) unlink((path + suffix).c_str());
}

// gzip to a descriptor: standard output, left open by kestroClose.
TEST(BgzfOutput, DescriptorOutputIsBgzfAndStaysOpen) {
    std::vector<Rec> records = generatedReads(600);
    ChildResult child = runInChild("", [&] {
        kestroFile *sf = kestroOpenWriteFd(1, true, nullptr);
        kestroSetCompression(sf, 1, 2);
        writeRecords(sf, records, true);
        kestroClose(sf);
        fputs(fcntl(1, F_GETFD) == -1 ? "closed" : "open", stderr);
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.err, "open");
    std::string joined;
    for (const std::string &b : bgzfBlocks(child.out)) joined += b;
    EXPECT_TRUE(joined == plainText(records, true));
}

// A child process (fork) with a copy of a handle whose workers run in the
// parent: closing it there neither hangs nor writes, writing there is
// refused with a message, and the parent's file comes out whole.
TEST(BgzfOutput, ForkedChildLeavesTheParentsHandleAlone) {
    std::vector<Rec> records = generatedReads(600);
    std::string path = tempPath(".gz");
    kestroOpenOptions open = {path.c_str(), true, seqOpenModeWrite};
    kestroFile *sf = kestroOpen(&open);
    ASSERT_EQ(kestroSetCompression(sf, 1, 2), 0);
    writeRecords(sf, records, true, nullptr, 0, 300);  // about 100 KB: the workers are running
    ChildResult closing = runInChild("", [&] { kestroClose(sf); });
    ChildResult writing = runInChild("", [&] { writeRecords(sf, records, true, nullptr, 300, 600); });
    writeRecords(sf, records, true, nullptr, 300, 600);
    kestroClose(sf);
    EXPECT_EQ(closing.exitCode, 0);
    EXPECT_EQ(closing.err, "");
    EXPECT_EQ(writing.exitCode, 1);
    EXPECT_EQ(writing.err, "Cannot write " + path + ": its compression threads belong to the parent process.\n");
    std::string joined;
    for (const std::string &b : bgzfBlocks(readFile(path))) joined += b;
    EXPECT_TRUE(joined == plainText(records, true));
    unlink(path.c_str());
}

// Threads of this process. ThreadSanitizer starts one of its own with the
// first thread made: the first call makes and joins one, so that counts
// taken after it compare.
int threadsNow() {
    static bool settled = (std::thread([] {}).join(), true);
    (void)settled;
    int count = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.') count++;
    closedir(dir);
    return count;
}

// The thread count once threads that were joined have left the process: a
// joined thread can stay listed for a moment while the kernel ends it.
// One still running (blocked, say) keeps it high, and the check fails.
int threadsAfterJoining(int expected) {
    int count = threadsNow();
    for (int i = 0; i < 5000 && count > expected; i++) {
        usleep(1000);
        count = threadsNow();
    }
    return count;
}

// Threads: the pool's, up to its size whatever the handle asks, and none
// for output of one block, for a handle that asks for none, or with an
// empty pool. The bytes are the same in every case.
TEST(BgzfOutput, ThreadsAreThePoolsAndTheBytesTheSameForAnySize) {
    kestroRecord *record = toRecord(fq("r", "", std::string(1000, 'A'), std::string(1000, 'I')));
    int size = kestroWorkerThreads();
    std::map<size_t, std::string> bytesOf;  // by records
    for (int pool : {0, 1, 2, 8}) {
        for (int threads : threadCounts) {
            for (size_t records : {(size_t)10, (size_t)200}) {
                std::string title = "pool " + std::to_string(pool) + ", " + std::to_string(threads) + " threads, " +
                                    std::to_string(records) + " records";
                ASSERT_EQ(endPoolThreads(), 0);
                kestroSetWorkerThreads(pool);
                std::string path = tempPath(".gz");
                kestroOpenOptions open = {path.c_str(), true, seqOpenModeWrite};
                kestroFile *sf = kestroOpen(&open);
                ASSERT_EQ(kestroSetCompression(sf, 1, threads), 0);
                for (size_t i = 0; i < records; i++) kestroWriteFastq(sf, record, nullptr);
                bool oneBlock = records * 2007 <= blockText;  // "@r\n" + 1000 + "\n+\n" + 1000 + "\n"
                int workers = poolThreadsNow();
                if (oneBlock || threads == 0 || pool == 0) EXPECT_EQ(workers, 0) << title;
                else EXPECT_TRUE(workers >= 1 && workers <= pool) << title << ": " << workers;
                kestroClose(sf);
                std::string bytes = readFile(path);
                if (!bytesOf.count(records)) bytesOf[records] = bytes;
                EXPECT_EQ(bytes, bytesOf[records]) << title;
                unlink(path.c_str());
            }
        }
    }
    kestroSetWorkerThreads(size);
    kestroFreeRecord(record);
}

TEST(BgzfOutput, SettingsAreRefusedWhereTheyCannotApply) {
    std::string readable = tempPath(".fa");
    writeFile(readable, ">r\nA\n");
    kestroOpenOptions readOptions = {readable.c_str(), false, seqOpenModeRead};
    std::string plainPath = tempPath(".txt"), gzipPath = tempPath(".gz");
    kestroOpenOptions plainOptions = {plainPath.c_str(), false, seqOpenModeWrite};
    kestroOpenOptions gzipOptions = {gzipPath.c_str(), true, seqOpenModeWrite};
    kestroFile *reader = kestroOpen(&readOptions), *plain = kestroOpen(&plainOptions), *gzip = kestroOpen(&gzipOptions);
    struct {
        const char *title;
        kestroFile *sf;
        int level, threads;
        int result;
    } cases[] = {
        {"no handle", nullptr, 6, 0, -1},
        {"a read handle", reader, 6, 0, -1},
        {"a plain write handle", plain, 6, 0, -1},
        {"level below -1", gzip, -2, 0, -1},
        {"level above 12", gzip, 13, 0, -1},
        {"threads below -1", gzip, 6, -2, -1},
        {"threads above 256", gzip, 6, 257, -1},
        {"the defaults", gzip, -1, -1, 0},
        {"the lowest", gzip, 0, 0, 0},
        {"the highest", gzip, 12, 256, 0},
        {"a change of mind", gzip, 1, 2, 0},
    };
    for (auto &c : cases) {
        errno = 0;
        EXPECT_EQ(kestroSetCompression(c.sf, c.level, c.threads), c.result) << c.title;
        EXPECT_EQ(errno, c.result ? EINVAL : 0) << c.title;
    }
    kestroRecord *record = toRecord(fa("r", "", "ACGT"));
    kestroWriteFasta(gzip, record, nullptr);
    errno = 0;
    EXPECT_EQ(kestroSetCompression(gzip, 6, 0), -1) << "after the first write";
    EXPECT_EQ(errno, EINVAL);
    kestroClose(gzip);
    EXPECT_EQ(gunzipFile(gzipPath), ">r\nACGT\n");
    // Before any record, bytes already given to the handle fix the settings too.
    gzip = kestroOpen(&gzipOptions);
    kestro_internal::appendToBuffer(gzip, ">", 1);
    EXPECT_EQ(kestroSetCompression(gzip, 6, 0), -1) << "after bytes were buffered";
    kestroClose(gzip);
    kestroClose(plain);
    kestroClose(reader);
    kestroFreeRecord(record);
    for (const std::string &path : {readable, plainPath, gzipPath}) unlink(path.c_str());
}

// A failed write, in the caller's thread or on a worker, in a block or in
// the end-of-file block, ends the process with the file and the reason:
// a full device, and a file that grows past the size limit (EFBIG once
// SIGXFSZ is ignored).
TEST(BgzfOutput, FailedWritesEndTheProcess) {
    std::string limited = tempPath(".gz");
    const size_t sizeLimit = 100000;
    std::vector<Rec> reads = generatedReads(3000);  // about 0.5 MB compressed
    struct {
        const char *path;
        size_t records;
        bool fails;
        const char *reason;
    } cases[] = {
        {"/dev/full", 1, true, "No space left on device"},
        {"/dev/full", 200, true, "No space left on device"},
        {"/dev/full", 3000, true, "No space left on device"},
        {limited.c_str(), 200, false, ""},
        {limited.c_str(), 3000, true, "File too large"},
    };
    for (auto &c : cases) {
        if (c.path != limited && access(c.path, W_OK) != 0) continue;
        std::vector<Rec> records(reads.begin(), reads.begin() + c.records);
        for (int threads : threadCounts) {
            ChildResult child = runInChild("", [&] {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit = {sizeLimit, sizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
                writeFileOf(c.path, records, true, true, 1, threads);
            });
            std::string title = std::string(c.path) + ", " + std::to_string(threads) + " threads, " +
                                std::to_string(c.records) + " records";
            EXPECT_EQ(child.exitCode, c.fails ? 1 : 0) << title << ": " << child.err;
            EXPECT_EQ(child.err, c.fails ? std::string("Failed to write ") + c.path + ": " + c.reason + "\n" : "")
                << title;
        }
    }
    unlink(limited.c_str());
}

struct Failure {
    kestroErrorKind kind;
    int code;
    std::string filename, message;
};

void throwFailure(const kestroError *error, void *) {
    throw Failure{error->kind, error->code, error->filename ? error->filename : "", error->message};
}

// With a handler that throws, the failure of a worker's write unwinds out of
// a later call on the caller's thread, once; the handle then closes, leaving
// no thread behind (and, under ASan, nothing allocated).
TEST(BgzfOutput, FailureThroughAHandlerUnwindsAndTheHandleCloses) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    ASSERT_EQ(endPoolThreads(), 0);
    int before = threadsNow();
    std::vector<Rec> reads = generatedReads(3000);
    struct HandlerScope {
        HandlerScope() { kestroSetErrorHandler(throwFailure, nullptr); }
        ~HandlerScope() { kestroSetErrorHandler(nullptr, nullptr); }
    } scope;
    for (int threads : threadCounts) {
        for (size_t records : {(size_t)1, (size_t)3000}) {
            std::string title = std::to_string(threads) + " threads, " + std::to_string(records) + " records";
            kestroOpenOptions options = {"/dev/full", true, seqOpenModeWrite};
            kestroFile *sf = kestroOpen(&options);
            kestroSetCompression(sf, 1, threads);
            std::vector<Failure> failures;
            size_t written = 0;
            try {
                for (; written < records; written++) writeRecords(sf, reads, true, nullptr, written, written + 1);
            } catch (const Failure &f) {
                failures.push_back(f);
            }
            try {
                kestroClose(sf);
            } catch (const Failure &f) {
                failures.push_back(f);
            }
            ASSERT_FALSE(failures.empty()) << title;
            // One failure, seen on a write or else on closing; closing after
            // a failed write repeats it.
            for (const Failure &f : failures) {
                EXPECT_EQ(f.kind, kestroErrorWrite) << title;
                EXPECT_EQ(f.code, ENOSPC) << title;
                EXPECT_EQ(f.filename, "/dev/full") << title;
                EXPECT_EQ(f.message, "Failed to write /dev/full: No space left on device") << title;
            }
            // A single block is written only when closing; of many, a failed
            // write reaches the caller while it still writes, since the
            // ring of blocks waiting to be written is short.
            EXPECT_EQ(written < records, records > 1) << title << ": " << written << " written";
            if (before >= 0) {
                EXPECT_EQ(endPoolThreads(), 0) << title;
                EXPECT_EQ(threadsAfterJoining(before), before) << title;
            }
        }
    }
}

}  // namespace
