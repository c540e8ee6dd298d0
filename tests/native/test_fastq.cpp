// FASTQ reading rules and the format-neutral read. Built against the normal
// buffers and against buffers of one and three bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include "helpers.h"

namespace {

const std::string twoRecords = "@r1 desc here\nACGT\n+\nIIII\n@r2\nGG\n+r2\nHH\n";

std::vector<ReadCase> cases() {
    return {
        {"two records", twoRecords, {fq("r1", "desc here", "ACGT", "IIII"), fq("r2", "", "GG", "HH")}},
        {"CR LF line ends", crlf(twoRecords), {fq("r1", "desc here", "ACGT", "IIII"), fq("r2", "", "GG", "HH")}},
        {"TAB in the header is kept", "@r1\tx y\nA\n+\nI\n", {fq("r1\tx", "y", "A", "I")}},
        {"CR in the header vanishes", "@r1 a\tb\rc\nA\n+\nI\n", {fq("r1", "a\tbc", "A", "I")}},
        {"runs of CR vanish at both ends of name and comment", "@\r\rr1\r\r \rx\r\r\nA\n+\nI\n",
         {fq("r1", "x", "A", "I")}},
        {"spaces after the first belong to the comment", "@a  b c \nA\n+\nI\n", {fq("a", " b c ", "A", "I")}},
        {"wrapped sequence and quality", "@r1\nAC\nGT\n+\nII\nII\n", {fq("r1", "", "ACGT", "IIII")}},
        {"separator text is ignored", "@r1\nAC\n+r1 something else\nII\n", {fq("r1", "", "AC", "II")}},
        {"empty sequence", "@r1\n+\n\n@r2\nA\n+\nI\n", {fq("r1", "", "", ""), fq("r2", "", "A", "I")}},
        // '@' is quality 31: a quality line that begins with it belongs to
        // the record while the quality is shorter than the sequence.
        {"quality beginning with '@'", "@r1\nACGT\n+\n@III\n@r2\nGG\n+\nHH\n",
         {fq("r1", "", "ACGT", "@III"), fq("r2", "", "GG", "HH")}},
        {"wrapped quality lines beginning with '@' and '+'", "@r1\nACGTAC\nGT\n+\n@I\n+II\n@@@\n@r2\nA\n+\n@\n",
         {fq("r1", "", "ACGTACGT", "@I+II@@@"), fq("r2", "", "A", "@")}},
        {"quality line '@' once the quality is complete ends the record", "@r1\nAC\n+\nII\n@II\n",
         {fq("r1", "", "AC", "II"), fq("II", "", "", "")}},
        {"'@' and '+' inside quality lines", "@r1\nACGTACG\n+\nI@II\n+III\n", {fq("r1", "", "ACGTACG", "I@II+III")}},
        {"'@' at the start of a sequence line", "@r1\nACGT\n@x\n+\nIIIIII\n", {fq("r1", "", "ACGT@x", "IIIIII")}},
        {"quality longer than the sequence", "@r1\nAC\n+\nIIIIII\n", {fq("r1", "", "AC", "IIIIII")}},
        {"text before the first marker", "junk\n\n@r1\nA\n+\nI\n", {fq("r1", "", "A", "I")}},
        {"a marker inside that text opens a record", "he@llo\n@r1\nA\n+\nI\n", {fq("llo", "", "@r1A", "I")}},
        {"blank lines", "@r1\n\nAC\n\nGT\n+\n\nII\n\nII\n\n\n", {fq("r1", "", "ACGT", "IIII")}},
        {"spaces and lone CRs stay", "@r1\nA C\nA\rC\n+\nI I\nI\rI\n", {fq("r1", "", "A CA\rC", "I II\rI")}},
        {"CRs after the header and separator dropped", "@r1\n\r\rAC\n+\n\r\rII\n", {fq("r1", "", "AC", "II")}},
        {"truncated in the name", "@r1", {fq("r1", "", "", "")}},
        {"truncated in the comment", "@r1 some comment", {fq("r1", "some comment", "", "")}},
        {"truncated in the sequence", "@r1\nACGT", {fq("r1", "", "ACGT", "")}},
        {"truncated after the sequence", "@r1\nACGT\n", {fq("r1", "", "ACGT", "")}},
        {"truncated at the separator", "@r1\nACGT\n+", {fq("r1", "", "ACGT", "")}},
        {"truncated in the quality", "@r1\nACGT\n+\nII", {fq("r1", "", "ACGT", "II")}},
        {"last line ending in a lone CR", "@r1\nACGT\n+\nII\r", {fq("r1", "", "ACGT", "II\r")}},
        {"trailing marker after a record", "@r1\nA\n+\nI\n@", {fq("r1", "", "A", "I")}},
        {"lone marker", "@", {fq("", "", "", "")}},
        {"NUL and high bytes are stored", raw("@r\0\xff\nA\0\x80\n+\n\xfe\0\x01\n"),
         {fq(std::string("r\0\xff", 3), "", std::string("A\0\x80", 3), std::string("\xfe\0\x01", 3))}},
        {"CR LF split exactly at a line's end", "@r1\r\nAC\r\n\r\nGT\r\n+\r\nII\r\nII\r\n",
         {fq("r1", "", "ACGT", "IIII")}},
    };
}

TEST(FastqRules, EveryCaseFromEverySource) {
    for (const ReadCase &c : cases())
        for (Source source : allSources)
            EXPECT_EQ(readAll(c.input, source), c.expected) << c.title << " from " << sourceName(source);
}

TEST(FastqRules, ReaderDirectlyAgreesWithDispatch) {
    for (const ReadCase &c : cases())
        EXPECT_EQ(readAll(c.input, Source::Plain, kestroReadFastq), c.expected) << c.title;
}

TEST(FastqRules, RecordsLargerThanAFill) {
    std::string seq, qual;
    for (int i = 0; i < 30000; i++) {
        seq += "ACGT"[i % 4];
        qual += "@+I#"[i % 4];  // '@' and '+' fall at line starts and fill ends
    }
    std::string input;
    for (int r = 0; r < 3; r++) {
        input += "@read" + std::to_string(r) + " " + std::string(20000, 'c') + "\r\n";
        for (size_t i = 0; i < seq.size(); i += 1000) input += seq.substr(i, 1000) + "\r\n";
        input += "+\r\n";
        for (size_t i = 0; i < qual.size(); i += 999) input += qual.substr(i, 999) + "\r\n";
    }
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
        if (!file.fourLines) continue;
        size_t lines = 0;
        for (char c : gunzipFile(dir + "/" + file.name)) lines += c == '\n';
        EXPECT_EQ(records.size() * 4, lines) << file.name;
    }
}

TEST(FastqRules, MultiMemberGzipReadsToTheEnd) {
    std::string dir = corpusDir();
    if (dir.empty()) GTEST_SKIP() << "sample corpus not found";
    std::vector<Rec> both = readAllPath(dir + "/example.fastq");
    std::vector<Rec> tricky = readAllPath(dir + "/tricky.fastq");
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
    ASSERT_EQ(kestroReadFastq(sf, r), r);
    EXPECT_EQ(r->type, kestroTypeFastq);
    EXPECT_EQ(toRec(r), fq("r1", "c", "ACGT", "IIII"));
    kestroClose(sf);  // frees r
    unlink(path.c_str());
}

TEST(FastqReader, ReusedRecordIsEmptiedFirst) {
    std::string path = tempPath(".fq");
    writeFile(path, "@long comment\nACGTACGT\n+\nIIIIIIII\n@s\nA\n+\nI\n@" + std::string(300, 'n') + " c\nA\n+\nI\n@x");
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
    kestroFile *sf = kestroOpen(&options);
    kestroRecord *r = kestroReadFastq(sf, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name->capacity, 128u);
    ASSERT_EQ(kestroReadFastq(sf, r), r);
    EXPECT_STREQ(r->quality->data, "I");
    EXPECT_STREQ(r->comment->data, "");
    ASSERT_EQ(kestroReadFastq(sf, r), r);
    EXPECT_EQ(r->name->length, 300u);
    EXPECT_EQ(r->name->capacity, 512u);
    ASSERT_EQ(kestroReadFastq(sf, r), r);
    EXPECT_STREQ(r->name->data, "x");
    EXPECT_EQ(kestroReadFastq(sf, r), nullptr);
    EXPECT_EQ(kestroRead(sf, nullptr), nullptr);
    kestroClose(sf);
    unlink(path.c_str());
}

TEST(FastqReader, WrongTypeAndWriteHandleEndTheProcess) {
    std::string path = tempPath(".fa");
    writeFile(path, ">r1\nA\n");
    ChildResult wrongType = runInChild("", [&] {
        kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
        kestroReadFastq(kestroOpen(&options), nullptr);
    });
    EXPECT_EQ(wrongType.exitCode, 1);
    EXPECT_EQ(wrongType.err, "Cannot read fastq record from a fasta file.\n");
    ChildResult unknownType = runInChild("", [&] {
        kestroOpenOptions options = {path.c_str(), false, seqOpenModeWrite};
        kestroReadFastq(kestroOpen(&options), nullptr);
    });
    EXPECT_EQ(unknownType.exitCode, 1);
    EXPECT_EQ(unknownType.err, "Cannot read fastq record from a fasta file.\n");
    ChildResult afterWrite = runInChild("", [&] {
        kestroOpenOptions options = {path.c_str(), false, seqOpenModeWrite};
        kestroFile *sf = kestroOpen(&options);
        kestroRecord *r = kestro_internal::newRecord(kestroTypeFastq);
        kestroWriteFastq(sf, r, nullptr);
        kestroReadFastq(sf, nullptr);
    });
    EXPECT_EQ(afterWrite.exitCode, 1);
    EXPECT_EQ(afterWrite.err, "Cannot read from a file opened in write mode.\n");
    unlink(path.c_str());
}

}  // namespace
