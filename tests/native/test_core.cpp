// Strings, records and the handle: open, fill, type guess, reset, close,
// standard input, and the read errors that must not pass for end of input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "helpers.h"

using namespace kestro_internal;

namespace {

// ---- strings and records

TEST(Strings, GrowToTheNextPowerOfTwoWhenTheZeroByteWouldNotFit) {
    // The zero byte counts towards the capacity: 255 characters plus the zero fill 256 exactly, so
    // nothing grows yet. The 256th character needs 257 bytes, and the capacity doubles to 512.
    kestroString *s = newString(256);
    for (int i = 0; i < 255; i++) appendChar(s, 'a');
    EXPECT_EQ(s->capacity, 256u);
    appendChar(s, 'a');
    EXPECT_EQ(s->capacity, 512u);
    EXPECT_EQ(s->length, 256u);

    // The same edge from a smaller start: 127 characters and the zero byte fit in 128, one more
    // needs 129 and gives 256.
    kestroString *t = newString(128);
    for (int i = 0; i < 127; i++) appendChar(t, 'b');
    EXPECT_EQ(t->capacity, 128u);
    appendChar(t, 'b');
    EXPECT_EQ(t->capacity, 256u);

    // Appending no bytes must leave length and capacity as they are. The run of 1000 needs 1001
    // bytes with its zero, so a single append goes from 256 past 512 to 1024.
    kestroString *u = newString(256);
    std::string run(1000, 'x');
    appendBytes(u, run.data(), 0);
    EXPECT_EQ(u->capacity, 256u);
    EXPECT_EQ(u->length, 0u);
    appendBytes(u, run.data(), run.size());
    EXPECT_EQ(u->capacity, 1024u);
    EXPECT_EQ(u->length, 1000u);
    EXPECT_EQ(std::string(u->data, u->length), run);
    // The characters and the struct are separate heap blocks. The data goes first, because its
    // pointer is read from the struct.
    for (kestroString *x : {s, t, u}) {
        free(x->data);
        free(x);
    }
}

// Losing the bytes of a failed growth would hand out a shortened record as
// if it were whole; the process ends with a message instead.
TEST(Strings, FailedGrowthEndsTheProcessWithAMessage) {
    // The growth failure exits the process, so it has to happen in a child whose exit status and
    // standard error can be examined.
    ChildResult child = runInChild("", [] {
        kestroString *s = newString(16);
        s->length = 1ull << 42;  // pretend: no allocator gives 8 TiB
        // Room for the pretended text and its zero byte, nothing more, so the next character
        // forces a growth. The real block is still 16 bytes: the failure must come before anything
        // is stored at the pretended length. The size in the message is 2^42 + 1, the old length
        // plus the new character.
        s->capacity = s->length + 1;
        appendChar(s, 'x');
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.err, "Out of memory: cannot hold a record field of 4398046511105 bytes\n");
}

// A FASTA record has no quality string at all, so code that handles both types must test for null.
// Clearing sets lengths and zero bytes but gives no memory back.
TEST(Records, NewClearAndFree) {
    kestroRecord *fasta = newRecord(kestroTypeFasta);
    EXPECT_EQ(fasta->type, kestroTypeFasta);
    EXPECT_EQ(fasta->quality, nullptr);

    kestroRecord *fastq = newRecord(kestroTypeFastq);
    EXPECT_EQ(fastq->type, kestroTypeFastq);
    for (kestroString *s : {fastq->name, fastq->comment, fastq->sequence, fastq->quality}) {
        EXPECT_EQ(s->length, 0u);
        EXPECT_EQ(s->data[0], 0);
    }

    // 700 characters and a zero byte take every string to 1024, a capacity no new record starts
    // with, so the checks after clearing can tell a kept block from a fresh one.
    std::string longText(700, 'z');
    for (kestroString *s : {fastq->name, fastq->comment, fastq->sequence, fastq->quality})
        appendBytes(s, longText.data(), longText.size());
    clearRecord(fastq, kestroTypeFasta);  // FASTA leaves the quality alone
    EXPECT_EQ(fastq->type, kestroTypeFasta);
    EXPECT_EQ(fastq->quality->length, 700u);
    for (kestroString *s : {fastq->name, fastq->comment, fastq->sequence}) {
        EXPECT_EQ(s->length, 0u);
        EXPECT_EQ(s->data[0], 0);
        EXPECT_EQ(s->capacity, 1024u);  // blocks are kept for the next record
    }
    // Clearing for FASTQ is what empties the quality. Without it, the 700 characters left over
    // from before would be taken for part of the next record's quality.
    clearRecord(fastq, kestroTypeFastq);
    EXPECT_EQ(fastq->type, kestroTypeFastq);
    EXPECT_EQ(fastq->quality->length, 0u);
    EXPECT_EQ(fastq->quality->capacity, 1024u);

    // Null is accepted and ignored; the FASTA record then shows that freeing copes with a missing
    // quality string.
    kestroFreeRecord(nullptr);
    kestroFreeRecord(fasta);
    kestroFreeRecord(fastq);
}

// ---- opening

struct Opened {
    // The handle keeps a pointer to `options`, and `options` points into `path`. Both must
    // therefore outlive the handle and stay at the same address, so an Opened must not be copied
    // or moved.
    std::string path;
    kestroOpenOptions options;
    kestroFile *sf;
    Opened(const std::string &bytes, bool gzipFlag, const char *suffix = ".txt") {
        path = tempPath(suffix);
        writeFile(path, bytes);
        // `path` must have its final value by now, since c_str() is stored and not copied here.
        // Changing the string later could leave the options with a dangling pointer.
        options = {path.c_str(), gzipFlag, seqOpenModeRead};
        sf = kestroOpen(&options);
    }
    // The handle is closed before its file is removed. A failed open leaves `sf` null, which
    // kestroClose accepts, so a test may return early from an ASSERT.
    ~Opened() {
        kestroClose(sf);
        unlink(path.c_str());
    }
};

// When reading, isGzipped is a result: kestroOpen overwrites the caller's value in both
// directions, false to true for gzip data and true to false for plain text.
TEST(Open, GzipIsDecidedByTheMagicBytesNotTheFlag) {
    Opened gz(gzipBytes(">r1\nAC\n"), false, ".gz");
    ASSERT_NE(gz.sf, nullptr);
    EXPECT_TRUE(gz.options.isGzipped);
    EXPECT_EQ(gz.sf->type, kestroTypeFasta);
    kestroRecord *r = kestroRead(gz.sf, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(toRec(r), fa("r1", "", "AC"));

    Opened plain("@r1\nA\n+\nI\n", true);
    EXPECT_FALSE(plain.options.isGzipped);
    EXPECT_EQ(plain.sf->type, kestroTypeFastq);

    // The magic is two bytes long, so a file holding just the first of them is plain text, here
    // without a marker.
    Opened oneByte("\x1f", true);
    EXPECT_FALSE(oneByte.options.isGzipped);
    EXPECT_EQ(oneByte.sf->type, kestroTypeUnknown);
}

// The type guess has already read this 7-byte file, yet the handle must look as if nothing had
// been read: no record, an empty buffer and a clear end flag.
TEST(Open, FreshReadHandle) {
    Opened h(">r1\nAC\n", false);
    EXPECT_EQ(h.sf->record, nullptr);
    EXPECT_EQ(h.sf->buffer.offset, 0u);
    EXPECT_EQ(h.sf->buffer.left, 0u);  // rewound after the guess
    EXPECT_EQ(h.sf->buffer.total, 0u);
    EXPECT_FALSE(h.sf->eof);
    EXPECT_EQ(h.sf->state, 0);
    EXPECT_FALSE(h.sf->isStdin);
    EXPECT_FALSE(h.sf->isStdout);
    EXPECT_EQ(h.sf->options, &h.options);
}

// Here the end flag is already set after opening, unlike for other files without a marker, which
// are rewound. The readers return null for an exhausted handle before the type matters, so the
// typed ones do not refuse it either.
TEST(Open, EmptyFile) {
    Opened h("", false);
    ASSERT_NE(h.sf, nullptr);
    EXPECT_EQ(h.sf->type, kestroTypeUnknown);
    EXPECT_TRUE(h.sf->eof);
    EXPECT_EQ(kestroRead(h.sf, nullptr), nullptr);
    EXPECT_EQ(kestroReadFasta(h.sf, nullptr), nullptr);  // exhausted: null whatever the type
    EXPECT_EQ(kestroReadFastq(h.sf, nullptr), nullptr);
}

// The first '>' or '@' anywhere in the input decides, even in the middle of a line: in "x>y@z" the
// '>' comes first, so the file is FASTA. The long inputs make the search go on well past the
// start.
TEST(Open, TypeGuess) {
    struct {
        std::string input;
        kestroFileType type;
    } cases[] = {
        {">r\nA\n", kestroTypeFasta},
        {"text first @r1 and later >r2\n", kestroTypeFastq},
        {"x>y@z", kestroTypeFasta},
        {std::string(20000, 'x') + "\n>late\nAC\n", kestroTypeFasta},
        {std::string(40000, 'y') + "@late\n", kestroTypeFastq},
        {"no markers\n", kestroTypeUnknown},
    };
    for (const auto &c : cases) {
        Opened h(c.input, false);
        EXPECT_EQ(h.sf->type, c.type) << c.input.substr(0, 40);
        // Asking again must give the same answer and leave the handle rewound, also when the
        // answer is still unknown.
        EXPECT_EQ(kestroGuessType(h.sf), c.type);
        EXPECT_FALSE(h.sf->eof) << "rewound";
        EXPECT_EQ(h.sf->buffer.left, 0u);
    }
    // A marker far into a gzip file is found as well, and the file rewound.
    Opened gz(gzipBytes(std::string(50000, '-') + ">r1 late\nACGT\n"), false, ".gz");
    EXPECT_EQ(gz.sf->type, kestroTypeFasta);
    // Reading starts again at the first byte, so the reader itself has to pass over the 50000
    // dashes to reach the marker.
    kestroRecord *r = kestroRead(gz.sf, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(toRec(r), fa("r1", "late", "ACGT"));
}

TEST(Open, GuessOnADecidedHandleReadsNothing) {
    Opened h(">r1\nAC\n", false);
    h.sf->buffer.offset = 3;  // a position the guess must not disturb
    h.sf->buffer.left = 2;
    EXPECT_EQ(kestroGuessType(h.sf), kestroTypeFasta);
    EXPECT_EQ(h.sf->buffer.offset, 3u);
    EXPECT_EQ(h.sf->buffer.left, 2u);
    // The position was made up and describes no bytes that were read, so the buffer is emptied
    // again before the destructor closes the handle.
    h.sf->buffer.offset = h.sf->buffer.left = 0;
}

TEST(Open, MissingPathEndsTheProcessButWriteModeCreatesIt) {
    std::string path = tempPath(".missing");
    // A missing input ends the process with status 1 instead of returning null, hence the child.
    // The path is still free afterwards for the write half of the test.
    ChildResult child = runInChild("", [&] {
        kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
        kestroOpen(&options);
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.err, "File " + path + " does not exist.\n");

    kestroOpenOptions options = {path.c_str(), false, seqOpenModeWrite};
    kestroFile *sf = kestroOpen(&options);
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(sf->type, kestroTypeUnknown);
    EXPECT_EQ(sf->buffer.left, 0u);
    // A write handle has nothing to guess from: the type stays unknown and the buffer is left
    // alone.
    EXPECT_EQ(kestroGuessType(sf), kestroTypeUnknown);
    // The file exists from the moment of opening, with no bytes in it. The 7 bytes appended next
    // wait in the buffer and reach the file at the close.
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    appendToBuffer(sf, "pending", 7);
    kestroReset(sf);  // changes nothing on a write handle: the pending bytes stay
    EXPECT_EQ(sf->buffer.left, 7u);
    EXPECT_EQ(sf->buffer.offset, 0u);
    kestroClose(sf);
    EXPECT_EQ(readFile(path), "pending");
    unlink(path.c_str());
}

// The gzip probe and the type guess read a path's first bytes and then start
// again; from a pipe those bytes would be gone without a word.
TEST(Open, PipeGivenByPathIsRefusedBeforeAnythingIsRead) {
    // Opening a fifo for reading normally blocks until some process opens it for writing. Nobody
    // does here, so the refusal has to come without such an open.
    std::string fifo = tempPath(".fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildResult child = runInChild("", [&] {
        kestroOpenOptions options = {fifo.c_str(), false, seqOpenModeRead};
        kestroOpen(&options);  // must not block waiting for a writer either
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.err, "Cannot read " + fifo + ": a pipe cannot be rewound; give its data on standard input.\n");
    unlink(fifo.c_str());
}

// Output differs from input: a path that cannot be created is reported by a null handle, with or
// without compression, and the caller has to check for it.
TEST(Open, OutputThatCannotBeCreatedGivesNull) {
    kestroOpenOptions options = {"/nonexistent-dir/out.fa", false, seqOpenModeWrite};
    EXPECT_EQ(kestroOpen(&options), nullptr);
    options.isGzipped = true;
    EXPECT_EQ(kestroOpen(&options), nullptr);
}

TEST(Open, WriteHandleCompressesAsAsked) {
    // For writing, the flag is an order and decides the format, whereas for reading it is
    // overwritten from the file's own bytes.
    for (bool gzip : {false, true}) {
        std::string path = tempPath(gzip ? ".gz" : ".txt");
        kestroOpenOptions options = {path.c_str(), gzip, seqOpenModeWrite};
        kestroFile *sf = kestroOpen(&options);
        ASSERT_NE(sf, nullptr);
        appendToBuffer(sf, "0123456789", 10);
        EXPECT_EQ(sf->buffer.left, 10u);
        kestroClose(sf);  // the pending 10 bytes reach the file
        std::string bytes = readFile(path);
        // The size is tested first so that a file that is too short is not indexed past its end.
        // Plain output begins with '0' and '1', so the expression is then false.
        EXPECT_EQ(bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b', gzip);
        EXPECT_EQ(gunzipFile(path), "0123456789");
        unlink(path.c_str());
    }
    // Closing null does nothing, which cleanup after a failed open relies on.
    kestroClose(nullptr);
}

TEST(Open, StandardOutputIsNeverCompressed) {
    ChildResult child = runInChild("", [] {
        // These default options are global. The change is made in the child, so the parent's copy
        // and later tests keep their values.
        __defaultStdoutOptions.isGzipped = true;
        kestroFile *sf = kestroOpen(&__defaultStdoutOptions);
        // An EXPECT failing in the child would not count in the parent. The child writes to
        // standard error instead, and the parent requires that to be empty.
        if (__defaultStdoutOptions.isGzipped || __defaultStdoutOptions.mode != seqOpenModeWrite || !sf->isStdout)
            fputs("wrong options\n", stderr);
        appendToBuffer(sf, "plain\n", 6);
        kestroClose(sf);
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(child.out, "plain\n");
}

// ---- fills

TEST(Fill, AFullFillLeavesEofClearAndTheNextEmptyOneSetsIt) {
    // The marker and the letters add up to exactly one buffer. A full fill cannot tell whether
    // more follows, so the end is found only by the next fill, which returns 0.
    Opened h(">" + std::string(defaultReadBuffer - 1, 'a'), false);
    EXPECT_EQ(fillBuffer(h.sf), defaultReadBuffer);
    EXPECT_FALSE(h.sf->eof);
    EXPECT_EQ(h.sf->buffer.left, defaultReadBuffer);
    // Marks the bytes as used up, as a reader would have done before asking for the next fill.
    h.sf->buffer.left = 0;
    EXPECT_EQ(fillBuffer(h.sf), 0u);
    EXPECT_TRUE(h.sf->eof);
}

// ---- standard input

struct StdinView {
    // Sent from the child as raw bytes. Both processes run the same program, so the layout,
    // padding included, agrees.
    uint64_t total, left;
    bool eof;
    kestroFileType type;
};

// Opens standard input in a child that finds `bytes` there, and brings back the fields of the
// handle as they are straight after opening.
StdinView openStdin(const std::string &bytes) {
    ChildResult child = runInChild(bytes, [] {
        kestroFile *sf = kestroOpen(&__defaultStdinOptions);
        StdinView v{sf->buffer.total, sf->buffer.left, sf->eof, sf->type};
        fwrite(&v, sizeof v, 1, stdout);
    });
    StdinView v{};
    EXPECT_EQ(child.out.size(), sizeof v) << child.err;
    // A child that ended early sends too few bytes. The failure is already recorded above, and the
    // caller then gets zeros instead of a read past the end of the string.
    if (child.out.size() == sizeof v) memcpy(&v, child.out.data(), sizeof v);
    return v;
}

// Opening reads standard input to its end: every byte is in the buffer, still unread, and the end
// flag is already set. The guess works on this copy, so there is nothing to read twice.
TEST(Stdin, IsHeldWhole) {
    StdinView small = openStdin("@r1\nA\n+\nI\n");
    EXPECT_EQ(small.total, 10u);
    EXPECT_EQ(small.left, 10u);
    EXPECT_TRUE(small.eof);
    EXPECT_EQ(small.type, kestroTypeFastq);

    // Input that ends exactly at a step of the buffer must lose nothing and gain nothing, although
    // the buffer has grown by then.
    StdinView exact = openStdin(std::string(defaultStdinGrowth, 'x'));
    EXPECT_EQ(exact.total, defaultStdinGrowth);
    EXPECT_EQ(exact.left, defaultStdinGrowth);
    EXPECT_EQ(exact.type, kestroTypeUnknown);

    StdinView large = openStdin(std::string(50000, 'x') + ">r\n");
    EXPECT_EQ(large.total, 50003u);
    EXPECT_EQ(large.left, 50003u);
    EXPECT_EQ(large.type, kestroTypeFasta);
}

// The two magic bytes alone pass as text without a marker; the refusal needs a third byte. A file
// opened by path is recognised from two.
TEST(Stdin, GzipMagicIsRefusedFromThreeBytesOn) {
    StdinView two = openStdin("\x1f\x8b");
    EXPECT_EQ(two.total, 2u);
    EXPECT_EQ(two.type, kestroTypeUnknown);

    ChildResult three = runInChild("\x1f\x8b\x08", [] { kestroOpen(&__defaultStdinOptions); });
    EXPECT_EQ(three.exitCode, 1);
    EXPECT_EQ(three.err, "stdin is a gzip file, please use zcat or gunzip to decompress\n");
}

// ---- reset

TEST(Reset, FileStartsAgainWithANewRecord) {
    // The same records are read plain and compressed, since a rewind must restart both kinds of
    // input from the first byte.
    for (const char *suffix : {".txt", ".gz"}) {
        std::string text = "@r1\nA\n+\nI\n@r2\nC\n+\nJ\n";
        Opened h(std::string(suffix) == ".gz" ? gzipBytes(text) : text, false, suffix);
        kestroRecord *r = kestroRead(h.sf, nullptr);
        r = kestroRead(h.sf, r);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->name->data, std::string("r2"));
        kestroReset(h.sf);  // frees the held record
        EXPECT_EQ(h.sf->record, nullptr);
        EXPECT_EQ(h.sf->state, 0);
        EXPECT_EQ(h.sf->type, kestroTypeFastq);
        // The reset freed the record that `r` points to, so null is passed and a new one is made.
        // Passing `r` back would use freed memory.
        r = kestroRead(h.sf, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(toRec(r), fq("r1", "", "A", "I"));
    }
    kestroReset(nullptr);
}

TEST(Reset, StdinStartsAgainFromItsCopy) {
    ChildResult child = runInChild(">r1\nAC\n>r2\nGT\n", [] {
        kestroFile *sf = kestroOpen(&__defaultStdinOptions);
        kestroRecord *r = kestroRead(sf, nullptr);
        printf("%s ", r->name->data);
        r = kestroRead(sf, r);
        printf("%s ", r->name->data);
        kestroReset(sf);  // the held record stays and may be passed back
        // Unlike with a file, `r` is still valid after the reset and is refilled with the first
        // record.
        r = kestroRead(sf, r);
        printf("%s %s", r->name->data, r->sequence->data);
        kestroClose(sf);
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "r1 r2 r1 AC");
}

// ---- read errors are not the end of the input

std::string fastqText(int records) {
    // Sequence and quality are both 12 characters long, as FASTQ requires; record 0 takes 35
    // bytes.
    std::string text;
    for (int i = 0; i < records; i++) text += "@read" + std::to_string(i) + "\nACGTACGTTGCA\n+\nIIIIIIIIIIII\n";
    return text;
}

// Counts the records in a child. The count is printed only if the loop ends normally: a read error
// exits with status 1 first, which is how the tests tell damage from the end of the input.
ChildResult readEverything(const std::string &path) {
    return runInChild("", [&] {
        kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
        kestroFile *sf = kestroOpen(&options);
        kestroRecord *r = nullptr;
        int n = 0;
        while ((r = kestroRead(sf, r))) n++;
        printf("%d", n);
        kestroClose(sf);
    });
}

TEST(ReadErrors, TruncatedGzipIsReported) {
    std::string gz = gzipBytes(fastqText(20000));
    // The cuts fall in the middle of the compressed data, inside the trailer and shortly after the
    // start. With 4 bytes gone the text is complete and just the length field of the 8-byte
    // trailer is missing, which must still be an error.
    for (size_t cut : {gz.size() / 2, gz.size() - 4, (size_t)30}) {
        std::string path = tempPath(".fq.gz");
        writeFile(path, gz.substr(0, cut));
        ChildResult child = readEverything(path);
        EXPECT_EQ(child.exitCode, 1) << "cut at " << cut;
        EXPECT_EQ(child.err, "Failed to read " + path + ": unexpected end of file\n");
        unlink(path.c_str());
    }
}

TEST(ReadErrors, CorruptGzipIsReported) {
    std::string gz = gzipBytes(fastqText(100));
    // The trailer is 4 bytes of CRC and then 4 of length, so the sixth byte from the end is the
    // CRC's third. The data still inflates without error, and only the comparison at the end can
    // notice.
    gz[gz.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
    std::string path = tempPath(".fq.gz");
    writeFile(path, gz);
    ChildResult child = readEverything(path);
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.err, "Failed to read " + path + ": incorrect data check\n");
    unlink(path.c_str());
}

TEST(ReadErrors, CompleteAndMultiMemberGzipReadWithoutAMessage) {
    std::string path = tempPath(".fq.gz");
    // 3000 + 2 + 0 records: reading goes on across members, and an empty last one is neither an
    // error nor a record.
    writeFile(path, gzipBytes(fastqText(3000)) + gzipBytes(fastqText(2)) + gzipBytes(""));
    ChildResult child = readEverything(path);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(child.out, "3002");
    // A gzip file without any text has no marker and no records; it ends quietly with a count of
    // 0, like an empty plain file.
    writeFile(path, gzipBytes(""));
    child = readEverything(path);
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(child.out, "0");
    unlink(path.c_str());
}

// If the failed read were taken for zero bytes, the child would print 0 and exit with status 0.
// The reason in the message is the system's own text for the error.
TEST(ReadErrors, FailedPlainReadIsReported) {
    std::string dir = tempPath(".dir");
    mkdir(dir.c_str(), 0700);  // opens for reading, but every read fails
    ChildResult child = readEverything(dir);
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.err, "Failed to read " + dir + ": Is a directory\n");
    rmdir(dir.c_str());
}

TEST(ReadErrors, FailedStdinReadIsReported) {
    ChildResult child = runInChild("", [] {
        // A directory opens for reading but cannot be read. dup2 puts it in place of the child's
        // standard input; the parent's is untouched.
        int fd = open("/", O_RDONLY);
        dup2(fd, 0);
        kestroOpen(&__defaultStdinOptions);
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.err, "Failed to read stdin: Is a directory\n");
}

// ---- the record a handle holds

// Given no record in the middle of a read, the readers fill the one the
// handle holds (nothing is dropped), and at the end free it; a caller that
// clears sf->record takes the record over and gets a new one next.
TEST(HeldRecord, NullRefillsTheHandlesRecordAndTakingItOverKeepsIt) {
    using ReaderCall = kestroRecord *(*)(kestroFile *, kestroRecord *);
    struct Case {
        const char *text;
        ReaderCall reader;
    };
    // The dispatching reader and both typed readers must treat the held record alike, so each gets
    // three short records of a type it accepts.
    for (const Case &c : {Case{"@r1\nA\n+\nI\n@r2\nC\n+\nJ\n@r3\nG\n+\nK\n", kestroRead},
                          Case{"@r1\nA\n+\nI\n@r2\nC\n+\nJ\n@r3\nG\n+\nK\n", kestroReadFastq},
                          Case{">r1\nA\n>r2\nC\n>r3\nG\n", kestroReadFasta}}) {
        Opened h(c.text, false);
        kestroRecord *first = c.reader(h.sf, nullptr);
        ASSERT_NE(first, nullptr);
        // Null here does not ask for a new record: the held one is overwritten, so `first` now
        // shows r2 and r1 is gone.
        kestroRecord *again = c.reader(h.sf, nullptr);
        EXPECT_EQ(again, first) << c.text;
        EXPECT_EQ(toRec(again).name, "r2");
        h.sf->record = nullptr;  // taken over
        kestroRecord *third = c.reader(h.sf, nullptr);
        ASSERT_NE(third, nullptr);
        // `first` has not been freed, so the allocator cannot have reused its address; a different
        // pointer proves a new record.
        EXPECT_NE(third, first);
        EXPECT_EQ(toRec(third).name, "r3");
        EXPECT_EQ(toRec(first).name, "r2");  // still ours, unchanged
        // Taking the record over makes the caller responsible for freeing it, as the handle no
        // longer knows about it.
        kestroRecordFree(first);
        // This frees the record `third` points to, so that pointer must not be used from here on.
        EXPECT_EQ(c.reader(h.sf, nullptr), nullptr);  // frees the held one
        EXPECT_EQ(h.sf->record, nullptr);
    }
    kestroRecordFree(nullptr);
}

// ---- input without a record marker
// (Normal buffers only: the guess rewinds such a file unless it ends exactly
// at a fill boundary, which with tiny buffers every file does. The readers'
// refusal of it is in the misuse table, test_misuse.cpp.)

TEST(NoMarker, DispatchGivesNullFreeingNothing) {
    std::string path = tempPath(".txt");
    writeFile(path, "no markers here\n");
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
    kestroFile *sf = kestroOpen(&options);
    ASSERT_EQ(sf->type, kestroTypeUnknown);
    // With the type unknown, kestroRead returns null without filling, freeing or holding the
    // caller's record, so the caller frees it as before.
    kestroRecord *mine = newRecord(kestroTypeFastq);
    EXPECT_EQ(kestroRead(sf, mine), nullptr);
    EXPECT_EQ(sf->record, nullptr);
    appendChar(mine->name, 'x');  // still ours, still alive
    kestroFreeRecord(mine);
    kestroClose(sf);
    unlink(path.c_str());
}

// ---- buffer invariants

TEST(Buffer, StepsAreCheckedByAssertions) {
    // After opening, `left` and `offset` are both 0, so neither a step forward nor a step back is
    // allowed. A failed check kills the process by a signal, hence a child for each step.
    Opened h(">r\n", false);
    ChildResult forward = runInChild("", [&] { forwardBufferOne(h.sf); });
    EXPECT_NE(forward.signal, 0);
    EXPECT_NE(forward.err.find("sf->buffer.left > 0"), std::string::npos) << forward.err;
    EXPECT_NE(forward.err.find("kestro"), std::string::npos);
    ChildResult backward = runInChild("", [&] { backwardBufferOne(h.sf); });
    EXPECT_NE(backward.signal, 0);
    EXPECT_NE(backward.err.find("sf->buffer.offset > 0"), std::string::npos) << backward.err;
}

// ---- fixed sizes
// The initial string capacities and the buffer sizes, checked here and
// nowhere else; behaviour tests that depend on a size take it by name from
// helpers.h.

uint64_t readCapacityInChild(const std::string &stdinBytes, const std::function<kestroFile *()> &open) {
    // Opens the handle in a child, where standard input and output can be given to it without
    // disturbing the test program's own. A null handle is printed as 0.
    ChildResult child = runInChild(stdinBytes, [&] {
        kestroFile *sf = open();
        printf("%llu", sf ? (unsigned long long)sf->buffer.capacity : 0ull);
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    // stoull throws on an empty string. The leading "0" turns missing output into 0 and does not
    // change a decimal number: "0256" is still 256.
    return std::stoull("0" + child.out);
}

TEST(FixedSizes, InitialCapacitiesAndBufferSizes) {
    kestroRecord *fasta = newRecord(kestroTypeFasta), *fastq = newRecord(kestroTypeFastq);
    // The quality string the FASTQ reader gives a record the FASTA reader made.
    Opened fastqFile("@r\nA\n+\nI\n", false);
    // Made as FASTA, so without a quality string. The FASTQ reader has to add one and return the
    // same record, whose new string is measured in the table.
    kestroRecord *given = newRecord(kestroTypeFasta);
    ASSERT_EQ(kestroReadFastq(fastqFile.sf, given), given);
    Opened plain(">r\nA\n", false), gzip(gzipBytes(">r\nA\n"), false, ".gz");
    std::string plainOut = tempPath(".fa"), gzipOut = tempPath(".fa.gz");
    kestroOpenOptions plainOptions = {plainOut.c_str(), false, seqOpenModeWrite};
    kestroOpenOptions gzipOptions = {gzipOut.c_str(), true, seqOpenModeWrite};
    kestroFile *plainWriter = kestroOpen(&plainOptions), *gzipWriter = kestroOpen(&gzipOptions);
    // The table reads the buffers of both writers directly, so a null handle has to stop the test
    // here.
    ASSERT_TRUE(plainWriter && gzipWriter);
    auto onStdin = [] { return kestroOpen(&__defaultStdinOptions); };

    struct {
        const char *what;
        // The capacities are copied while the table is built, so the handles and records must be
        // alive then. For the last row, 50003 bytes fill three steps and part of a fourth, which
        // gives four.
        uint64_t actual, expected;
    } sizes[] = {
        {"FASTA record name", fasta->name->capacity, 256},
        {"FASTA record comment", fasta->comment->capacity, 256},
        {"FASTA record sequence", fasta->sequence->capacity, 256},
        {"FASTQ record name", fastq->name->capacity, 128},
        {"FASTQ record comment", fastq->comment->capacity, 128},
        {"FASTQ record sequence", fastq->sequence->capacity, 256},
        {"FASTQ record quality", fastq->quality->capacity, 256},
        {"quality given to a FASTA record", given->quality->capacity, 256},
        {"read buffer, plain file", plain.sf->buffer.capacity, defaultReadBuffer},
        {"read buffer, gzip file", gzip.sf->buffer.capacity, defaultReadBuffer},
        {"read buffer, descriptor", readCapacityInChild(">r\nA\n", [] { return kestroOpenFd(0, nullptr); }),
         defaultReadBuffer},
        {"write buffer, plain file", plainWriter->buffer.capacity, writeBufferSize},
        {"write buffer, gzip file", gzipWriter->buffer.capacity, writeBufferSize},
        {"write buffer, standard output", readCapacityInChild("", [] { return kestroOpen(&__defaultStdoutOptions); }),
         writeBufferSize},
        {"write buffer, descriptor", readCapacityInChild("", [] { return kestroOpenWriteFd(1, false, nullptr); }),
         writeBufferSize},
        // Standard input is held whole, in steps of defaultStdinGrowth bytes; a step
        // is added whenever the held bytes fill the buffer.
        {"standard input, empty", readCapacityInChild("", onStdin), defaultStdinGrowth},
        {"standard input, one byte short of a step", readCapacityInChild(std::string(defaultStdinGrowth - 1, 'x'), onStdin),
         defaultStdinGrowth},
        {"standard input, one step", readCapacityInChild(std::string(defaultStdinGrowth, 'x'), onStdin), 2 * defaultStdinGrowth},
        {"standard input, 50003 bytes", readCapacityInChild(std::string(50003, 'x'), onStdin), 4 * defaultStdinGrowth},
    };
    for (const auto &size : sizes) EXPECT_EQ(size.actual, size.expected) << size.what;

    kestroFreeRecord(fasta);
    kestroFreeRecord(fastq);
    // The writers are closed before their files are removed, while the options and path strings
    // they were opened with still exist.
    kestroClose(plainWriter);
    kestroClose(gzipWriter);
    unlink(plainOut.c_str());
    unlink(gzipOut.c_str());
}

}  // namespace
