// FASTA reading rules. Every case is read from a plain file, a gzip file and
// standard input; this file is also built against buffers of one and three
// bytes, where every fill boundary falls inside the text.
#include <gtest/gtest.h>
#include <unistd.h>

#include "helpers.h"

namespace {

TEST(FastaRules, EveryCaseFromEverySource) {
    for (const ReadCase &c : fastaReadCases()) {
        for (Source source : allSources) {
            EXPECT_EQ(readAll(c.input, source), c.expected) << c.title << " from " << sourceName(source);
        }
    }
}

TEST(FastaRules, ReaderDirectlyAgreesWithDispatch) {
    for (const ReadCase &c : fastaReadCases()) {
        if (c.input.empty()) continue;
        EXPECT_EQ(readAll(c.input, Source::Plain, kestroReadFasta), c.expected) << c.title;
    }
}

// Long records cross many fills in every build: headers, lines, CR LF pairs
// and a '>' in mid-line fall on fill boundaries somewhere.
TEST(FastaRules, RecordsLargerThanAFill) {
    std::string input, seq1, seq2;
    std::string longName(40000, 'n');
    for (int i = 0; i < 3000; i++) seq1 += "ACGTTGCA>\r" + std::to_string(i) + "\r\n";
    for (int i = 0; i < 2000; i++) seq2 += std::string(i % 77, 'G') + "\r\n";
    input = ">" + longName + " " + std::string(20000, 'c') + "\r\n" + seq1 + ">r2\n" + seq2;
    auto stripCrLf = [](std::string s) {
        std::string out;
        for (size_t i = 0; i < s.size(); i++) {
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
            if (s[i] != '\n') out += s[i];
        }
        return out;
    };
    std::vector<Rec> expected = {fa(longName, std::string(20000, 'c'), stripCrLf(seq1)), fa("r2", "", stripCrLf(seq2))};
    for (Source source : allSources) EXPECT_EQ(readAll(input, source), expected) << sourceName(source);
}

// Standard input is held whole, so its records are read without a single
// fill boundary: every corpus file must read the same from a file.
TEST(FastaRules, CorpusFilesReadAlikeWithAndWithoutFills) {
    std::string dir = corpusDir();
    if (dir.empty()) GTEST_SKIP() << "sample corpus not found";
    for (const char *name : {"28S.fasta", "genomic-seq.fasta", "MT-human.fa", "aster.pro", "loveliesbleeding.pro",
                             "bug2901.fasta", "badfasta.fasta", "output016.m10", "P60904.txt", "f002",
                             "text_20_hmmsearch_001.out", "nucleotide_lib.fa", "example1.txt"}) {
        std::string bytes = readFile(dir + "/" + name);
        ASSERT_FALSE(bytes.empty()) << name;
        std::vector<Rec> fromStdin = readAll(bytes, Source::Stdin);
        EXPECT_EQ(readAllPath(dir + "/" + name), fromStdin) << name;
        EXPECT_EQ(readAll(bytes, Source::Gzip), fromStdin) << name;
    }
}

TEST(FastaRules, CorpusGzipFilesMatchTheirPlainText) {
    std::string dir = corpusDir();
    if (dir.empty()) GTEST_SKIP() << "sample corpus not found";
    for (const char *name : {"28S.fasta", "MT-human.fa", "lambda_virus.fa", "test.fa", "simple.fasta"}) {
        std::string plain = dir + "/" + name;
        std::vector<Rec> records = readAllPath(plain);
        EXPECT_FALSE(records.empty()) << name;
        EXPECT_EQ(readAllPath(plain + ".gz"), records) << name;
    }
}

TEST(FastaReader, ReusedRecordKeepsGrownCapacitiesAndItsQuality) {
    std::string path = tempPath(".fa");
    writeFile(path, ">" + std::string(1000, 'x') + "\n" + std::string(5000, 'A') + "\n>s\nC\n>t u");
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
    kestroFile *sf = kestroOpen(&options);
    kestroRecord *r = kestroReadFasta(sf, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->quality, nullptr);
    EXPECT_EQ(r->name->capacity, 1024u);
    kestroString *extra = kestro_internal::newString(16);  // a quality of the caller's
    r->quality = extra;
    kestroRecord *again = kestroReadFasta(sf, r);
    EXPECT_EQ(again, r);
    EXPECT_EQ(toRec(r), fq("s", "", "C", ""));  // the quality is left alone
    EXPECT_EQ(r->quality, extra);
    EXPECT_EQ(r->name->capacity, 1024u);
    EXPECT_EQ(r->sequence->capacity, 8192u);
    // Input ending inside the header: a zero byte follows the short name.
    ASSERT_EQ(kestroReadFasta(sf, r), r);
    EXPECT_STREQ(r->name->data, "t");
    EXPECT_STREQ(r->comment->data, "u");
    EXPECT_EQ(sf->record, r);
    EXPECT_EQ(kestroReadFasta(sf, r), nullptr);  // frees r
    EXPECT_EQ(sf->record, nullptr);
    EXPECT_EQ(kestroReadFasta(sf, nullptr), nullptr);
    kestroClose(sf);
    unlink(path.c_str());
}

}  // namespace
