// The FASTA and FASTQ writers, the write buffer, write failures, and round
// trips through the readers. Also built against tiny read buffers, so that
// the round trips read back across every fill boundary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers.h"

using namespace kestro_internal;

namespace {

// The capacity asked for is one more than the text, which leaves room for the closing zero. That
// zero sits at data[length] and is not counted in length, so a text with zero bytes inside, as
// raw() builds for the FASTA table, keeps its full length.
kestroString *str(const std::string &s) {
    kestroString *out = newString(s.size() + 1);
    appendBytes(out, s.data(), s.size());
    out->data[out->length] = 0;
    return out;
}

// A record owned by the test; quality "-" in fqRecord's sense means none.
struct OwnedRecord {
    // Value-initialised, so each pointer starts as null before the constructor fills it in.
    kestroRecord r{};
    // The four strings are fresh allocations that belong to this object and are freed by its
    // destructor. Build the object in place, as the case tables do: a member-wise copy would hold
    // the same pointers, and they would be freed twice. The quality comes as a pointer so that
    // null (no quality string) and a pointer to "" (an empty one) stay different records.
    OwnedRecord(const std::string &name, const std::string &comment, const std::string &sequence,
                const std::string *quality = nullptr) {
        r.type = kestroTypeFastq;
        r.name = str(name);
        r.comment = str(comment);
        r.sequence = str(sequence);
        r.quality = quality ? str(*quality) : nullptr;
    }
    ~OwnedRecord() {
        // Null entries are skipped, so a test may free a string itself as long as it then sets the
        // field to null.
        for (kestroString *s : {r.name, r.comment, r.sequence, r.quality})
            if (s) {
                free(s->data);
                free(s);
            }
    }
};

// A write handle on a temporary file; `text()` closes it and returns what
// reached the file.
struct Output {
    std::string path;
    kestroOpenOptions options;
    kestroFile *sf;
    // options.path points into the path member, so path has to be assigned before c_str() is taken
    // and must not change while the handle is in use.
    explicit Output(bool gzip = false) {
        path = tempPath(gzip ? ".gz" : ".txt");
        options = {path.c_str(), gzip, seqOpenModeWrite};
        sf = kestroOpen(&options);
    }
    std::string text() {
        // Closing comes first because bytes still waiting in the write buffer reach the file only
        // then. Setting sf to null afterwards keeps the destructor from passing on a handle that
        // is already closed, and also means that nothing can be written after text().
        kestroClose(sf);
        sf = nullptr;
        std::string out = options.isGzipped ? gunzipFile(path) : readFile(path);
        return out;
    }
    ~Output() {
        kestroClose(sf);
        unlink(path.c_str());
    }
};

// caseMode is a plain int, so that the tables can also pass numbers outside the named letter
// cases, such as 3 and -1. A width of 0 puts the sequence on one line.
kestroWriteOptions opts(uint64_t width, bool comment = true, int caseMode = kestroCaseAsIs) {
    return kestroWriteOptions{width, comment, (kestroLetterCase)caseMode};
}

// Each record is written twice to the same handle and the expected text is doubled. A missing
// final line end or a column count carried over from the first record would therefore show. With
// width 3, ACGTACG comes out as ACG, TAC and G; with width 4, ACGTACGT gives two lines and no
// empty third one. An empty sequence gives no sequence line at all, wrapped or not.
TEST(WriteFasta, ExactBytes) {
    const std::string qual = "IIII";
    struct {
        const char *title;
        OwnedRecord record;
        kestroWriteOptions options;
        // When true, the writer is given a null options pointer and the options field beside it is
        // ignored.
        bool defaults;
        std::string expected;
    } cases[] = {
        {"defaults", {"r1", "c1", "ACGT"}, {}, true, ">r1 c1\nACGT\n"},
        {"comment off", {"r1", "c1", "ACGT"}, opts(0, false), false, ">r1\nACGT\n"},
        {"empty comment", {"r1", "", "ACGT"}, opts(0), false, ">r1\nACGT\n"},
        {"empty name", {"", "c1", "AC"}, opts(0), false, "> c1\nAC\n"},
        {"empty name and comment", {"", "", "AC"}, opts(0), false, ">\nAC\n"},
        {"empty sequence", {"r1", "c1", ""}, opts(3, true, kestroCaseUpper), false, ">r1 c1\n"},
        {"empty sequence unwrapped", {"r1", "", ""}, opts(0), false, ">r1\n"},
        {"width 3", {"r", "", "ACGTACG"}, opts(3), false, ">r\nACG\nTAC\nG\n"},
        {"width 4, a multiple", {"r", "", "ACGTACGT"}, opts(4), false, ">r\nACGT\nACGT\n"},
        {"width 1", {"r", "", "ACG"}, opts(1), false, ">r\nA\nC\nG\n"},
        {"width beyond the sequence", {"r", "", "ACG"}, opts(80), false, ">r\nACG\n"},
        {"lower", {"r", "", "AcGt-*N"}, opts(0, true, kestroCaseLower), false, ">r\nacgt-*n\n"},
        {"upper", {"r", "", "AcGt-*N"}, opts(0, true, kestroCaseUpper), false, ">r\nACGT-*N\n"},
        {"case 3 is as is", {"r", "", "AcGt"}, opts(0, true, 3), false, ">r\nAcGt\n"},
        {"negative case is as is", {"r", "", "AcGt"}, opts(0, true, -1), false, ">r\nAcGt\n"},
        {"quality is never written", {"r", "c", "AC", &qual}, opts(0), false, ">r c\nAC\n"},
        {"bytes go out as they are", {"r\n>", "", raw("A\0>\xfe")}, opts(0), false, raw(">r\n>\nA\0>\xfe\n")},
    };
    for (auto &c : cases) {
        Output out;
        kestroWriteFasta(out.sf, &c.record.r, c.defaults ? nullptr : &c.options);
        // Looked at between the two writes, because it is the first write that has to set the type
        // of a handle opened for writing.
        EXPECT_EQ(out.sf->type, kestroTypeFasta) << c.title;
        kestroWriteFasta(out.sf, &c.record.r, c.defaults ? nullptr : &c.options);
        EXPECT_EQ(out.text(), c.expected + c.expected) << c.title;
    }
}

TEST(WriteFasta, CaseConversionStaysInTheRecordAndAnyNonZeroFlagIsTrue) {
    OwnedRecord rec("r", "c", "acgtN");
    kestroWriteOptions options = opts(0, true, kestroCaseUpper);
    // Storing through memset puts the byte 2 itself into the flag; a C++ assignment to a bool
    // would turn it into 1 first, and the test would no longer cover that value.
    memset(&options.includeComment, 2, 1);  // a C caller's idea of true
    Output out;
    kestroWriteFasta(out.sf, &rec.r, &options);
    // The conversion is done in the record's own sequence, so the caller's "acgtN" is "ACGTN"
    // after the write. Code that needs the original letters has to keep a copy.
    EXPECT_EQ(std::string(rec.r.sequence->data), "ACGTN");
    EXPECT_EQ(out.text(), ">r c\nACGTN\n");
}

// Unlike FASTA, a FASTQ record always takes four lines here, so an empty sequence and quality
// still give their two empty lines. The width is ignored, the letter case applies to the sequence
// but not to the quality, and under the default rules the two lengths are not compared: AC with
// seven quality bytes is written as given.
TEST(WriteFastq, ExactBytes) {
    // Named strings are needed because OwnedRecord takes the address of its quality; it copies the
    // bytes, so they need not outlive the table.
    const std::string iiii = "IIII", empty = "", abcd = "abcd", longQual = "IIIIIII", at = "@II";
    struct {
        const char *title;
        OwnedRecord record;
        kestroWriteOptions options;
        bool defaults;
        std::string expected;
    } cases[] = {
        {"defaults", {"r1", "c1", "ACGT", &iiii}, {}, true, "@r1 c1\nACGT\n+\nIIII\n"},
        {"empty sequence and quality", {"r1", "", "", &empty}, opts(0), false, "@r1\n\n+\n\n"},
        {"line width changes nothing", {"r1", "c1", "ACGT", &iiii}, opts(2), false, "@r1 c1\nACGT\n+\nIIII\n"},
        {"comment off", {"r1", "c1", "ACGT", &iiii}, opts(0, false), false, "@r1\nACGT\n+\nIIII\n"},
        {"upper leaves the quality", {"r", "", "acgt", &abcd}, opts(0, true, kestroCaseUpper), false, "@r\nACGT\n+\nabcd\n"},
        {"lengths differ", {"r", "", "AC", &longQual}, opts(0), false, "@r\nAC\n+\nIIIIIII\n"},
        {"quality beginning with '@'", {"r", "", "ACG", &at}, opts(0), false, "@r\nACG\n+\n@II\n"},
        {"no quality string: an empty quality line", {"r", "c", "AC"}, opts(0), false, "@r c\nAC\n+\n\n"},
    };
    for (auto &c : cases) {
        Output out;
        kestroWriteFastq(out.sf, &c.record.r, c.defaults ? nullptr : &c.options);
        EXPECT_EQ(out.sf->type, kestroTypeFastq) << c.title;
        kestroWriteFastq(out.sf, &c.record.r, c.defaults ? nullptr : &c.options);
        EXPECT_EQ(out.text(), c.expected + c.expected) << c.title;
    }
}

// A record without a comment string (null) writes no comment; one without a
// quality writes an empty quality line. Nothing dereferences a null string.
TEST(Write, MissingStringsCountAsEmpty) {
    OwnedRecord rec("r", "c", "AC");
    free(rec.r.comment->data);
    free(rec.r.comment);
    // Set to null after the two frees so that the destructor of rec passes over it.
    rec.r.comment = nullptr;
    Output out;
    kestroWriteFasta(out.sf, &rec.r, nullptr);
    kestroWriteFastq(out.sf, &rec.r, nullptr);
    EXPECT_EQ(out.text(), ">r\nAC\n@r\nAC\n+\n\n");
}

// The type records what the first write was and stays so, yet it does not steer later writes: each
// call still gives its own format. Both orders are tried, since one alone could pass with a type
// that is fixed in advance.
TEST(Write, FormatsMixOnOneHandleAndTheFirstFixesTheType) {
    const std::string q = "II";
    OwnedRecord rec("r", "", "AC", &q);
    Output fastaFirst;
    kestroWriteFasta(fastaFirst.sf, &rec.r, nullptr);
    kestroWriteFastq(fastaFirst.sf, &rec.r, nullptr);
    EXPECT_EQ(fastaFirst.sf->type, kestroTypeFasta);
    EXPECT_EQ(fastaFirst.text(), ">r\nAC\n@r\nAC\n+\nII\n");
    Output fastqFirst;
    kestroWriteFastq(fastqFirst.sf, &rec.r, nullptr);
    kestroWriteFasta(fastqFirst.sf, &rec.r, nullptr);
    EXPECT_EQ(fastqFirst.sf->type, kestroTypeFastq);
    EXPECT_EQ(fastqFirst.text(), "@r\nAC\n+\nII\n>r\nAC\n");
}

// A file that cannot be examined counts as 0 bytes, so a check for 0 means that nothing has been
// flushed, whether or not the file exists yet.
uint64_t fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// The tests pad the buffer to a chosen fill with appendToBuffer, write one small record, then
// compare the file size with buffer.left. The output is not compressed, so the size on disk is
// exactly the number of bytes flushed. The rule kept is that a buffer goes out at the moment it
// becomes full, not at the next append.
TEST(WriteBuffer, FlushesExactlyFullBlocks) {
    const uint64_t full = writeBufferSize;
    std::string filler(full - 1, 'x');
    const std::string q = "IIII";
    OwnedRecord rec("r1", "", "ACGT", &q);

    // One byte short of full: the record's '>' fills the buffer, which goes
    // out at once; the rest of the record starts a fresh buffer.
    Output oneShort;
    appendToBuffer(oneShort.sf, filler.data(), filler.size());
    EXPECT_EQ(oneShort.sf->buffer.left, full - 1);
    EXPECT_EQ(fileSize(oneShort.path), 0u);
    kestroWriteFasta(oneShort.sf, &rec.r, nullptr);
    EXPECT_EQ(fileSize(oneShort.path), full);
    // The '>' went out as the last byte of the full block, so 8 bytes are left: "r1" and a line
    // end make 3, "ACGT" and a line end make 5.
    EXPECT_EQ(oneShort.sf->buffer.left, std::string("r1\nACGT\n").size());
    EXPECT_EQ(oneShort.text(), filler + ">r1\nACGT\n");

    // The separator "\n+\n" split across two blocks, with one and two bytes
    // of room left; and a record that ends exactly at the end of the buffer.
    for (uint64_t room : {1, 2}) {
        Output split;
        std::string head = "@r1\nACGT";
        // The pad leaves exactly `room` bytes free once the 8 bytes of the header and sequence are
        // in, so the block ends inside the three-byte separator.
        std::string pad(full - head.size() - room, 'y');
        appendToBuffer(split.sf, pad.data(), pad.size());
        kestroWriteFastq(split.sf, &rec.r, nullptr);
        EXPECT_EQ(fileSize(split.path), full);
        // What remains is the rest of the separator, the quality and its line end. With room 1
        // that is 2 + 4 + 1 = 7 bytes, with room 2 it is 1 + 4 + 1 = 6.
        EXPECT_EQ(split.sf->buffer.left, 3 - room + q.size() + 1);
        EXPECT_EQ(split.text(), pad + "@r1\nACGT\n+\nIIII\n") << room;
    }
    Output exact;
    std::string record = "@r1\nACGT\n+\nIIII\n";
    std::string pad(full - record.size(), 'z');
    appendToBuffer(exact.sf, pad.data(), pad.size());
    kestroWriteFastq(exact.sf, &rec.r, nullptr);
    // Zero, not a full buffer: the last byte of the 16-byte record fills the block and sends it
    // out, though nothing follows it.
    EXPECT_EQ(exact.sf->buffer.left, 0u);
    EXPECT_EQ(fileSize(exact.path), full);
    EXPECT_EQ(exact.text(), pad + record);
}

TEST(WriteBuffer, StringsLongerThanTheBufferArriveWholeAndInOrder) {
    std::string sequence;
    // The i / 13 term shifts the five-letter cycle by one every 13 letters, so the pattern repeats
    // only after 65 letters. A block that is lost, doubled or out of place is then much more
    // likely to show than in a run of one letter.
    for (int i = 0; i < 400000; i++) sequence += "ACGTN"[(i * 7 + i / 13) % 5];
    OwnedRecord rec("big", "one", sequence);
    for (bool gzip : {false, true}) {
        Output out(gzip);
        kestroWriteFasta(out.sf, &rec.r, nullptr);
        kestroWriteFasta(out.sf, &rec.r, nullptr);
        std::string one = ">big one\n" + sequence + "\n";
        EXPECT_EQ(out.text(), one + one) << (gzip ? "gzip" : "plain");
    }
}

TEST(Write, StandardOutputGetsEachBlockAtOnce) {
    ChildResult child = runInChild("", [] {
        kestroFile *sf = kestroOpen(&__defaultStdoutOptions);
        // The record comes to 200004 bytes with its header and line ends. The expected size below
        // holds only while one block, but not two, fits into that, so a change of writeBufferSize
        // may call for another length here.
        OwnedRecord rec("r", "", std::string(200000, 'A'));
        kestroWriteFasta(sf, &rec.r, nullptr);
        // One full block has been flushed through standard output already.
        struct stat st;
        fstat(1, &st);
        // The child reports the size through standard error, because standard output carries the
        // records under test. It is taken before kestroClose, which sends the remaining part.
        fprintf(stderr, "%lld", (long long)st.st_size);
        kestroClose(sf);
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.err, std::to_string(writeBufferSize));
    EXPECT_EQ(child.out, ">r\n" + std::string(200000, 'A') + "\n");
}

// A full disk must not give a truncated file and a success: whether the
// failure shows in a block write or only when the stream is closed.
TEST(WriteErrors, FullDeviceIsReported) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    for (bool gzip : {false, true}) {
        // Ten letters make a record of 14 bytes that stays in the buffer until the close, while
        // 500000 overfill it and force a block write during kestroWriteFasta. Both must end with
        // the same message and exit code. A child process is used because a failure without an
        // error handler ends the process.
        for (size_t size : {(size_t)10, (size_t)500000}) {
            ChildResult child = runInChild("", [&] {
                kestroOpenOptions options = {"/dev/full", gzip, seqOpenModeWrite};
                kestroFile *sf = kestroOpen(&options);
                OwnedRecord rec("r", "", std::string(size, 'A'));
                kestroWriteFasta(sf, &rec.r, nullptr);
                kestroClose(sf);
            });
            EXPECT_EQ(child.exitCode, 1) << gzip << " " << size;
            EXPECT_EQ(child.err, "Failed to write /dev/full: No space left on device\n") << gzip << " " << size;
        }
    }
    ChildResult toStdout = runInChild("", [] {
        // Standard output is pointed at the full device before the handle is opened on it. The
        // message then names "stdout", not the device.
        freopen("/dev/full", "w", stdout);
        kestroFile *sf = kestroOpen(&__defaultStdoutOptions);
        OwnedRecord rec("r", "", "ACGT");
        kestroWriteFasta(sf, &rec.r, nullptr);
        kestroClose(sf);
    });
    EXPECT_EQ(toStdout.exitCode, 1);
    EXPECT_EQ(toStdout.err, "Failed to write stdout: No space left on device\n");
}

// ---- round trips

std::vector<Rec> writeAndReadBack(const std::vector<Rec> &records, bool asFastq, bool gzip) {
    Output out(gzip);
    for (const Rec &r : records) {
        // The null quality for records without one keeps "no quality string" apart from an empty
        // quality on the way into the writer.
        OwnedRecord rec(r.name, r.comment, r.sequence, r.hasQuality ? &r.quality : nullptr);
        if (asFastq)
            kestroWriteFastq(out.sf, &rec.r, nullptr);
        else
            kestroWriteFasta(out.sf, &rec.r, nullptr);
    }
    // The file must be complete before the readers open it, hence the close here. The result is
    // built before `out` is destroyed, so the file is removed only after it has been read.
    kestroClose(out.sf);
    out.sf = nullptr;
    return readAllPath(out.path);
}

// Records are compared, not bytes: a sample is read, written by the matching writer both plain and
// compressed, and read again. Compression, line wrapping and line ends of the sample itself may
// therefore differ from what is written.
TEST(RoundTrip, CorpusRecordsReadBackTheSame) {
    std::string dir = corpusDir();
    if (dir.empty()) GTEST_SKIP() << "sample corpus not found";
    for (const char *name : {"28S.fasta", "MT-human.fa.gz", "aster.pro", "nucleotide_lib.fa", "example.fasta",
                             "lambda_virus.fa.gz", "dups.fasta"}) {
        std::vector<Rec> records = readAllPath(dir + "/" + name);
        // Without this check a sample that gives no records would pass, since an empty list reads
        // back as an empty list.
        ASSERT_FALSE(records.empty()) << name;
        for (bool gzip : {false, true}) EXPECT_EQ(writeAndReadBack(records, false, gzip), records) << name;
    }
    for (const char *name : {"PRJNA271013_head.fq.gz", "reads_1.fq.gz", "tricky.fastq", "example_dos.fastq",
                             "wrapping_original_sanger.fastq", "sanger_full_range_original_sanger.fastq",
                             "zero_length.fastq", "longreads_original_sanger.fastq"}) {
        std::vector<Rec> records = readAllPath(dir + "/" + name);
        ASSERT_FALSE(records.empty()) << name;
        for (bool gzip : {false, true}) EXPECT_EQ(writeAndReadBack(records, true, gzip), records) << name;
    }
}

// These hold bytes that mean something elsewhere in the formats: a quality that begins with '@' or
// is just "+", a '>' inside a line, spaces in the sequence and at the ends of a comment. The TAB
// in "x\ty" is expected back as part of the name under the default rules, though the strict rules
// refuse it. The long strings have to cross buffer boundaries as well.
TEST(RoundTrip, AwkwardRecords) {
    std::vector<Rec> fastq = {fq("", "", "", ""), fq("a", " b c ", "AC GT", "@I I@"), fq("x\ty", "", "N", "+"),
                              fq("r", "c", std::string(70000, 'G'), std::string(70000, '@'))};
    for (bool gzip : {false, true}) EXPECT_EQ(writeAndReadBack(fastq, true, gzip), fastq);
    std::vector<Rec> fasta = {fa("", "", ""), fa("a", " b", "A>C"), fa("r", "c", std::string(300000, 'T'))};
    for (bool gzip : {false, true}) EXPECT_EQ(writeAndReadBack(fasta, false, gzip), fasta);
}

// ---- the strict writing rule
// Each record below would read back as another record in some of the three
// layouts (FASTA on one line, FASTA in lines of 4, FASTQ). Under the default
// rules the writers write it as given; under the strict rules the layouts
// it breaks refuse it with one message, before any of its bytes, so the
// output holds the record before it, and its letter case is left alone. The
// other layouts write it under either rule.

enum Layout { FastaOneLine, FastaWrapped, Fastq, layoutCount };
const char *const layoutNames[layoutCount] = {"FASTA on one line", "FASTA in lines of 4", "FASTQ"};

struct StrictCase {
    const char *title;
    Rec record;                        // quality "" and hasQuality false: no quality string
    std::string refused[layoutCount];  // the message's reason; "" where written
};

// What the writer gives with comments on and the sequence made lower case.
std::string written(const Rec &r, Layout layout) {
    std::string sequence = r.sequence;
    for (char &c : sequence)
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    std::string header = r.name + (r.comment.empty() ? "" : " " + r.comment) + "\n";
    if (layout == Fastq) return "@" + header + sequence + "\n+\n" + r.quality + "\n";
    std::string out = ">" + header;
    size_t width = layout == FastaWrapped ? 4 : std::max<size_t>(sequence.size(), 1);
    // A record ACGT>CGTA in lines of 4 gives acgt, >cgt and a. The '>' at byte 5 thus begins a
    // line, which is why that layout alone refuses it. An empty sequence adds no line.
    for (size_t at = 0; at < sequence.size(); at += width) out += sequence.substr(at, width) + "\n";
    return out;
}

std::vector<StrictCase> strictCases() {
    auto everywhere = [](const std::string &reason) {
        return std::vector<std::string>{reason, reason, reason};
    };
    struct Row {
        const char *title;
        Rec record;
        std::vector<std::string> refused;
    };
    // Byte positions count from 1, and control bytes in a name appear as \x0a and the like. OUT
    // stands for the output path, known only when the test runs. Apart from the rows about the
    // quality's length or absence, sequence and quality are equally long, so that a row has no
    // second reason to be refused: the sequence AC\r\nGT has six bytes and gets six quality bytes.
    // In "awkward but sound", wrapping gives A>CG and +T@, and neither line begins with '>'.
    std::vector<Row> rows = {
        {"line feed in the name", fq("a\nb", "", "ACGT", "IIII"),
         everywhere("(a\\x0ab) to OUT: its name holds a line feed at byte 2")},
        {"carriage return ending the name", fq("ab\r", "", "ACGT", "IIII"),
         everywhere("(ab\\x0d) to OUT: its name holds a carriage return at byte 3")},
        {"space in the name", fq("a b", "", "ACGT", "IIII"),
         everywhere("(a b) to OUT: its name holds a space at byte 2, which would end the name")},
        {"TAB in the name", fq("ab\tc", "", "ACGT", "IIII"),
         everywhere("(ab\\x09c) to OUT: its name holds a TAB at byte 3, which would end the name")},
        {"line feed in the comment", fq("r", "x\ny", "ACGT", "IIII"),
         everywhere("(r) to OUT: its comment holds a line feed at byte 2")},
        {"carriage return before a line feed in the sequence", fq("r", "", "AC\r\nGT", "IIIIII"),
         everywhere("(r) to OUT: its sequence holds a carriage return at byte 3")},
        {"line feed in the quality", fq("r", "", "ACGT", "II\nI"),
         {"", "", "(r) to OUT: its quality holds a line feed at byte 3"}},
        {"sequence beginning with '+'", fq("r", "", "+CGT", "IIII"),
         {"", "", "(r) to OUT: its sequence begins with '+' at byte 1, which would read as the separator line"}},
        {"sequence beginning with '>'", fq("r", "c", ">CGT", "IIII"),
         {"(r) to OUT: its sequence has '>' at the start of a line at byte 1, which would read as a header",
          "(r) to OUT: its sequence has '>' at the start of a line at byte 1, which would read as a header", ""}},
        {"'>' where a wrapped line begins", fq("r", "", "ACGT>CGTA", "IIIIIIIII"),
         {"", "(r) to OUT: its sequence has '>' at the start of a line at byte 5, which would read as a header",
          ""}},
        {"quality shorter than the sequence", fq("r", "", "ACGT", "III"),
         {"", "", "(r) to OUT: its quality (3 bytes) ends before its sequence at byte 4"}},
        {"quality longer than the sequence", fq("r", "", "ACGT", "IIIII"),
         {"", "", "(r) to OUT: its quality runs past its sequence (4 bytes) at byte 5"}},
        {"no quality string", fa("r", "", "ACGT"),
         {"", "", "(r) to OUT: its quality (0 bytes) ends before its sequence at byte 1"}},
        // Written everywhere: nothing in them reads back otherwise.
        {"awkward but sound", fq(">x", "a b\tc >", "A>CG+T@", "@+>I I@"), {"", "", ""}},
        {"empty", fq("", "", "", ""), {"", "", ""}},
    };
    std::vector<StrictCase> cases;
    for (Row &row : rows) {
        StrictCase c{row.title, row.record, {}};
        // The reasons go by position, so each row must list layoutCount entries in the order of
        // the Layout enum.
        for (int l = 0; l < layoutCount; l++) c.refused[l] = row.refused[l];
        cases.push_back(c);
    }
    return cases;
}

struct Thrown {
    kestroErrorKind kind;
    std::string filename, message;
};
// Throwing takes control back to the test, where the default would end the process. The texts are
// copied into Thrown so that the catch block does not depend on the error's own strings, and a
// null filename becomes "" because a std::string cannot be built from null.
void throwThrown(const kestroError *error, void *) {
    throw Thrown{error->kind, error->filename ? error->filename : "", error->message};
}

TEST(StrictWrite, RecordsThatWouldReadBackOtherwise) {
    const Rec before = fq("first", "c", "ACGT", "IIII"), after = fq("third", "", "GGCC", "JJJJ");
    kestroSetErrorHandler(throwThrown, nullptr);
    for (const StrictCase &c : strictCases()) {
        for (int l = 0; l < layoutCount; l++) {
            Layout layout = (Layout)l;
            // Lower case is asked for because the sequences are in capitals: a conversion made
            // before a refusal would then be visible in the record.
            kestroWriteOptions options = opts(layout == FastaWrapped ? 4 : 0, true, kestroCaseLower);
            for (bool strict : {false, true}) {
                std::string where = std::string(c.title) + ", " + layoutNames[l] + (strict ? ", strict" : "");
                Output out;
                ASSERT_NE(out.sf, nullptr);
                if (strict) ASSERT_EQ(kestroSetRules(out.sf, kestroRulesStrict), 0);
                std::string message;
                std::string bad;
                for (const Rec *r : {&before, &c.record, &after}) {
                    // A new copy for each write, since the writer changes the letter case in the
                    // record it is given and the same `before` and `after` serve again in later
                    // rounds.
                    kestroRecord *record = toRecord(*r);
                    try {
                        if (layout == Fastq)
                            kestroWriteFastq(out.sf, record, &options);
                        else
                            kestroWriteFasta(out.sf, record, &options);
                    } catch (const Thrown &thrown) {
                        EXPECT_EQ(thrown.kind, kestroErrorRecord) << where;
                        EXPECT_EQ(thrown.filename, out.path) << where;
                        message = thrown.message;
                        // Taken before the record is freed, to compare the refused sequence with
                        // the one in the table.
                        bad.assign(record->sequence->data, record->sequence->length);
                    }
                    kestroFreeRecord(record);
                    // A refusal ends the round, so `after` is not written and the file should hold
                    // `before` alone.
                    if (!message.empty()) break;
                }
                std::string refused = strict ? c.refused[l] : "";
                if (refused.empty()) {
                    EXPECT_EQ(message, "") << where;
                    EXPECT_EQ(out.text(), written(before, layout) + written(c.record, layout) + written(after, layout))
                        << where;
                    continue;
                }
                size_t at = refused.find("OUT");
                // The three letters OUT are replaced by the real path. The number is 2 because
                // `before` was the handle's first record.
                EXPECT_EQ(message, "Cannot write record 2 " + refused.substr(0, at) + out.path + refused.substr(at + 3))
                    << where;
                EXPECT_EQ(bad, c.record.sequence) << where;  // its letter case untouched
                EXPECT_EQ(out.text(), written(before, layout)) << where;
            }
        }
    }
    kestroSetErrorHandler(nullptr, nullptr);
}

// A field is first looked at in one pass, 16 bytes a step: every byte the
// rule refuses is found at every place of a step, across steps and in the
// last step (which ends with the field), and named as the byte-wise checks
// name it.
TEST(StrictWrite, RefusedBytesAtEveryPlaceOfTheFirstPass) {
    struct Bad {
        const char *field;
        char byte;
        std::string reason;  // before " at byte N"
        const char *why;     // after it
    } bads[] = {
        {"name", '\n', "its name holds a line feed", ""},
        {"name", '\r', "its name holds a carriage return", ""},
        {"name", ' ', "its name holds a space", ", which would end the name"},
        {"name", '\t', "its name holds a TAB", ", which would end the name"},
        {"comment", '\n', "its comment holds a line feed", ""},
        {"comment", '\r', "its comment holds a carriage return", ""},
        {"sequence", '\n', "its sequence holds a line feed", ""},
        {"sequence", '\r', "its sequence holds a carriage return", ""},
        {"sequence", '\x80', "its sequence holds byte 0x80, which is not ASCII", ""},
        {"quality", '\n', "its quality holds a line feed", ""},
        {"quality", '\xff', "its quality holds byte 0xff, which is not ASCII", ""},
    };
    kestroSetErrorHandler(throwThrown, nullptr);
    // The lengths lie on both sides of one and two steps: 15 is too short for a single step, 16
    // and 32 divide evenly, 17 and 33 leave one byte over. 150 makes nine steps with six bytes
    // over.
    for (size_t length : {15, 16, 17, 31, 32, 33, 150})
        for (const Bad &bad : bads) {
            std::vector<size_t> places = {0, 1, 14, 15, 16, 17, length - 1};
            for (size_t place : places) {
                // The fixed places do not fit the shorter lengths: with length 15, places 15, 16
                // and 17 are passed over and 14 is tried twice.
                if (place >= length) continue;
                Rec r = fq(std::string(length, 'n'), std::string(length, 'c'), std::string(length, 'A'),
                           std::string(length, 'I'));
                std::string &field = bad.field == std::string("name")      ? r.name
                                     : bad.field == std::string("comment") ? r.comment
                                     : bad.field == std::string("sequence") ? r.sequence
                                                                            : r.quality;
                // The byte replaces a letter instead of being inserted, so sequence and quality
                // stay equally long and this byte is the only thing to refuse. It has to happen
                // before toRecord builds the record from r.
                field[place] = bad.byte;
                kestroRecord *record = toRecord(r);
                std::string message;
                try {
                    // The check is called directly, with a made-up output name and record number,
                    // so no file or handle is needed.
                    kestroCheckWritable(record, kestroTypeFastq, nullptr, "out", 1);
                } catch (const Thrown &thrown) {
                    message = thrown.message;
                }
                kestroFreeRecord(record);
                std::string expected = ": " + bad.reason + " at byte " + std::to_string(place + 1) + bad.why;
                // Only the end of the message is compared, as its beginning repeats the long name.
                // The size test comes first because the subtraction is unsigned and would wrap
                // round for a shorter message, including the empty one left when nothing was
                // thrown.
                EXPECT_TRUE(message.size() > expected.size() &&
                            message.compare(message.size() - expected.size(), expected.size(), expected) == 0)
                    << bad.field << " of " << length << ", byte " << place << ": " << message;
            }
        }
    // And a clean record of every length passes.
    for (size_t length : {1, 15, 16, 17, 150}) {
        kestroRecord *record = toRecord(fq(std::string(length, 'n'), std::string(length, 'c'),
                                           std::string(length, 'A'), std::string(length, 'I')));
        // This depends on the throwing handler still being set; it is taken off only after the
        // loop.
        EXPECT_NO_THROW(kestroCheckWritable(record, kestroTypeFastq, nullptr, "out", 1));
        kestroFreeRecord(record);
    }
    kestroSetErrorHandler(nullptr, nullptr);
}

// The number in the message counts the handle's records, whatever the layout.
TEST(StrictWrite, MessageNumbersTheRecordAmongTheHandlesRecords) {
    Output out;
    ASSERT_EQ(kestroSetRules(out.sf, kestroRulesStrict), 0);
    kestroRecord *good = toRecord(fq("r", "", "AC", "II")), *bad = toRecord(fq("b d", "", "AC", "II"));
    for (int i = 0; i < 3; i++) kestroWriteFastq(out.sf, good, nullptr);
    kestroWriteFasta(out.sf, good, nullptr);
    // Three FASTQ records and one FASTA record came before, so this is record 5. No error handler
    // is set here, so the refusal ends the process with code 1, and the child takes that in place
    // of the test program.
    ChildResult child = runInChild("", [&] { kestroWriteFastq(out.sf, bad, nullptr); });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.err, "Cannot write record 5 (b d) to " + out.path +
                             ": its name holds a space at byte 2, which would end the name\n");
    kestroFreeRecord(good);
    kestroFreeRecord(bad);
}

}  // namespace
