// The quality report's collectors (lib/qc.cpp): merging parts gives the
// figures of the whole, and the texts are made from any collector.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestro.h"

namespace {

struct Collector {
    kestroQc *qc = kestroQcNew();
    ~Collector() { kestroQcFree(qc); }
};

std::string taken(char *text) {
    EXPECT_NE(text, nullptr);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// A record built on strings that live as long as it does.
struct OwnedRecord {
    std::string sequence, quality;
    bool fastq;
    kestroString name{1, 2, (char *)"r"}, comment{0, 1, (char *)""}, seq{}, qual{};
    kestroRecord record{};
    OwnedRecord(std::string s, std::string q, bool isFastq) : sequence(std::move(s)), quality(std::move(q)), fastq(isFastq) {}
    const kestroRecord *get() {
        seq = kestroString{sequence.size(), sequence.size() + 1, &sequence[0]};
        qual = kestroString{quality.size(), quality.size() + 1, &quality[0]};
        record = kestroRecord{fastq ? kestroTypeFastq : kestroTypeFasta, &name, &comment, &seq, fastq ? &qual : nullptr};
        return &record;
    }
};

// Reads of many lengths (past 1000 bases too), repeats and an adapter.
std::vector<OwnedRecord> reads(bool fastq, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<OwnedRecord> out;
    for (int i = 0; i < 700; i++) {
        size_t length = i % 50 == 0 ? 1500 + rng() % 900 : i % 7 == 0 ? 0 : 20 + rng() % 180;
        std::string s, q;
        for (size_t k = 0; k < length; k++) {
            s += "ACGTNacgtR"[rng() % 10];
            q += (char)('!' + rng() % 42);
        }
        if (i % 9 == 0) s = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC";
        if (i % 9 == 0) q = std::string(s.size(), 'I');
        out.emplace_back(s, q, fastq);
    }
    return out;
}

}  // namespace

class QcMerge : public ::testing::TestWithParam<bool> {};

// Counting the records in parts (in any order of parts) and merging gives
// the JSON and the FastQC text of counting them whole. The second and third
// parts begin with an empty record (the first sequence start a collector
// keeps).
TEST_P(QcMerge, PartsMergeIntoTheWhole) {
    std::vector<OwnedRecord> records = reads(GetParam(), 27);
    Collector whole, first, second, third, merged, reversed;
    for (size_t i = 0; i < records.size(); i++) {
        kestroQcAdd(whole.qc, records[i].get());
        kestroQcAdd(i < 98 ? first.qc : i < 448 ? second.qc : third.qc, records[i].get());
    }
    for (kestroQc *part : {first.qc, second.qc, third.qc}) kestroQcMerge(merged.qc, part);
    for (kestroQc *part : {third.qc, first.qc, second.qc}) kestroQcMerge(reversed.qc, part);
    std::string expected = taken(kestroQcJson(whole.qc, "s"));
    EXPECT_NE(expected.find("\"records\": 700"), std::string::npos);
    EXPECT_EQ(taken(kestroQcJson(merged.qc, "s")), expected);
    EXPECT_EQ(taken(kestroQcJson(reversed.qc, "s")), expected);
    EXPECT_EQ(taken(kestroQcFastqcData(merged.qc, "s")), taken(kestroQcFastqcData(whole.qc, "s")));
    // A part merged into nothing is itself.
    Collector copy;
    kestroQcMerge(copy.qc, second.qc);
    EXPECT_EQ(taken(kestroQcJson(copy.qc, "p")), taken(kestroQcJson(second.qc, "p")));
}

INSTANTIATE_TEST_SUITE_P(Formats, QcMerge, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Fastq" : "Fasta"; });

// One page holds every collector given, each section once per part with
// the part's prefix; an empty collector gives a page and texts too.
TEST(QcTexts, PagesOfOneAndTwoParts) {
    std::vector<OwnedRecord> records = reads(true, 5);
    Collector a, empty;
    for (OwnedRecord &r : records) kestroQcAdd(a.qc, r.get());
    const kestroQc *both[] = {a.qc, empty.qc};
    const char *names[] = {"left<1>", "right"};
    std::string page = taken(kestroQcHtml(both, names, 2, nullptr));
    EXPECT_NE(page.find("<title>left&lt;1&gt; - kestro qc</title>"), std::string::npos);
    EXPECT_NE(page.find("<section id=\"m1-per-base-quality\">"), std::string::npos);
    EXPECT_NE(page.find("<section id=\"m2-adapter-content\">"), std::string::npos);
    EXPECT_EQ(page.find("<section id=\"m2-per-base-quality\">"), std::string::npos);  // no records, no qualities
    EXPECT_EQ(page.find("<script"), std::string::npos);
    std::string json = taken(kestroQcJson(empty.qc, "e"));
    EXPECT_NE(json.find("\"format\": null"), std::string::npos);
    EXPECT_NE(json.find("\"N50\": null"), std::string::npos);
    std::string fastqc = taken(kestroQcFastqcData(empty.qc, "e"));
    EXPECT_EQ(fastqc.rfind("##FastQC\t", 0), 0u);
    EXPECT_NE(fastqc.find("Total Sequences\t0\n"), std::string::npos);
}

// Past the limit of tracked starts, merging parts in file order tracks the
// starts reading whole would (the first distinct ones in file order) as
// long as each part tracked all of its own: here 70,000 distinct starts a
// part, the second part repeating some of the first's, so that together
// they hold more than the limit.
TEST(QcMerge, TrackedStartsPastTheLimitInFileOrder) {
    auto start = [](uint32_t i) {
        std::string s(24, 'T');
        for (int k = 0; k < 12; k++) s[k] = "ACGT"[(i >> (2 * k)) & 3];
        return s;
    };
    auto add = [](kestroQc *qc, const std::string &s) {
        kestroRecordView view = {kestroTypeFasta, {"r", 1}, {nullptr, 0}, {s.data(), s.size()}, {nullptr, 0}};
        kestroQcAddView(qc, &view);
    };
    Collector whole, first, second, merged;
    for (uint32_t i = 0; i < 70000; i++)
        for (kestroQc *qc : {whole.qc, first.qc}) add(qc, start(i));
    for (uint32_t i = 0; i < 70000; i++) {
        // Every tenth of the second part's starts is one of the first's;
        // every seventh comes twice.
        uint32_t at = i % 10 == 0 ? i : 100000 + i;
        for (int times = i % 7 == 0 ? 2 : 1; times > 0; times--)
            for (kestroQc *qc : {whole.qc, second.qc}) add(qc, start(at));
    }
    kestroQcMerge(merged.qc, first.qc);
    kestroQcMerge(merged.qc, second.qc);
    std::string expected = taken(kestroQcJson(whole.qc, "s"));
    EXPECT_NE(expected.find("\"tracked_distinct\": 100000,"), std::string::npos);
    EXPECT_EQ(taken(kestroQcJson(merged.qc, "s")), expected);
}

// Every byte value, in the sequence and in the quality, counts as the
// readers' rules say: a letter other than A, C, G, T or N (either case) as
// "other", a quality byte below '!' as '!' and above '~' as '~'. Reads of
// every byte value (at every position of a 16-letter block, past position
// 100 and in the wide bins past 2048) give the figures of the same reads
// written in those terms, among enough reads of plain letters that no
// sequence start (whose text differs between the two) is overrepresented.
TEST(QcCounts, EveryByteValueCountsAsItsClass) {
    std::vector<OwnedRecord> raw, plain;
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; i++) {
        std::string s;
        for (int k = 0; k < 60; k++) s += "ACGT"[rng() % 4];
        raw.emplace_back(s, std::string(60, 'F'), true);
        plain.emplace_back(s, std::string(60, 'F'), true);
    }
    for (size_t shift = 0; shift < 9; shift++) {
        for (size_t length : {size_t(17), size_t(256), size_t(2600)}) {
            std::string s, q, ps, pq;
            for (size_t k = 0; k < length; k++) {
                unsigned char b = (unsigned char)(k * 7 + shift * 29 + length);
                s += (char)b;
                q += (char)(unsigned char)(k * 13 + shift);
                bool kept = strchr("ACGTNacgtn", b) && b;
                ps += kept ? (char)b : "BDEFHIJKLMOPQRSUVWXYZ"[b % 21];  // starts stay distinct
                unsigned char v = (unsigned char)q.back();
                pq += v < '!' ? '!' : v > '~' ? '~' : (char)v;
            }
            raw.emplace_back(s, q, true);
            plain.emplace_back(ps, pq, true);
        }
    }
    Collector a, b;
    for (size_t i = 0; i < raw.size(); i++) {
        kestroQcAdd(a.qc, raw[i].get());
        kestroQcAdd(b.qc, plain[i].get());
    }
    std::string expected = taken(kestroQcJson(b.qc, "s"));
    EXPECT_EQ(taken(kestroQcJson(a.qc, "s")), expected);
    EXPECT_EQ(taken(kestroQcFastqcData(a.qc, "s")), taken(kestroQcFastqcData(b.qc, "s")));
}

// A record's letters and qualities are read within their lengths: each
// read here ends where its allocation does (AddressSanitizer reports any
// byte read past it), and gives the figures of the same reads held with
// room after them.
TEST(QcCounts, ReadsEndWhereTheirBuffersEnd) {
    std::mt19937 rng(8);
    std::vector<std::string> sequences;
    for (size_t length = 1; length <= 80; length++) sequences.emplace_back(length, 'A');
    for (size_t length = 2030; length <= 2070; length++) sequences.emplace_back(length, 'C');
    for (std::string &s : sequences)
        for (char &c : s) c = "ACGTNacgtR"[rng() % 10];
    sequences.back().replace(sequences.back().size() - 12, 12, "AGATCGGAAGAG");  // an adapter at the very end
    Collector exact, roomy;
    for (const std::string &s : sequences) {
        std::unique_ptr<char[]> letters(new char[s.size()]), qualities(new char[s.size()]);
        memcpy(letters.get(), s.data(), s.size());
        memset(qualities.get(), 'F', s.size());
        kestroRecordView view = {kestroTypeFastq, {"r", 1}, {nullptr, 0}, {letters.get(), s.size()},
                                 {qualities.get(), s.size()}};
        kestroQcAddView(exact.qc, &view);
        std::string padded = s + std::string(64, 'G'), quality = std::string(s.size(), 'F') + std::string(64, 'F');
        kestroRecordView held = {kestroTypeFastq, {"r", 1}, {nullptr, 0}, {padded.data(), s.size()},
                                 {quality.data(), s.size()}};
        kestroQcAddView(roomy.qc, &held);
    }
    std::string expected = taken(kestroQcJson(roomy.qc, "s"));
    EXPECT_NE(expected.find("\"records\": 121"), std::string::npos);
    EXPECT_EQ(taken(kestroQcJson(exact.qc, "s")), expected);
}
