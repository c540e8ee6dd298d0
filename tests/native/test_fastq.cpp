// FASTQ reading rules and the format-neutral read. Built against the normal
// buffers and against buffers of one and three bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include "helpers.h"

namespace {

TEST(FastqRules, EveryCaseFromEverySource) {
    for (const ReadCase &c : fastqReadCases())
        for (Source source : allSources)
            EXPECT_EQ(readAll(c.input, source), c.expected) << c.title << " from " << sourceName(source);
}

// No case is skipped here, not even one with empty input, so kestroReadFastq called on its own
// must give the expected records for the whole table.
TEST(FastqRules, ReaderDirectlyAgreesWithDispatch) {
    for (const ReadCase &c : fastqReadCases())
        EXPECT_EQ(readAll(c.input, Source::Plain, kestroReadFastq), c.expected) << c.title;
}

TEST(FastqRules, RecordsLargerThanAFill) {
    std::string seq, qual;
    // Both strings come to 30000 characters, so the quality is as long as the sequence although
    // the two are wrapped at different widths below.
    for (int i = 0; i < 30000; i++) {
        seq += "ACGT"[i % 4];
        qual += "@+I#"[i % 4];  // '@' and '+' fall at line starts and fill ends
    }
    std::string input;
    for (int r = 0; r < 3; r++) {
        input += "@read" + std::to_string(r) + " " + std::string(20000, 'c') + "\r\n";
        // substr stops at the end of the string, so the loop needs no special last step; 30000
        // bases make 30 full lines.
        for (size_t i = 0; i < seq.size(); i += 1000) input += seq.substr(i, 1000) + "\r\n";
        input += "+\r\n";
        // A width of 999 moves the pattern by three at each line, so the lines begin in turn with
        // '@', '#', 'I' and '+' (offsets 0, 999, 1998, 2997). The quality then takes 31 lines, the
        // last of 30 characters, against 30 lines of sequence: the reader has to find its end by
        // length and not by counting lines or looking for '@'.
        for (size_t i = 0; i < qual.size(); i += 999) input += qual.substr(i, 999) + "\r\n";
    }
    // The expected strings are the unwrapped ones: neither the line breaks nor their CR may reach
    // a comment, a sequence or a quality.
    std::vector<Rec> expected;
    for (int r = 0; r < 3; r++) expected.push_back(fq("read" + std::to_string(r), std::string(20000, 'c'), seq, qual));
    for (Source source : allSources) EXPECT_EQ(readAll(input, source), expected) << sourceName(source);
}

TEST(FastqRules, CorpusFilesReadAlikeWithAndWithoutFills) {
    std::string dir = corpusDir();
    if (dir.empty()) GTEST_SKIP() << "sample corpus not found";
    for (const char *name :
         {"PRJNA271013_head.fq", "wrapping_original_sanger.fastq", "longreads_original_sanger.fastq",
          "illumina_full_range_original_illumina.fastq", "tricky.fastq", "example_dos.fastq", "dos.fastq",
          "zero_length.fastq", "error_trunc_in_qual.fastq", "error_qual_null.fastq", "bad_header.fastq",
          "random_tsv.fq", "error_double_seq.fastq", "withplus.fastq", "sanger_93.fastq"}) {
        std::string bytes = readFile(dir + "/" + name);
        ASSERT_FALSE(bytes.empty()) << name;
        // The reading from standard input is the reference, so for damaged input this asks only
        // that both sources agree and fixes no particular records.
        std::vector<Rec> fromStdin = readAll(bytes, Source::Stdin);
        EXPECT_EQ(readAllPath(dir + "/" + name), fromStdin) << name;
    }
}

TEST(FastqRules, QualityBeginningWithAtKeepsRecordsWhole) {
    std::string dir = corpusDir();
    if (dir.empty()) GTEST_SKIP() << "sample corpus not found";
    // These files hold many quality lines that begin with '@', and every
    // record has a quality as long as its sequence; some have four lines to
    // a record, so the record count follows from the line count.
    struct {
        const char *name;
        bool fourLines;
    } files[] = {{"reads_1.fq.gz", true},
                 {"longreads.fq.gz", true},
                 {"illumina_full_range_original_illumina.fastq", true},
                 {"tricky.fastq", false},
                 {"wrapping_original_sanger.fastq", false}};
    for (const auto &file : files) {
        std::vector<Rec> records = readAllPath(dir + "/" + file.name);
        ASSERT_FALSE(records.empty()) << file.name;
        for (const Rec &r : records) EXPECT_EQ(r.sequence.size(), r.quality.size()) << file.name << " " << r.name;
        // With wrapped sequences the number of lines says nothing about the number of records, so
        // those files get the length check alone.
        if (!file.fourLines) continue;
        size_t lines = 0;
        // Counting '\n' gives four per record only if the last line is ended too. The name may be
        // that of an uncompressed file, whose text gunzipFile has to give back as it is.
        for (char c : gunzipFile(dir + "/" + file.name)) lines += c == '\n';
        EXPECT_EQ(records.size() * 4, lines) << file.name;
    }
}

TEST(FastqRules, MultiMemberGzipReadsToTheEnd) {
    std::string dir = corpusDir();
    if (dir.empty()) GTEST_SKIP() << "sample corpus not found";
    std::vector<Rec> both = readAllPath(dir + "/example.fastq");
    std::vector<Rec> tricky = readAllPath(dir + "/tricky.fastq");
    // The records are joined in the order of the members; a reader that stopped after the first
    // member would return only the first part.
    both.insert(both.end(), tricky.begin(), tricky.end());
    EXPECT_EQ(readAllPath(dir + "/concat_example_tricky.fastq.gz"), both);
    EXPECT_EQ(readAllPath(dir + "/longreads_original_sanger.split.fastq.gz"),
              readAllPath(dir + "/longreads_original_sanger.fastq"));
    EXPECT_EQ(readAllPath(dir + "/example.fastq.bgz"), readAllPath(dir + "/example.fastq"));
}

// A record the FASTA reader made has no quality string: the FASTQ reader
// gives it one rather than writing through a null pointer.
TEST(FastqReader, RecordWithoutQualityGetsOne) {
    std::string path = tempPath(".fq");
    writeFile(path, "@r1 c\nACGT\n+\nIIII\n");
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
    kestroFile *sf = kestroOpen(&options);
    kestroRecord *r = kestro_internal::newRecord(kestroTypeFasta);
    ASSERT_EQ(r->quality, nullptr);
    // The reader fills the record it was given and returns that same pointer, and changes its type
    // from FASTA to FASTQ on the way.
    ASSERT_EQ(kestroReadFastq(sf, r), r);
    EXPECT_EQ(r->type, kestroTypeFastq);
    EXPECT_EQ(toRec(r), fq("r1", "c", "ACGT", "IIII"));
    kestroClose(sf);  // frees r
    unlink(path.c_str());
}

TEST(FastqReader, ReusedRecordIsEmptiedFirst) {
    std::string path = tempPath(".fq");
    // The second record is shorter than the first in every string and has no comment, so leftovers
    // would show. The third has a name long enough to make the buffer grow, and the last ends
    // inside its header.
    writeFile(path, "@long comment\nACGTACGT\n+\nIIIIIIII\n@s\nA\n+\nI\n@" + std::string(300, 'n') + " c\nA\n+\nI\n@x");
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
    kestroFile *sf = kestroOpen(&options);
    kestroRecord *r = kestroReadFastq(sf, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(kestroReadFastq(sf, r), r);
    EXPECT_STREQ(r->quality->data, "I");
    EXPECT_STREQ(r->comment->data, "");
    ASSERT_EQ(kestroReadFastq(sf, r), r);
    EXPECT_EQ(r->name->length, 300u);
    // 300 characters do not fit in 256 bytes, so the capacity goes up to the next power of two,
    // 512.
    EXPECT_EQ(r->name->capacity, 512u);
    ASSERT_EQ(kestroReadFastq(sf, r), r);
    // Input that ends right after "@x" still gives a record with that name; the null comes only
    // with the next call.
    EXPECT_STREQ(r->name->data, "x");
    EXPECT_EQ(kestroReadFastq(sf, r), nullptr);
    EXPECT_EQ(kestroRead(sf, nullptr), nullptr);
    kestroClose(sf);
    unlink(path.c_str());
}

}  // namespace
