// Random access through .fai/.gzi indexes: every region of generated
// genomes (line widths, CR LF, lower case, N runs, BGZF blocks of a few
// bytes) against the text they were made from; the index files read back;
// the failures, each naming the file, the record and the line; threads and
// a forked child fetching from one index; an index over an object read by
// ranges; the C++ face.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "kestro.hpp"

namespace {

// Sequences from a seeded generator are laid out as FASTA text, written plain or as BGZF, and what
// an index returns is compared with substrings of the same bases; short hand-written texts pin
// exact offsets and messages. Opening a path without an index builds one and writes it beside the
// data, and a later opening reads it back, so the order of writing and opening matters. The range
// source tests hold the data bytes in memory, hand over index text made earlier or let it be
// built, and inspect the reads that were asked for. Expected failures go through one helper that
// turns an exception into a kind and a message.
struct Seq {
    std::string name, bases, quality;
};

// Bases of a genome: upper and lower case, N runs.
std::string randomBases(std::mt19937 &random, size_t n) {
    // Holds 15 letters before the terminating NUL, and the modulus 15 below must match that count,
    // or the NUL could be drawn. Upper-case ACGT stands twice, so it comes up twice as often as
    // lower case.
    const char letters[] = "ACGTACGTacgtNRY";
    std::string s;
    while (s.size() < n) {
        // About one step in 50 adds a run of 1 to 30 N, cut to the room left so that the result
        // has exactly n bases.
        if (random() % 50 == 0) s.append(std::min<size_t>(n - s.size(), random() % 30 + 1), 'N');
        else s.push_back(letters[random() % 15]);
    }
    return s;
}

// Breaks each sequence every `width` bases and leaves the last line short: 61 bases at width 60
// give lines of 60 and 1, while 60 bases give one line and no blank one. The quality is not
// written.
std::string fastaText(const std::vector<Seq> &seqs, size_t width, const char *newline = "\n") {
    std::string out;
    for (const Seq &s : seqs) {
        // The comment after the name makes the index tell the two apart: the name must come back
        // as "seq0", not as the whole header line.
        out += ">" + s.name + " some comment" + newline;
        for (size_t at = 0; at < s.bases.size(); at += width) out += s.bases.substr(at, width) + newline;
    }
    return out;
}

// One generator runs through all the sequences, so a sequence depends on the seed and on the
// lengths before it. The same arguments give the same genome in each run.
std::vector<Seq> genome(unsigned seed, std::vector<size_t> lengths) {
    std::mt19937 random(seed);
    std::vector<Seq> seqs;
    for (size_t i = 0; i < lengths.size(); i++) seqs.push_back({"seq" + std::to_string(i), randomBases(random, lengths[i]), ""});
    return seqs;
}

// The file as a path: plain, or BGZF in blocks of `block` bytes of text.
std::string fileOf(const std::string &text, bool bgzf, size_t block = 700) {
    std::string path = tempPath(bgzf ? ".fa.gz" : ".fa");
    writeFile(path, bgzf ? bgzfBytes(text, block) : text);
    return path;
}

// Each region of a table, and a few hundred random ones, against the bases.
void checkRegions(const kestro::IndexedFile &index, const std::vector<Seq> &seqs, unsigned seed) {
    // A failed ASSERT leaves only this function; the calling test goes on with its next statement.
    ASSERT_EQ(index.size(), seqs.size());
    std::mt19937 random(seed);
    for (size_t i = 0; i < seqs.size(); i++) {
        const std::string &bases = seqs[i].bases;
        // Must be at least 1: with an empty sequence n - 1 below would wrap around and random() %
        // n would divide by zero.
        uint64_t n = bases.size();
        ASSERT_EQ(index.name(i), seqs[i].name);
        ASSERT_EQ(index.length(i), n);
        // The fixed regions are half-open and 0-based. They take the first and last base, ends
        // past the sequence, starts at and after its end, an empty region, and the places where
        // lines of 60 or 61 bases break: {59, 61} takes the last base of one 60-base line and the
        // first of the next.
        std::vector<std::pair<uint64_t, uint64_t>> regions = {
            {0, 1}, {n - 1, n}, {0, n}, {0, n + 100}, {n, n + 5}, {n + 5, n + 9}, {5, 5}, {59, 61}, {60, 120}, {61, 62}};
        // Starts lie inside the sequence, but ends may run up to 1999 past the start and so beyond
        // its last base; equal ends ask for nothing.
        for (int k = 0; k < 300; k++) {
            uint64_t a = random() % n, b = a + random() % 2000;
            regions.push_back({a, b});
        }
        for (auto [start, end] : regions) {
            // The test on start is needed because substr throws when the start is past the size.
            // Its count may be too large and is cut: with n = 61 the region {60, 120} expects one
            // base.
            std::string expected = start < n ? bases.substr(start, end - start) : "";
            ASSERT_EQ(index.fetch(i, start, end), expected) << seqs[i].name << ":" << start << "-" << end;
        }
    }
}

// How fastaText and fileOf lay out a genome; the title appears in the trace of a failure.
struct Layout {
    const char *title;
    size_t width;
    const char *newline;
    bool bgzf;
};

TEST(Faidx, EveryRegionOfEveryLayoutEqualsItsBases) {
    // Width 100000 exceeds the longest sequence, which puts each on a single line. Width 1 is the
    // other extreme, where line ends take as many bytes as bases.
    const Layout layouts[] = {{"60 LF", 60, "\n", false},   {"60 LF BGZF", 60, "\n", true},
                              {"61 CRLF", 61, "\r\n", false}, {"7 CRLF BGZF", 7, "\r\n", true},
                              {"one line", 100000, "\n", false}, {"1 wide BGZF", 1, "\n", true}};
    // The lengths sit around the 60-base line: a single base, one short of a full line, exactly
    // full, and one over, then two that span many lines.
    std::vector<Seq> seqs = genome(7, {1, 59, 60, 61, 5000, 2345});
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.title);
        std::string path = fileOf(fastaText(seqs, layout.width, layout.newline), layout.bgzf);
        {
            kestro::IndexedFile built(path);  // no index yet: built and written
            EXPECT_EQ(built.isBgzf(), layout.bgzf);
            checkRegions(built, seqs, 1);
        }
        // Kept to show below that opening with a matching index leaves its text as it was.
        std::string fai = readFile(path + ".fai");
        kestro::IndexedFile read(path);  // from the files just written
        // Another seed, so this pass draws other random regions than the one over the index just
        // built.
        checkRegions(read, seqs, 2);
        EXPECT_EQ(readFile(path + ".fai"), fai);
    }
}

TEST(Faidx, FaiTextIsTheSamtoolsLayout) {
    // The columns are name, bases, offset of the first base, bases per line and bytes per line.
    // The header ">a x\n" takes 5 bytes, so a starts at 5. Its 9 bytes of lines end at 14,
    // ">empty\n" takes 7 and ">b\r\n" 4, so b starts at 25, with 2 bases in lines of 4 bytes
    // because CR LF counts.
    std::string path = fileOf(">a x\nACGTA\nCG\n>empty\n>b\r\nAC\r\nG\r\n", false);
    kestroIndexBuild(path.c_str(), nullptr, nullptr);
    // The empty sequence has no line to address and is left out.
    EXPECT_EQ(readFile(path + ".fai"), "a\t7\t5\t5\t6\nb\t3\t25\t2\t4\n");
    std::string fq = tempPath(".fq");
    // FASTQ adds a sixth column, the offset of the quality. For r1 the header takes 6 bytes, the
    // bases 5 and "+\n" 2, giving 6 and 13. The line "+r2\n" repeats the name and takes 4 bytes,
    // which puts r2's quality at 29.
    writeFile(fq, "@r1 c\nACGT\n+\nIIII\n@r2\nAC\n+r2\n!!\n");
    kestroIndexBuild(fq.c_str(), nullptr, nullptr);
    EXPECT_EQ(readFile(fq + ".fai"), "r1\t4\t6\t4\t5\t13\nr2\t2\t22\t2\t3\t29\n");
}

TEST(Faidx, GziListsTheBlocksAfterTheFirst) {
    std::string text = fastaText(genome(3, {3000}), 60);
    std::string path = fileOf(text, true, 1000);
    kestroIndexBuild(path.c_str(), nullptr, nullptr);
    std::string gzi = readFile(path + ".gzi");
    // Rounds up. The text is a 19-byte header plus 3000 bases and 50 line ends, 3069 bytes, hence
    // 4 blocks and an index of 8 + 16 * 3 = 56 bytes. The empty end block is not counted.
    size_t blocks = (text.size() + 999) / 1000;
    // Fatal on failure, since the copies below read at offsets that this size vouches for.
    ASSERT_EQ(gzi.size(), 8 + 16 * (blocks - 1));
    std::string data = readFile(path);
    uint64_t count = 0, compressed = 0, uncompressed = 0;
    memcpy(&count, gzi.data(), 8);  // little-endian, as this machine
    EXPECT_EQ(count, blocks - 1);
    for (size_t i = 0; i < count; i++) {
        memcpy(&compressed, gzi.data() + 8 + 16 * i, 8);
        memcpy(&uncompressed, gzi.data() + 16 + 16 * i, 8);
        // Entry 0 describes the second block, whose text starts at byte 1000; the first block, at
        // 0 in both files, has no entry.
        EXPECT_EQ(uncompressed, 1000 * (i + 1));
        EXPECT_EQ((unsigned char)data[compressed], 0x1f);  // a member starts there
    }
}

TEST(Faidx, FastqRecordsByNameWithTheirComments) {
    std::string path = tempPath(".fq");
    // r2 wraps its sequence and its quality over two lines each and has no comment; r3 parts name
    // and comment by a tab and ends its lines with CR LF, which must not show in what is returned.
    writeFile(path, "@r1 first read\nACGTN\n+\nIIII#\n@r2\nAC\nGT\n+\n!!\n##\n@r3\tx\r\nA\r\n+\r\nF\r\n");
    kestro::IndexedFile reads(path);
    ASSERT_EQ(reads.type(), kestro::FileType::Fastq);
    kestro::IndexedFile::Record r1 = reads.record("r1"), r2 = reads.record("r2"), r3 = reads.record("r3");
    EXPECT_EQ(r1.comment, "first read");
    EXPECT_EQ(r1.sequence, "ACGTN");
    EXPECT_EQ(r1.quality, "IIII#");
    EXPECT_EQ(r2.name, "r2");
    EXPECT_EQ(r2.comment, "");
    EXPECT_EQ(r2.sequence, "ACGT");
    EXPECT_EQ(r2.quality, "!!##");
    EXPECT_EQ(r3.comment, "x");
    EXPECT_EQ(r3.quality, "F");
    // Exactly the three characters asked for, with no room for a terminator, so the string below
    // is made with an explicit length.
    char quality[3];
    // Record 1 is r2, counted from 0. Positions 1 to 4 of "!!##" are "!##", taken across the line
    // break.
    EXPECT_EQ(kestroIndexFetchQuality(reads.handle(), 1, 1, 4, quality), 3u);
    EXPECT_EQ(std::string(quality, 3), "!##");
    // An unknown name is a std::out_of_range, which failureOf below would not catch as a
    // kestro::Error.
    EXPECT_THROW(reads.record("r4"), std::out_of_range);
}

TEST(Faidx, RegionsInTheSamtoolsForm) {
    // The second name looks like a region of the first, so that "chr1:5" has two readings.
    std::string path = fileOf(">chr1\n" + std::string(3000, 'A') + "\n>chr1:5\nAC\n", false);
    kestro::IndexedFile index(path);
    // `result` is 0 or the expected errno. Region text counts from 1 and includes its end, the
    // results count from 0 and exclude it: "chr1:1,000-2,000" gives 999 and 2000. A full name wins
    // over a region, so "chr1:5" is sequence 1, while "chr1:2999" runs from 2998 to the sequence's
    // end. An explicit end is not cut: "chr1:10-5000" keeps 5000 for 3000 bases.
    struct Case {
        const char *region;
        int result;
        int64_t sequence;
        uint64_t start, end;
    } cases[] = {
        {"chr1", 0, 0, 0, 3000},         {"chr1:1-10", 0, 0, 0, 10},     {"chr1:1,000-2,000", 0, 0, 999, 2000},
        {"chr1:2990-", 0, 0, 2989, 3000}, {"chr1:5", 0, 1, 0, 2},         {"chr1:2999", 0, 0, 2998, 3000},
        {"chr1:10-5000", 0, 0, 9, 5000}, {"chr1:0-5", EINVAL, 0, 0, 0},  {"chr1:9-5", EINVAL, 0, 0, 0},
        {"chr1:x", EINVAL, 0, 0, 0},     {"chr2:1-5", ENOENT, 0, 0, 0},  {"chr2", ENOENT, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Starts at a value that no case expects, so a call that succeeds without setting it is
        // noticed.
        int64_t sequence = -1;
        uint64_t start = 0, end = 0;
        // Cleared for each case, or the errno of an earlier refusal could satisfy a later one.
        errno = 0;
        int got = kestroIndexParseRegion(index.handle(), c.region, strlen(c.region), &sequence, &start, &end);
        if (c.result != 0) {
            EXPECT_EQ(got, -1) << c.region;
            EXPECT_EQ(errno, c.result) << c.region;
            continue;
        }
        EXPECT_EQ(got, 0) << c.region;
        EXPECT_EQ(sequence, c.sequence) << c.region;
        EXPECT_EQ(start, c.start) << c.region;
        EXPECT_EQ(end, c.end) << c.region;
    }
}

// A failure's kind and message.
std::pair<kestro::ErrorKind, std::string> failureOf(const std::function<void()> &call) {
    // Catches only kestro::Error; another exception passes on to the test. When the call returns
    // normally the result is Misuse, a kind that none of the tables using this helper expects, so
    // a missing failure is reported as a mismatch.
    try {
        call();
    } catch (const kestro::Error &e) {
        // The message becomes a std::string here, before the exception that owns the characters is
        // gone.
        return {e.kind(), e.what()};
    }
    return {kestro::ErrorKind::Misuse, "no failure"};
}

TEST(Faidx, FilesThatCannotBeIndexedAreRefusedNamingFileRecordAndLine) {
    // Eight bytes of text in blocks of 4 make two data blocks, followed by the 28-byte end block.
    // Dropping 28 bytes removes just the end block; dropping 40 also cuts 12 bytes off the second
    // data block.
    std::string bgzf = bgzfBytes(">a\nACGT\n", 4);
    struct Case {
        const char *title;
        std::string bytes;
        kestro::ErrorKind kind;
        std::vector<std::string> said;
    } cases[] = {
        {"a wider line inside", ">a\nACG\nACGT\nA\n", kestro::ErrorKind(kestroErrorFormat),
         {"record 1 (a), line 3", "unequal width"}},
        {"a short line inside", ">a\nACG\nA\nACG\n>b\nAC\n", kestro::ErrorKind(kestroErrorFormat),
         {"record 1 (a), line 4", "unequal width"}},
        {"a blank line inside", ">a\nACG\n\nACG\n", kestro::ErrorKind(kestroErrorFormat), {"line 4", "unequal width"}},
        {"CR LF and LF mixed", ">a\nACG\r\nACG\nA\n", kestro::ErrorKind(kestroErrorFormat), {"line 3", "unequal width"}},
        {"a name twice", ">a\nAC\n>b\nAC\n>a x\nAC\n", kestro::ErrorKind(kestroErrorFormat),
         {"record 3", "line 5", "the name a is there twice"}},
        {"FASTQ quality wrapped otherwise", "@r\nACGT\nAC\n+\nIII\nIII\n", kestro::ErrorKind(kestroErrorFormat),
         {"record 1 (r), line 5", "laid out unlike"}},
        {"FASTQ quality too long", "@r\nAC\n+\nIII\n", kestro::ErrorKind(kestroErrorFormat), {"line 4", "longer"}},
        {"FASTQ cut in its quality", "@r\nACGT\n+\nII", kestro::ErrorKind(kestroErrorFormat), {"quality"}},
        {"neither format", "ACGT\n", kestro::ErrorKind(kestroErrorFormat), {"line 1", "neither FASTA"}},
        {"gzip that is not BGZF", gzipBytes(">a\nACGT\n"), kestro::ErrorKind::Input,
         {"not BGZF: rewrite it with `kestro seq -o"}},
        {"BGZF cut inside a block", bgzf.substr(0, bgzf.size() - 40), kestro::ErrorKind::Data, {"truncated BGZF"}},
        {"BGZF without its end block", bgzf.substr(0, bgzf.size() - 28), kestro::ErrorKind::Data,
         {"truncated BGZF", "end-of-file block"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        std::string path = tempPath(".x");
        writeFile(path, c.bytes);
        // No .fai exists for this new path, so opening has to build one and the failure comes out
        // of the constructor.
        auto [kind, message] = failureOf([&] { kestro::IndexedFile index(path); });
        EXPECT_EQ(kind, c.kind) << message;
        EXPECT_NE(message.find(path), std::string::npos) << message;
        for (const std::string &part : c.said) EXPECT_NE(message.find(part), std::string::npos) << message;
        struct stat st;
        EXPECT_NE(stat((path + ".fai").c_str(), &st), 0) << "no index is left behind";
    }
}

TEST(Faidx, AStaleIndexIsRebuiltOrRefusedWhenItCannotBeRewritten) {
    std::string path = fileOf(">a\nACGT\nAC\n", false);
    kestroIndexBuild(path.c_str(), nullptr, nullptr);
    // The file grows after its index: older, and reaching past nothing new.
    struct timespec past[2] = {{1000, 0}, {1000, 0}};
    // Sets the index's times to 1000 seconds after the epoch, so it is older than the data however
    // coarse the file system's clock is.
    utimensat(AT_FDCWD, (path + ".fai").c_str(), past, 0);
    writeFile(path, ">a\nACGT\nACGT\nA\n>b\nGG\n");
    {
        kestro::IndexedFile index(path);
        EXPECT_EQ(index.size(), 2u);
        EXPECT_EQ(index.fetch("a"), "ACGTACGTA");
    }
    // The rebuilt index was also written back. The lines of a take 5 + 5 + 2 bytes after its
    // 3-byte header, and with the 3 bytes of ">b\n" the second sequence starts at 18.
    EXPECT_EQ(readFile(path + ".fai"), "a\t9\t3\t4\t5\nb\t2\t18\t2\t3\n");

    // An index reaching past the end of its file: rebuilt.
    writeFile(path + ".fai", "a\t900\t3\t4\t5\n");
    // This .fai was written after the data, so its age gives nothing away; the 900 bases it claims
    // do.
    EXPECT_EQ(kestro::IndexedFile(path).length(size_t(0)), 9u);

    // A stale index whose name leaves no room for the temporary file's: it
    // cannot be rewritten, and that is said, not served.
    std::string fai = tempPath("");
    // Pads the last path component to 250 bytes, so a name of 20 bytes gets 230 more. That fits
    // the usual limit of 255 and leaves 5 bytes for any suffix. The name tempPath gives must be
    // shorter than 250, or the count would wrap around.
    fai += std::string(250 - (fai.size() - fai.rfind('/') - 1), 'i');
    writeFile(fai, "a\t900\t3\t4\t5\n");
    auto [kind, message] = failureOf([&] { kestro::IndexedFile index(path, fai); });
    EXPECT_EQ(kind, kestro::ErrorKind::Input);
    EXPECT_NE(message.find("does not match " + path), std::string::npos) << message;
    EXPECT_NE(message.find("cannot be rewritten"), std::string::npos) << message;
}

TEST(Faidx, AMissingIndexThatCannotBeWrittenIsUsedFromMemory) {
    std::string path = fileOf(">a\nACGT\nAC\n", false);
    std::string fai = "/nonexistent-directory/x.fai";
    kestro::IndexedFile index(path, fai);
    // Bases 2 to 6 of ACGTAC, across the line break after the fourth.
    EXPECT_EQ(index.fetch("a", 2, 6), "GTAC");
    // Opening can do without the file, but build is asked to write it, so the same path is an
    // error here.
    EXPECT_THROW(kestro::IndexedFile::build(path, fai), kestro::Error);
}

// Six threads fetching random regions from one index at once, its BGZF
// cache a few blocks: evictions while others copy.
void fetchOnThreads(kestro::IndexedFile &index, const std::vector<Seq> &seqs, const std::string &title) {
    // Set before the threads start, so the size does not change under a running fetch.
    index.setCacheSize(30000);
    std::vector<std::thread> threads;
    // One int per thread, each written by its own thread alone. A vector<bool> would pack the
    // flags into shared words and make the writes race.
    std::vector<int> wrong(6, 0);
    for (int t = 0; t < 6; t++) {
        // `t` is captured by value because the loop changes it while the threads run; as the seed
        // it also gives each thread its own repeatable regions.
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int k = 0; k < 400; k++) {
                size_t i = random() % seqs.size();
                uint64_t start = random() % seqs[i].bases.size(), end = start + random() % 5000;
                // Mismatches are counted here and checked on the main thread after the joins. The
                // start is always inside the sequence, so substr cannot throw; an end past it is
                // cut.
                if (index.fetch(i, start, end) != seqs[i].bases.substr(start, end - start)) wrong[t]++;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (int t = 0; t < 6; t++) EXPECT_EQ(wrong[t], 0) << title << " thread " << t;
}

TEST(Faidx, ThreadsFetchFromOneIndexAtOnce) {
    std::vector<Seq> seqs = genome(11, {40000, 30000, 20000});
    for (bool bgzf : {false, true}) {
        std::string path = fileOf(fastaText(seqs, 70), bgzf, 3000);
        kestro::IndexedFile index(path);
        fetchOnThreads(index, seqs, bgzf ? "BGZF" : "plain");
    }
}

TEST(Faidx, AForkedChildGoesOnFetching) {
    std::vector<Seq> seqs = genome(5, {50000});
    std::string path = fileOf(fastaText(seqs, 60), true, 4000);
    kestro::IndexedFile index(path);
    // The cast makes the first argument a position; fetch also takes a name, and a bare 0 can be
    // read as a null pointer.
    ASSERT_EQ(index.fetch(size_t(0), 100, 200), seqs[0].bases.substr(100, 100));  // the parent's cache in use
    // A thread holds the cache's lock, fetching, while the process forks.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        for (int k = 0; !stop; k++) index.fetch(size_t(0), (k * 7919) % 49000, (k * 7919) % 49000 + 900);
    });
    // Only the forking thread exists in the child. A lock held by `busy` at this moment is copied
    // in its locked state, with no thread there to release it, so the library has to cope with
    // that for the child's fetches to finish.
    pid_t child = fork();
    if (child == 0) {
        bool ok = true;
        for (int k = 0; k < 200 && ok; k++) {
            // The largest start is 199 * 241 = 47959, so 1000 bases always fit in the 50000.
            uint64_t start = (uint64_t)k * 241 % 49000;
            ok = index.fetch(size_t(0), start, start + 1000) == seqs[0].bases.substr(start, 1000);
        }
        // The exit status is how the child reports, since a failed expectation in it would not
        // reach the parent's results. _exit also keeps the child from running the parent's exit
        // handlers and the rest of the tests.
        _exit(ok ? 0 : 3);
    }
    // Stopped and joined before the assertions below: one that fails returns from the test, and
    // destroying a thread that is still joinable ends the process.
    stop = true;
    busy.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Faidx, ReverseComplementKeepsCaseAndIupacCodes) {
    std::string bases = "ACGTUacgtuNnRYKMBVDHSW-*";
    // Works in place over the given length. U and T both become A, so a second pass would give T
    // where U stood; N, S, W, the gap and the star are their own complements.
    kestroReverseComplement(&bases[0], bases.size());
    EXPECT_EQ(bases, "*-WSDHBVKMRYnNaacgtAACGT");
}

TEST(Faidx, CallerBufferAndStringFetchesCutAtTheEnd) {
    std::string path = fileOf(">a\nACGTA\nCG\n", false);
    kestroIndex *index = kestroIndexOpen(path.c_str(), nullptr, nullptr);
    char buffer[16] = {};
    // The sequence has 7 bases, so 3 to 100 yields the last 4, and the return value is the only
    // sign of the cut.
    EXPECT_EQ(kestroIndexFetch(index, 0, 3, 100, buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "TACG");
    uint64_t length = 99;
    // A start at the sequence's end gives an empty string rather than null, and overwrites the 99
    // with 0.
    char *text = kestroIndexFetchString(index, 0, 7, 9, &length);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(text, "");
    // The returned string belongs to the caller, who releases it with free, even when it is empty.
    free(text);
    text = kestroIndexFetchString(index, 0, 1, 6, nullptr);
    EXPECT_STREQ(text, "CGTAC");
    free(text);
    kestroIndexClose(index);
}

}  // namespace

namespace {

// An object in memory read by ranges: each read recorded, answered with
// at most `most` bytes (a store's short answers), failing with EIO once
// `failAfter` reads have been answered.
struct MemoryObject {
    std::string bytes;
    uint64_t most = UINT64_MAX;
    size_t failAfter = SIZE_MAX;
    // readAt is called from several threads at once in the threaded test, and they all append to
    // `reads`.
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> reads;  // (offset, n asked)

    // Static so that it fits a plain function pointer; the object comes back through `context`.
    static int64_t readAt(void *context, void *to, uint64_t n, uint64_t offset) {
        MemoryObject &self = *static_cast<MemoryObject *>(context);
        std::lock_guard<std::mutex> lock(self.mutex);
        // A refused read is not recorded, so the count stays put and later reads fail too until
        // failAfter is raised.
        if (self.reads.size() >= self.failAfter) {
            errno = EIO;
            return -1;
        }
        self.reads.push_back({offset, n});
        // Zero means the end of the data. Returning here also keeps the subtraction below from
        // wrapping around.
        if (offset >= self.bytes.size()) return 0;
        // With `most` at 1000, a read of 5000 bytes gets 1000, or fewer near the end, and the
        // caller has to ask again for the rest.
        uint64_t got = std::min({n, self.most, (uint64_t)self.bytes.size() - offset});
        memcpy(to, self.bytes.data() + offset, got);
        return (int64_t)got;
    }
    // The source points at this object, which must outlive any index using it. The size is fixed
    // at this call, so a later change to `bytes` goes unseen by the index; UINT64_MAX stands for
    // the current size.
    kestroRangeSource source(uint64_t size = UINT64_MAX) {
        return kestroRangeSource{readAt, this, size == UINT64_MAX ? bytes.size() : size};
    }
};

}  // namespace

TEST(Faidx, AnIndexOverARangeSourceAnswersAsTheFiles) {
    std::vector<Seq> seqs = genome(13, {1, 61, 5000, 30000});
    const Layout layouts[] = {{"60 LF", 60, "\n", false}, {"7 CRLF BGZF", 7, "\r\n", true}, {"70 LF BGZF", 70, "\n", true}};
    for (const Layout &layout : layouts) {
        SCOPED_TRACE(layout.title);
        std::string path = fileOf(fastaText(seqs, layout.width, layout.newline), layout.bgzf);
        // Opening the path writes the index files that the next line reads, and `local` later
        // serves as the reference for the comment.
        kestro::IndexedFile local(path);
        std::string fai = readFile(path + ".fai"), gzi = layout.bgzf ? readFile(path + ".gzi") : "";
        MemoryObject object;
        object.bytes = readFile(path);
        object.most = 1000;  // every read answered in pieces
        kestroRangeSource source = object.source();
        kestro::IndexedFile given(source, "mem://genome.fa", &fai, layout.bgzf ? &gzi : nullptr);
        EXPECT_EQ(given.isBgzf(), layout.bgzf);
        checkRegions(given, seqs, 3);
        EXPECT_EQ(given.record("seq2").comment, local.record("seq2").comment);
        // Built from one read of the object, in memory: the same answers.
        kestro::IndexedFile built(source, "mem://genome.fa", nullptr);
        checkRegions(built, seqs, 4);
        // Covers the reads of both indexes: none may ask for bytes beyond the object's end, even
        // where the region did.
        for (auto [offset, n] : object.reads) EXPECT_LE(offset + n, object.bytes.size());
    }
}

TEST(Faidx, ThreadsFetchFromOneIndexOverARangeSourceAtOnce) {
    std::vector<Seq> seqs = genome(23, {40000, 30000, 20000});
    for (bool bgzf : {false, true}) {
        std::string path = fileOf(fastaText(seqs, 70), bgzf, 3000);
        // Called only for the index files it writes; the path itself is never opened for fetching
        // here.
        kestroIndexBuild(path.c_str(), nullptr, nullptr);
        std::string fai = readFile(path + ".fai"), gzi = bgzf ? readFile(path + ".gzi") : "";
        MemoryObject object;
        object.bytes = readFile(path);
        // Answers of at most 4096 bytes make longer reads take several calls, which the threads
        // interleave.
        object.most = 4096;
        kestroRangeSource source = object.source();
        kestro::IndexedFile index(source, "mem://genome.fa", &fai, &gzi);
        fetchOnThreads(index, seqs, bgzf ? "BGZF source" : "plain source");
    }
}

TEST(Faidx, AFetchFromARangeSourceAsksForOneSpan) {
    std::vector<Seq> seqs = genome(17, {200000});
    for (bool bgzf : {false, true}) {
        SCOPED_TRACE(bgzf ? "BGZF" : "plain");
        std::string path = fileOf(fastaText(seqs, 60), bgzf, 3000);
        kestro::IndexedFile local(path);
        std::string fai = readFile(path + ".fai"), gzi = bgzf ? readFile(path + ".gzi") : "";
        MemoryObject object;
        object.bytes = readFile(path);
        kestroRangeSource source = object.source();
        kestro::IndexedFile given(source, "mem://genome.fa", &fai, &gzi);
        // Forgets the reads made while opening, so that only the fetch is counted.
        object.reads.clear();
        ASSERT_EQ(given.fetch(size_t(0), 100000, 150000), seqs[0].bases.substr(100000, 50000));
        ASSERT_EQ(object.reads.size(), 1u);
        // No more than the span's bytes (and, for BGZF, the blocks' around it).
        uint64_t span = 50000 / 60 * 61 + 61;
        // The bound for plain data is 833 * 61 + 61 = 50874 bytes, full lines plus one for the
        // partial ends. BGZF gets 9300 more, because a block has to be read whole to be
        // decompressed.
        EXPECT_LE(object.reads[0].second, bgzf ? span + 3 * 3100 : span);
        // A sequence of 200 kb in one fetch: 4 MiB reads at most, each its own.
        object.reads.clear();
        // With no cache, blocks kept from the fetch above cannot stand in for reads.
        given.setCacheSize(0);
        ASSERT_EQ(given.fetch("seq0"), seqs[0].bases);
        for (auto [offset, n] : object.reads) EXPECT_LE(n, 4u << 20);
    }
    // A sequence on one line of 9 MB: three reads of 4 MiB at most.
    std::vector<Seq> chromosome = genome(29, {9000000});
    MemoryObject object;
    object.bytes = fastaText(chromosome, 9000000);
    kestroRangeSource source = object.source();
    // Written by hand: the offset is the byte after the header's line end, and the single line has
    // one byte more than its bases.
    std::string fai = "seq0\t9000000\t" + std::to_string(object.bytes.find('\n') + 1) + "\t9000000\t9000001\n";
    kestro::IndexedFile given(source, "mem://chromosome.fa", &fai);
    object.reads.clear();
    ASSERT_EQ(given.fetch("seq0"), chromosome[0].bases);
    // 4 MiB is 4194304 bytes, so two full reads cover 8388608 of the 9000000 and a third takes the
    // remaining 611392.
    ASSERT_EQ(object.reads.size(), 3u);
    for (auto [offset, n] : object.reads) EXPECT_LE(n, 4u << 20);
}

TEST(Faidx, AnIndexOverARangeSourceRefusesWhatCannotServe) {
    std::string text = fastaText(genome(19, {3000}), 60);
    std::string plainPath = fileOf(text, false), bgzfPath = fileOf(text, true, 1000);
    // Only the BGZF file is indexed. Its .fai also fits the plain file, because the offsets count
    // bytes of uncompressed text.
    kestroIndexBuild(bgzfPath.c_str(), nullptr, nullptr);
    std::string fai = readFile(bgzfPath + ".fai"), gzi = readFile(bgzfPath + ".gzi");
    std::string plain = readFile(plainPath), bgzf = readFile(bgzfPath);
    // Three spoiled indexes: a length that is no number, a length of 90000 where the sequence has
    // 3000 bases, and the right line given twice.
    std::string notFai = "seq0\tx\t1\t60\t61\n", tooLong = "seq0\t90000\t6\t60\t61\n", twice = fai + fai;
    // One byte is too short even for the 8-byte count that opens a .gzi.
    std::string badGzi = "\x01", gzipped = gzipBytes(text);
    // The table refers to the strings above without copying them, so they must live as long as it
    // does. A null `fai` means the index is to be built from the data.
    struct Case {
        const char *title;
        const std::string &bytes;
        const std::string *fai, *gzi;
        kestro::ErrorKind kind;
        const char *said;
    } cases[] = {
        {"BGZF without its .gzi", bgzf, &fai, nullptr, kestro::ErrorKind::Input, "block index (.gzi) was not given"},
        {"no index line", plain, &notFai, nullptr, kestro::ErrorKind::Input, "mem://g.fa.fai line 1 is not an index"},
        {"past the end", plain, &tooLong, nullptr, kestro::ErrorKind::Input, "reaches past the end of the data"},
        {"a name twice", plain, &twice, nullptr, kestro::ErrorKind(kestroErrorFormat), "is there twice"},
        {"a .gzi that is none", bgzf, &fai, &badGzi, kestro::ErrorKind::Input, "mem://g.fa.gzi is not a BGZF block"},
        {"gzip that is not BGZF", gzipped, nullptr, nullptr, kestro::ErrorKind::Input, "not BGZF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        MemoryObject object;
        object.bytes = c.bytes;
        kestroRangeSource source = object.source();
        auto [kind, message] = failureOf([&] { kestro::IndexedFile index(source, "mem://g.fa", c.fai, c.gzi); });
        EXPECT_EQ(kind, c.kind) << message;
        EXPECT_NE(message.find("mem://g.fa"), std::string::npos) << message;
        EXPECT_NE(message.find(c.said), std::string::npos) << message;
    }
    // A source that fails, or ends before its size, mid-fetch: an error
    // naming the object, never fewer bases.
    for (bool bgzfData : {false, true}) {
        MemoryObject object;
        object.bytes = bgzfData ? bgzf : plain;
        kestroRangeSource source = object.source();
        kestro::IndexedFile index(source, "mem://g.fa", bgzfData ? &fai : nullptr, &gzi);
        index.setCacheSize(0);
        // Set to the number of reads already answered, so opening has succeeded and the very next
        // read fails.
        object.failAfter = object.reads.size();
        auto [kind, message] = failureOf([&] { index.fetch("seq0"); });
        EXPECT_EQ(kind, kestro::ErrorKind::Read) << message;
        // The text after the name is the system's message for the EIO that readAt left in errno.
        EXPECT_NE(message.find("Failed to read mem://g.fa: Input/output error"), std::string::npos) << message;
        object.failAfter = SIZE_MAX;
        // Reads past the new end now return 0 instead of -1, which is why this failure is of kind
        // Data and the one before of kind Read.
        object.bytes.resize(object.bytes.size() / 2);  // the object cut short, its size as before
        auto [cutKind, cutMessage] = failureOf([&] { index.fetch("seq0"); });
        EXPECT_EQ(cutKind, kestro::ErrorKind::Data) << cutMessage;
        EXPECT_NE(cutMessage.find("mem://g.fa"), std::string::npos) << cutMessage;
    }
}
