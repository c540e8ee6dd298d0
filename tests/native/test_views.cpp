// kestroReadView: records as views of the bytes the handle holds. The
// reading rules' tables run through it from every source, at every read
// buffer size this suite is run with; the differential test and the fuzzer
// compare it with kestroRead on generated and arbitrary input.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "helpers.h"

namespace {

TEST(ViewRules, EveryCaseFromEverySource) {
    for (const auto &cases : {fastaReadCases(), fastqReadCases()})
        for (const ReadCase &c : cases)
            for (Source source : allSources)
                EXPECT_EQ(readAll(c.input, source, viewReader), c.expected) << c.title << " from " << sourceName(source);
}

bool inside(kestroBytes b, const char *begin, uint64_t size) {
    return b.length == 0 || (b.data >= begin && b.data + b.length <= begin + size);
}

bool inside(kestroBytes b, const kestroString *s) { return s && inside(b, s->data, s->length); }

// Where a view points: into the read buffer for a record that lies whole in
// it (no copy), else into the record the handle holds. Checked on records
// that cross fills, that end the input without a line break, and that break
// the usual lines (a FASTA sequence on two lines, a CR LF record).
TEST(Views, PointIntoTheBufferOrTheHandlesRecord) {
    struct Case {
        const char *title;
        std::string input;
        bool fastq;
    } cases[] = {
        {"short FASTQ reads, the last without a line break", "", true},
        {"single-line FASTA", "", false},
        {"FASTA over two lines", ">a\nACGT\nTT\n>b\nAC\n>c\n\n", false},
        {"CR LF FASTQ", "@a\r\nAC\r\n+\r\nII\r\n@b\nAC\n+\nII\n@c d\r\nAC\n+\nII\n", true},
    };
    for (int i = 0; i < 2000; i++) {
        std::string n = std::to_string(i), s(50 + i % 101, "ACGT"[i % 4]);
        cases[0].input += "@r" + n + " c=" + n + "\n" + s + "\n+\n" + std::string(s.size(), 'I') + "\n";
        cases[1].input += ">r" + n + "\n" + s + "\n";
    }
    cases[0].input.pop_back();
    for (const Case &c : cases) {
        std::string path = tempPath(".txt");
        writeFile(path, c.input);
        kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
        kestroFile *sf = kestroOpen(&options);
        ASSERT_NE(sf, nullptr);
        std::vector<Rec> viewed;
        uint64_t inBuffer = 0;
        kestroRecordView view;
        while (kestroReadView(sf, &view)) {
            const kestroRecord *held = sf->record;
            bool buffer = inside(view.name, sf->buffer.data, sf->buffer.capacity) &&
                          inside(view.comment, sf->buffer.data, sf->buffer.capacity) &&
                          inside(view.sequence, sf->buffer.data, sf->buffer.capacity) &&
                          inside(view.quality, sf->buffer.data, sf->buffer.capacity);
            bool record = held && inside(view.name, held->name) && inside(view.comment, held->comment) &&
                          inside(view.sequence, held->sequence) &&
                          (view.quality.length == 0 || inside(view.quality, held->quality));
            EXPECT_TRUE(buffer || record) << c.title << ", record " << viewed.size() + 1;
            inBuffer += buffer && view.sequence.length > 0;
            EXPECT_EQ(view.type, c.fastq ? kestroTypeFastq : kestroTypeFasta);
            viewed.push_back(Rec{std::string(view.name.data, view.name.length),
                                 std::string(view.comment.data, view.comment.length),
                                 std::string(view.sequence.data, view.sequence.length),
                                 std::string(view.quality.data, view.quality.length), c.fastq});
        }
        EXPECT_EQ(kestroRecordsRead(sf), viewed.size());
        kestroClose(sf);
        EXPECT_EQ(viewed, readAllPath(path)) << c.title;
        // With the library's own buffer nearly every short record lies whole
        // in a fill; the first of a handle and those across fills do not.
        if (kestro_internal::readBufferSize >= defaultReadBuffer && viewed.size() > 100)
            EXPECT_GT(inBuffer, viewed.size() * 9 / 10) << c.title;
        remove(path.c_str());
    }
}

// A line's end is looked for first where it is expected (the last
// sequence's length, the sequence's for its quality): a '\n' there with an
// earlier one before it is not taken for the end. Each line below is short
// of the length expected, with a '\n' at that length further on.
TEST(Views, LinesShorterThanExpectedWithALineBreakAtTheExpectedLength) {
    const std::string s40(40, 'A'), q40(40, 'I');
    const std::string name27(27, 'n');
    // sequence "ACGT" after a 40-base record: offset 40 from it is the '\n'
    // that ends the next record's 27-byte name.
    const std::string shortSequence = "@a\n" + s40 + "\n+\n" + q40 + "\n@b\nACGT\n+\nIIII\n@" + name27 + "\nAC\n+\nII\n";
    // a 40-base sequence whose quality line is 20 long, then a line of 19
    // and a line of 1: offset 40 from the quality is the second line's '\n'.
    const std::string shortQuality = "@a\n" + s40 + "\n+\n" + q40 + "\n@b\n" + s40 + "\n+\n" + std::string(20, 'I') + "\n" +
                                     std::string(19, 'J') + "\nK\n@c\nA\n+\nI\n";
    struct Case {
        const std::string &input;
        std::vector<Rec> expected;
    } cases[] = {
        {shortSequence, {{"a", "", s40, q40, true}, {"b", "", "ACGT", "IIII", true}, {name27, "", "AC", "II", true}}},
        {shortQuality,
         {{"a", "", s40, q40, true}, {"b", "", s40, std::string(20, 'I') + std::string(19, 'J') + "K", true},
          {"c", "", "A", "I", true}}},
    };
    for (const Case &c : cases) {
        std::string path = tempPath(".fq");
        writeFile(path, c.input);
        EXPECT_EQ(readAllPath(path, viewReader), c.expected);
        EXPECT_EQ(readAllPath(path), c.expected);
        remove(path.c_str());
    }
}

struct Failure : std::runtime_error {
    explicit Failure(const kestroError *e) : std::runtime_error(e->message), kind(e->kind) {}
    kestroErrorKind kind;
};

void throwFailure(const kestroError *error, void *) { throw Failure(error); }

// What a strict handle's reader says of `input`: the records before the
// failure, then its message, with views or with records.
std::string strictReading(const std::string &path, bool views) {
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
    kestroFile *sf = kestroOpen(&options);
    kestroSetRules(sf, kestroRulesStrict);
    kestroSetErrorHandler(throwFailure, nullptr);
    std::string out;
    try {
        for (;;) {
            kestroRecord *r = views ? viewReader(sf, nullptr) : kestroRead(sf, sf->record);
            if (!r) break;
            out += std::string(r->name->data, r->name->length) + ";";
        }
    } catch (const Failure &failure) {
        out += failure.what();
    }
    kestroSetErrorHandler(nullptr, nullptr);
    kestroClose(sf);
    return out;
}

// Under the strict rules a view read fails where a record read does, with
// the same message, after the same records: a record found where it lies
// that breaks a rule is left to the record reader.
TEST(Views, StrictFailuresAsRecordReads) {
    const std::string good = "@a\nACGT\n+\nIIII\n";
    const std::string inputs[] = {
        good + "@b\nAC\xc3\x89T\n+\nIIII\n" + good,   // sequence not ASCII
        good + "@b\nACGT\n+\nII\xffI\n" + good,       // quality not ASCII
        good + "@b\nACGT\n+\nIII\n" + good,           // quality short
        good + "@b\nACGT\nIIII\n" + good,             // no '+' line
        good + "@b\nACGT\n",                          // cut before '+'
        good + "@b",                                  // cut in its header
    };
    for (const std::string &input : inputs) {
        std::string path = tempPath(".fq");
        writeFile(path, input);
        std::string records = strictReading(path, false);
        EXPECT_NE(records.find("line"), std::string::npos) << records;
        EXPECT_EQ(strictReading(path, true), records);
        remove(path.c_str());
    }
}

// The strict rules' ASCII check is made while each sequence and quality
// line is searched for its end (or its end where it is expected is checked),
// 32 bytes a step: a byte at or above 0x80 is
// found at every place in a step and across steps, in lines shorter and
// longer than one, named at its position by views and records alike; and
// the bytes after a line's end in the same step (the next record's header,
// which may be UTF-8) are not taken for the line's.
TEST(Views, StrictAsciiCheckAtEveryPlaceOfItsSteps) {
    const std::string good = "@a\nACGT\n+\nIIII\n";
    for (size_t length : {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 150, 200}) {
        std::vector<size_t> places = {0, length / 2, length - 1};
        for (size_t p : {1, 15, 16, 30, 31, 32, 33, 63, 64})
            if (p < length) places.push_back(p);
        for (bool inQuality : {false, true})
            for (size_t place : places) {
                std::string sequence(length, 'A'), quality(length, 'I');
                (inQuality ? quality : sequence)[place] = '\x80' + place % 0x7f;
                std::string path = tempPath(".fq");
                // The record before is as long: the line's end is looked for
                // first where the last one's was.
                std::string before = "@a\n" + std::string(length, 'C') + "\n+\n" + std::string(length, 'I') + "\n";
                writeFile(path, before + "@b\n" + sequence + "\n+\n" + quality + "\n" + good);
                char byte[8];
                snprintf(byte, sizeof byte, "0x%02x", 0x80 + (unsigned)(place % 0x7f));
                std::string expected = std::string("a;FASTQ record 2 (b) at line 5 of ") + path + ": its " +
                                       (inQuality ? "quality" : "sequence") + " holds byte " + byte +
                                       ", which is not ASCII, at position " + std::to_string(place);
                std::string where = "length " + std::to_string(length) + ", place " + std::to_string(place) +
                                    (inQuality ? " of the quality" : " of the sequence");
                EXPECT_EQ(strictReading(path, false), expected) << where;
                EXPECT_EQ(strictReading(path, true), expected) << where;
                remove(path.c_str());
            }
    }
        // A sequence on two lines after a 40-base record, its second line ending
    // 40 bytes in, then a quality of 40: taking that '\n' for the sequence's
    // end would make a record of it; the reader finds 39 bases and 40.
    {
        std::string path = tempPath(".fq");
        writeFile(path, "@a\n" + std::string(40, 'A') + "\n+\n" + std::string(40, 'I') + "\n@b\nACGT\n" +
                            std::string(35, 'A') + "\n+\n" + std::string(40, 'I') + "\n");
        std::string expected = "a;FASTQ record 2 (b) at line 5 of " + path + ": quality is 40 bytes long, the sequence 39";
        EXPECT_EQ(strictReading(path, true), expected);
        EXPECT_EQ(strictReading(path, false), expected);
        remove(path.c_str());
    }
    // UTF-8 in a header right after the quality line before it: every
    // record is read, and with the library's own buffer the record before is
    // viewed where it lies.
    std::string input = good + "@b\nACGT\n+\nIIII\n@\xc3\xa9 \xc3\xa9\nACGT\n+\nIIII\n" + good + good;
    std::string path = tempPath(".fq");
    writeFile(path, input);
    EXPECT_EQ(strictReading(path, true), "a;b;\xc3\xa9;a;a;");
    EXPECT_EQ(strictReading(path, false), "a;b;\xc3\xa9;a;a;");
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
    kestroFile *sf = kestroOpen(&options);
    kestroSetRules(sf, kestroRulesStrict);
    kestroRecordView view;
    ASSERT_TRUE(kestroReadView(sf, &view));  // the first record of a handle is its own
    ASSERT_TRUE(kestroReadView(sf, &view));
    ASSERT_EQ(std::string(view.name.data, view.name.length), "b");
    if (kestro_internal::readBufferSize >= defaultReadBuffer)
        EXPECT_TRUE(inside(view.sequence, sf->buffer.data, sf->buffer.capacity) &&
                    inside(view.quality, sf->buffer.data, sf->buffer.capacity));
    kestroClose(sf);
    remove(path.c_str());
}

}  // namespace

namespace {

// kestroWriteView lays a record out as the record writers do, in either
// format and with every option, and leaves the bytes it views alone (the
// writers change a record's letter case in place).
TEST(Views, WrittenAsTheRecordWritersWriteRecords) {
    const Rec records[] = {fq("r1", "c d", "acgtNNac", "IIII#III"), fa("r2", "", "ACGTacgtAC"), fq("r3", "", "", "")};
    const kestroWriteOptions options[] = {
        {0, true, kestroCaseAsIs}, {3, true, kestroCaseUpper}, {4, false, kestroCaseLower}};
    for (kestroFileType format : {kestroTypeFasta, kestroTypeFastq}) {
        for (const kestroWriteOptions &option : options) {
            std::string byRecord = tempPath(".out"), byView = tempPath(".out");
            kestroOpenOptions recordOptions = {byRecord.c_str(), false, seqOpenModeWrite};
            kestroOpenOptions viewOptions = {byView.c_str(), false, seqOpenModeWrite};
            kestroFile *recordOut = kestroOpen(&recordOptions), *viewOut = kestroOpen(&viewOptions);
            ASSERT_TRUE(recordOut && viewOut);
            for (const Rec &r : records) {
                kestroRecord *record = toRecord(r);
                if (format == kestroTypeFastq)
                    kestroWriteFastq(recordOut, record, &option);
                else
                    kestroWriteFasta(recordOut, record, &option);
                kestroFreeRecord(record);
                std::string sequence = r.sequence;
                kestroRecordView view = {r.hasQuality ? kestroTypeFastq : kestroTypeFasta,
                                         {r.name.data(), r.name.size()},
                                         {r.comment.data(), r.comment.size()},
                                         {sequence.data(), sequence.size()},
                                         {r.quality.data(), r.quality.size()}};
                kestroWriteView(viewOut, &view, format, &option);
                EXPECT_EQ(sequence, r.sequence);
            }
            kestroClose(recordOut);
            kestroClose(viewOut);
            EXPECT_EQ(readFile(byView), readFile(byRecord)) << "format " << format << ", case " << option.caseMode;
            remove(byRecord.c_str());
            remove(byView.c_str());
        }
    }
}

}  // namespace

namespace {

// kestroSetReadBuffer: a larger buffer reads the same records, by views and
// by records, from a plain file, a gzip file and a stream; it is refused
// once reading has begun, on write handles and out of range.
TEST(ReadBuffer, LargerBuffersReadTheSameRecords) {
    std::string text;
    for (int i = 0; i < 5000; i++)
        text += "@r" + std::to_string(i) + "\n" + std::string(i % 300, 'A') + "\n+\n" + std::string(i % 300, 'I') + "\n";
    std::string plain = tempPath(".fq"), gz = tempPath(".fq.gz");
    writeFile(plain, text);
    writeFile(gz, gzipBytes(text));
    std::vector<Rec> expected = readAllPath(plain);
    for (const std::string &path : {plain, gz}) {
        for (uint64_t size : {uint64_t(16384), uint64_t(65536), uint64_t(1) << 20}) {
            for (bool stream : {false, true}) {
                SCOPED_TRACE(path + ", " + std::to_string(size) + (stream ? ", stream" : ""));
                kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
                int fd = stream ? open(path.c_str(), O_RDONLY) : -1;
                kestroFile *sf = stream ? kestroOpenFd(fd, "s") : kestroOpen(&options);
                ASSERT_NE(sf, nullptr);
                ASSERT_EQ(kestroSetReadBuffer(sf, size), 0);
                EXPECT_EQ(sf->buffer.capacity, size);
                EXPECT_EQ(readAllFrom(sf, viewReader), expected);
                if (fd >= 0) close(fd);
            }
        }
    }
    kestroOpenOptions options = {plain.c_str(), false, seqOpenModeRead};
    kestroFile *sf = kestroOpen(&options);
    for (uint64_t size : {uint64_t(0), uint64_t(16383), (uint64_t(64) << 20) + 1}) {
        errno = 0;
        EXPECT_EQ(kestroSetReadBuffer(sf, size), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    kestroRecordView view;
    ASSERT_TRUE(kestroReadView(sf, &view));
    EXPECT_EQ(kestroSetReadBuffer(sf, 65536), -1);  // reading has begun
    kestroReset(sf);
    EXPECT_EQ(kestroSetReadBuffer(sf, 65536), 0);  // and starts again
    EXPECT_EQ(readAllFrom(sf, viewReader), expected);
    std::string out = tempPath(".fq");
    kestroOpenOptions writing = {out.c_str(), false, seqOpenModeWrite};
    kestroFile *writer = kestroOpen(&writing);
    EXPECT_EQ(kestroSetReadBuffer(writer, 65536), -1);
    EXPECT_EQ(kestroSetReadBuffer(nullptr, 65536), -1);
    kestroClose(writer);
    for (const std::string &path : {plain, gz, out}) remove(path.c_str());
}

}  // namespace
