// Splits (kestroPlanSplits, kestroOpenSplit): for FASTA and FASTQ of many
// layouts, plain and BGZF (blocks cut anywhere, mid-line and between CR and
// LF), and targets down to one byte, the records of every split in order are
// those of a sequential read; or, for multi-line FASTQ only, a split fails
// with kestroErrorSplit. With kestroSplitReadOnWhenUnsure nothing fails: the
// split that cannot confirm its end reads on to the end of the file.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers.h"

namespace {

struct Plan {
    std::vector<kestroSplit> splits;
};

Plan plan(const std::string &path, uint64_t target) {
    size_t count = 0;
    kestroSplit *splits = kestroPlanSplits(path.c_str(), target, &count);
    if (!splits) throw std::runtime_error("no plan");
    Plan p;
    p.splits.assign(splits, splits + count);
    kestroFreeSplits(splits);
    return p;
}

// The records of one split; *readOn tells whether it read on to the end.
std::vector<Rec> readSplit(const std::string &path, const kestroSplit &split, int flags, bool *readOn = nullptr,
                           kestroRules rules = kestroRulesDefault, Reader reader = kestroRead) {
    kestroFile *sf = kestroOpenSplit(path.c_str(), &split, flags);
    if (!sf) throw std::runtime_error("cannot open split");
    kestroSetRules(sf, rules);
    std::vector<Rec> out;
    try {
        for (kestroRecord *r = NULL; (r = reader(sf, r)) != NULL;) out.push_back(toRec(r));
        if (sf->record) throw std::runtime_error("the handle holds a record after the split's end");
    } catch (...) {
        kestroClose(sf);
        throw;
    }
    if (readOn) *readOn = kestroSplitReadOn(sf);
    kestroClose(sf);
    return out;
}

// An object in memory read by ranges (kestroRangeSource), giving its bytes
// up to `failAt` and failing with EIO from there on (a connection dropped
// mid-object); every request is kept.
struct MemoryObject {
    std::string bytes;
    uint64_t failAt = UINT64_MAX;
    std::vector<std::pair<uint64_t, uint64_t>> requests;

    static int64_t readAt(void *context, void *to, uint64_t n, uint64_t offset) {
        auto *self = static_cast<MemoryObject *>(context);
        self->requests.emplace_back(offset, n);
        if (offset + n > self->bytes.size()) throw std::runtime_error("a request past the object's end");
        if (offset >= self->failAt) {
            errno = EIO;
            return -1;
        }
        n = std::min<uint64_t>(n, self->failAt - offset);
        memcpy(to, self->bytes.data() + offset, n);
        return (int64_t)n;
    }
    kestroRangeSource source() { return kestroRangeSource{readAt, this, bytes.size()}; }
};

Plan planObject(MemoryObject &object, uint64_t target) {
    size_t count = 0;
    kestroRangeSource source = object.source();
    kestroSplit *splits = kestroPlanSplitsOfSource(&source, "mem://object", target, &count);
    if (!splits) throw std::runtime_error("no plan");
    Plan p;
    p.splits.assign(splits, splits + count);
    kestroFreeSplits(splits);
    return p;
}

std::vector<Rec> readObjectSplit(MemoryObject &object, const kestroSplit &split, int flags = 0,
                                 kestroRules rules = kestroRulesDefault) {
    kestroRangeSource source = object.source();
    kestroFile *sf = kestroOpenSplitOfSource(&source, "mem://object", &split, flags);
    if (!sf) throw std::runtime_error("cannot open split");
    kestroSetRules(sf, rules);
    std::vector<Rec> out;
    try {
        for (kestroRecord *r = NULL; (r = kestroRead(sf, r)) != NULL;) out.push_back(toRec(r));
    } catch (...) {
        kestroClose(sf);
        throw;
    }
    kestroClose(sf);
    return out;
}

bool samePlan(const Plan &a, const Plan &b) {
    if (a.splits.size() != b.splits.size()) return false;
    for (size_t i = 0; i < a.splits.size(); i++) {
        const kestroSplit &x = a.splits[i], &y = b.splits[i];
        if (x.kind != y.kind || x.type != y.type || x.sourceOffset != y.sourceOffset ||
            x.sourceText != y.sourceText || x.start != y.start || x.end != y.end || x.first != y.first)
            return false;
    }
    return true;
}

// FASTQ records: `wrap` > 0 cuts sequence and quality lines every `wrap`
// bytes; qualities often begin with '@' or '+'; some records are empty,
// some long.
std::string fastqText(std::mt19937 &rng, int records, int wrap, const std::string &newline, int longest) {
    std::string out;
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    for (int i = 0; i < records; i++) {
        int length = i % 9 == 4 ? 0 : i % 7 == 3 ? longest : 1 + pick(40);
        std::string sequence, quality;
        for (int k = 0; k < length; k++) {
            sequence += "ACGTN"[pick(5)];
            quality += (char)('!' + pick(42));
        }
        if (length > 0 && i % 3 == 0) quality[0] = i % 2 ? '@' : '+';
        auto lines = [&](const std::string &s) {
            if (wrap <= 0 || s.empty()) return s + newline;
            std::string text;
            for (size_t at = 0; at < s.size(); at += wrap) text += s.substr(at, wrap) + newline;
            return text;
        };
        out += "@r" + std::to_string(i) + (i % 4 == 1 ? " some comment" : "") + newline + lines(sequence) + "+" +
               newline + lines(quality);
    }
    return out;
}

std::string fastaText(std::mt19937 &rng, int records, int wrap, const std::string &newline, const std::string &lead) {
    std::string out = lead;
    for (int i = 0; i < records; i++) {
        int length = i % 8 == 5 ? 0 : i % 6 == 2 ? 700 : 1 + (int)(rng() % 90);
        std::string sequence;
        for (int k = 0; k < length; k++) sequence += "ACGTn"[rng() % 5];
        out += ">s" + std::to_string(i) + (i % 3 == 0 ? " desc" : "") + newline;
        for (int at = 0; at < length; at += wrap) out += sequence.substr(at, wrap) + newline;
    }
    return out;
}

struct Text {
    const char *title;
    std::string text;
    bool mayFail;  // multi-line FASTQ may fool the rule
};

std::vector<Text> texts() {
    std::mt19937 rng(20261216);
    std::vector<Text> t;
    t.push_back({"fastq", fastqText(rng, 60, 0, "\n", 300), false});
    t.push_back({"fastq crlf", fastqText(rng, 60, 0, "\r\n", 300), false});
    t.push_back({"fastq long records", fastqText(rng, 8, 0, "\n", 5000), false});
    std::string cut = fastqText(rng, 20, 0, "\n", 100);
    t.push_back({"fastq without final newline", cut.substr(0, cut.size() - 1), false});
    t.push_back({"fasta", fastaText(rng, 40, 60, "\n", "\n\n"), false});
    t.push_back({"fasta crlf", fastaText(rng, 40, 17, "\r\n", ""), false});
    t.push_back({"fasta with text before the first record", fastaText(rng, 12, 50, "\n", "notes > mid-line\n"),
                 false});
    t.push_back({"fastq multi-line", fastqText(rng, 40, 7, "\n", 200), true});
    t.push_back({"fastq multi-line crlf", fastqText(rng, 30, 5, "\r\n", 120), true});
    return t;
}

const uint64_t targets[] = {1, 2, 3, 5, 8, 13, 40, 97, 300, 1000, 4000, 1ull << 40};

class SplitInvariance : public ::testing::TestWithParam<int> {};

TEST_P(SplitInvariance, SplitsInOrderAreTheSequentialRead) {
    ScopedThrowingHandler handler;
    const Text text = texts()[GetParam()];
    SCOPED_TRACE(text.title);
    // Plain, and BGZF in blocks of a few odd sizes (cutting lines and CR LF).
    for (size_t block : {size_t(0), size_t(1000), size_t(77), size_t(4096)}) {
        std::string path = tempPath(block ? ".gz" : ".fq");
        writeFile(path, block ? bgzfBytes(text.text, block) : text.text);
        std::vector<Rec> expected = readAllPath(path);
        ASSERT_FALSE(expected.empty());
        int failed = 0, round = 0;
        for (uint64_t target : targets) {
            // Every other target reads the splits as views.
            Reader reader = round++ % 2 ? viewReader : kestroRead;
            SCOPED_TRACE("block " + std::to_string(block) + ", target " + std::to_string(target) +
                         (reader == kestroRead ? "" : ", views"));
            Plan p = plan(path, target);
            for (const kestroSplit &s : p.splits) {
                ASSERT_EQ(s.kind, block ? kestroSplitBgzf : kestroSplitPlain);
                ASSERT_EQ(s.type, expected[0].hasQuality ? kestroTypeFastq : kestroTypeFasta);
            }
            for (size_t i = 1; i < p.splits.size(); i++) ASSERT_EQ(p.splits[i].start, p.splits[i - 1].end);
            // Without read-on: the sequential read, or a Split failure.
            std::vector<Rec> got;
            try {
                for (const kestroSplit &s : p.splits) {
                    std::vector<Rec> part = readSplit(path, s, 0, nullptr, kestroRulesDefault, reader);
                    got.insert(got.end(), part.begin(), part.end());
                }
                EXPECT_EQ(got, expected);
            } catch (const ThrownFailure &f) {
                EXPECT_TRUE(text.mayFail) << f.what();
                EXPECT_EQ(f.kind, kestroErrorSplit);
                EXPECT_NE(std::string(f.what()).find("read this file whole"), std::string::npos) << f.what();
                failed++;
            }
            // With read-on: always the sequential read, the splits after one
            // that read on being left out.
            got.clear();
            for (const kestroSplit &s : p.splits) {
                bool readOn = false;
                std::vector<Rec> part =
                    readSplit(path, s, kestroSplitReadOnWhenUnsure, &readOn, kestroRulesDefault, reader);
                got.insert(got.end(), part.begin(), part.end());
                if (readOn) break;
            }
            EXPECT_EQ(got, expected);
            // The same bytes as an object read by ranges: the same plan,
            // and each split the same records (or the same failure).
            MemoryObject object{block ? bgzfBytes(text.text, block) : text.text};
            Plan byRanges = planObject(object, target);
            ASSERT_TRUE(samePlan(byRanges, p));
            for (const kestroSplit &s : p.splits) {
                std::vector<Rec> fromFile, fromObject;
                std::string fileFailure = "none", objectFailure = "none";
                try {
                    fromFile = readSplit(path, s, 0);
                } catch (const ThrownFailure &f) {
                    fileFailure = f.what();
                }
                try {
                    fromObject = readObjectSplit(object, s);
                } catch (const ThrownFailure &f) {
                    objectFailure = f.what();
                    size_t at = objectFailure.find("mem://object");
                    ASSERT_NE(at, std::string::npos) << objectFailure;
                    while ((at = objectFailure.find("mem://object")) != std::string::npos)
                        objectFailure.replace(at, 12, path);
                }
                EXPECT_EQ(fromObject, fromFile);
                EXPECT_EQ(objectFailure, fileFailure);
            }
        }
        // Small splits do meet the wrapped lines (in small blocks too).
        if (text.mayFail && (block == 0 || block == 77)) EXPECT_GT(failed, 0);
        unlink(path.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, SplitInvariance, ::testing::Range(0, (int)texts().size()),
                         [](const ::testing::TestParamInfo<int> &info) {
                             std::string name = texts()[info.param].title;
                             for (char &c : name)
                                 if (!isalnum((unsigned char)c)) c = '_';
                             return name;
                         });

TEST(Splits, GzipThatIsNotBgzfIsOneSplitReadWhole) {
    std::mt19937 rng(3);
    std::string text = fastqText(rng, 50, 0, "\n", 80);
    std::string path = tempPath(".gz");
    writeFile(path, gzipBytes(text.substr(0, 500)) + gzipBytes(text.substr(500)));
    Plan p = plan(path, 10);
    ASSERT_EQ(p.splits.size(), 1u);
    EXPECT_EQ(p.splits[0].kind, kestroSplitGzip);
    EXPECT_EQ(readSplit(path, p.splits[0], 0), readAllPath(path));
    unlink(path.c_str());
}

TEST(Splits, NoRecordIsOneEmptySplit) {
    std::string path = tempPath(".txt");
    writeFile(path, "no records here\n");
    Plan p = plan(path, 3);
    ASSERT_EQ(p.splits.size(), 1u);
    EXPECT_EQ(p.splits[0].type, kestroTypeUnknown);
    EXPECT_TRUE(readSplit(path, p.splits[0], 0).empty());
    unlink(path.c_str());
}

// Multi-line FASTQ whose quality lines look like a record: the rule finds a
// record start inside a record, and the split before it says so.
TEST(Splits, AFooledBoundaryFailsAndReadOnGivesTheRecords) {
    ScopedThrowingHandler handler;
    std::string text = "@r1\n" + std::string("ACGT\n") + "ACGT\nACGT\nACGT\nACGT\n+\n"
                       "@III\nIIII\n+III\nIIII\nIIII\n"
                       "@r2\nAC\n+\nII\n";
    std::string path = tempPath(".fq");
    writeFile(path, text);
    uint64_t boundary = text.find("@III"), after = text.find("@r2");
    Plan p = plan(path, boundary);
    ASSERT_GE(p.splits.size(), 2u);
    ASSERT_EQ(p.splits[1].start, boundary);
    // The second split alone takes the quality lines for a record.
    std::vector<Rec> second = readSplit(path, p.splits[1], 0);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].name, "III");
    std::string message = "run on to byte " + std::to_string(after) + ", but the next split would begin at byte " +
                          std::to_string(boundary);
    try {
        readSplit(path, p.splits[0], 0);
        ADD_FAILURE() << "the first split confirmed its end";
    } catch (const ThrownFailure &f) {
        EXPECT_EQ(f.kind, kestroErrorSplit);
        EXPECT_NE(std::string(f.what()).find(message), std::string::npos) << f.what();
    }
    // Asked about the second split's start, the library reads the first.
    EXPECT_THROW(kestroConfirmSplitStart(path.c_str(), &p.splits[1], boundary), ThrownFailure);
    // A split between them without a record start: the check goes back past it.
    Plan small = plan(path, 13);
    size_t fooled = 0;
    while (!(small.splits[fooled].start <= boundary && boundary < small.splits[fooled].end)) fooled++;
    ASSERT_GE(fooled, 2u);
    EXPECT_TRUE(readSplit(path, small.splits[fooled - 1], 0).empty());
    EXPECT_THROW(kestroConfirmSplitStart(path.c_str(), &small.splits[fooled], 13), ThrownFailure);
    // A split that does start at a record is confirmed.
    EXPECT_EQ(kestroConfirmSplitStart(path.c_str(), &p.splits[0], boundary), 0);
    // Read on: the first split gives both records and says it read on.
    bool readOn = false;
    std::vector<Rec> whole = readSplit(path, p.splits[0], kestroSplitReadOnWhenUnsure, &readOn);
    EXPECT_TRUE(readOn);
    EXPECT_EQ(whole, readAllPath(path));
    unlink(path.c_str());
}

// Strictly, a broken record met by a later split fails as the file read
// whole does (the file's record and line numbers), and a record that only
// breaks the rules because the split began inside a record is the split's
// fault.
TEST(Splits, StrictFailuresOfLaterSplitsAreTheFilesOrTheSplits) {
    ScopedThrowingHandler handler;
    std::string text;
    for (int i = 0; i < 400; i++)
        text += "@r" + std::to_string(i) + "\nACGTACGT\n+\n" + std::string(i == 300 ? 7 : 8, 'I') + "\n";
    std::string path = tempPath(".fq");
    writeFile(path, text);
    std::string sequential;
    try {
        kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
        kestroFile *sf = kestroOpen(&options);
        ASSERT_TRUE(sf);
        kestroSetRules(sf, kestroRulesStrict);
        try {
            for (kestroRecord *r = NULL; (r = kestroRead(sf, r)) != NULL;) {
            }
        } catch (...) {
            kestroClose(sf);
            throw;
        }
        kestroClose(sf);
        ADD_FAILURE() << "the broken record passed";
    } catch (const ThrownFailure &f) {
        sequential = f.what();
    }
    EXPECT_NE(sequential.find("FASTQ record 301 (r300) at line 1201 of " + path), std::string::npos) << sequential;
    Plan p = plan(path, 512);
    size_t failing = 0;
    for (size_t i = 1; i < p.splits.size(); i++) {
        try {
            readSplit(path, p.splits[i], 0, nullptr, kestroRulesStrict);
        } catch (const ThrownFailure &f) {
            EXPECT_EQ(f.kind, kestroErrorFormat);
            EXPECT_EQ(std::string(f.what()), sequential);
            failing++;
        }
    }
    EXPECT_EQ(failing, 1u);
    unlink(path.c_str());

    // Multi-line FASTQ whose quality lines pass for a record: the split that
    // begins there finds a quality too long, and the split before it says why.
    std::string fooling = "@r1\nACGT\nACGT\nACGT\nACGT\nACGT\n+\n@III\nIIII\n+III\nIIII\nIIII\n@r2\nAC\n+\nII\n";
    std::string fooled = tempPath(".fq");
    writeFile(fooled, fooling);
    uint64_t boundary = fooling.find("@III");
    Plan q = plan(fooled, boundary);
    ASSERT_EQ(q.splits[1].start, boundary);
    try {
        readSplit(fooled, q.splits[1], 0, nullptr, kestroRulesStrict);
        ADD_FAILURE() << "the fooled split passed";
    } catch (const ThrownFailure &f) {
        EXPECT_EQ(f.kind, kestroErrorSplit);
        EXPECT_NE(std::string(f.what()).find("the next split would begin at byte " + std::to_string(boundary)),
                  std::string::npos)
            << f.what();
    }
    unlink(fooled.c_str());
}

// Over an object read by ranges: a split asks only for its own bytes and
// the few after its end that confirm it (no request past the object's end,
// which the object refuses); the kinds read whole read it from its start;
// a failing source fails the read, named as given, after the records
// before the failure.
TEST(Splits, ObjectsReadByRanges) {
    ScopedThrowingHandler handler;
    std::mt19937 rng(29);
    std::string text = fastqText(rng, 4000, 0, "\n", 200);
    MemoryObject plain{text};
    Plan p = planObject(plain, 50000);
    ASSERT_GT(p.splits.size(), 4u);
    for (const kestroSplit &s : p.splits) {
        plain.requests.clear();
        readObjectSplit(plain, s);
        for (const auto &request : plain.requests) {
            EXPECT_GE(request.first, s.sourceOffset);
            EXPECT_LE(request.first + request.second, s.end + 2 * 64 * 1024);
        }
    }
    MemoryObject gzip{gzipBytes(text.substr(0, 5000)) + gzipBytes(text.substr(5000))};
    Plan whole = planObject(gzip, 100);
    ASSERT_EQ(whole.splits.size(), 1u);
    EXPECT_EQ(whole.splits[0].kind, kestroSplitGzip);
    std::string path = tempPath(".fq");
    writeFile(path, text);
    std::vector<Rec> expected = readAllPath(path);
    unlink(path.c_str());
    EXPECT_EQ(readObjectSplit(gzip, whole.splits[0]), expected);

    MemoryObject failing{bgzfBytes(text, 1000)};
    Plan blocks = planObject(failing, 1u << 30);
    ASSERT_EQ(blocks.splits.size(), 1u);
    failing.failAt = failing.bytes.size() / 2;
    kestroRangeSource source = failing.source();
    kestroFile *sf = nullptr;
    size_t records = 0;
    try {
        sf = kestroOpenSplitOfSource(&source, "mem://object", &blocks.splits[0], 0);
        ASSERT_NE(sf, nullptr);
        for (kestroRecord *r = NULL; (r = kestroRead(sf, r)) != NULL;) records++;
        ADD_FAILURE() << "read past a failing source";
    } catch (const ThrownFailure &f) {
        EXPECT_EQ(f.kind, kestroErrorRead);
        EXPECT_EQ(std::string(f.what()), "Failed to read mem://object: Input/output error");
    }
    kestroClose(sf);
    EXPECT_GT(records, 0u);
    EXPECT_LT(records, expected.size());
    try {
        planObject(failing, 100);
        ADD_FAILURE() << "planned over a failing source";
    } catch (const ThrownFailure &f) {
        EXPECT_EQ(f.kind, kestroErrorRead);
    }
    size_t count;
    errno = 0;
    EXPECT_EQ(kestroPlanSplitsOfSource(nullptr, "x", 1, &count), nullptr);
    EXPECT_EQ(errno, EINVAL);
    kestroRangeSource noReader = {nullptr, nullptr, 10};
    errno = 0;
    EXPECT_EQ(kestroOpenSplitOfSource(&noReader, "x", &blocks.splits[0], 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// A damaged BGZF member (its CRC) read in splits: every record before the
// damage comes first, as from the file read whole, then the same failure;
// a fill that runs into the damage hands out the text before it.
TEST(Splits, DamageInAMemberFailsAfterTheRecordsBeforeIt) {
    ScopedThrowingHandler handler;
    std::mt19937 rng(31);
    std::string text = fastqText(rng, 3000, 0, "\n", 200);
    std::string bytes = bgzfBytes(text, 1000);
    // The members, by their sizes (BSIZE, bytes 16-17, is the size less one).
    std::vector<size_t> members;
    for (size_t at = 0; at + 18 <= bytes.size();
         at += 1 + (unsigned char)bytes[at + 16] + 256 * (unsigned char)bytes[at + 17])
        members.push_back(at);
    ASSERT_GT(members.size(), 100u);
    size_t damaged = members[members.size() / 2];
    size_t crc = members[members.size() / 2 + 1] - 8;
    bytes[crc] = (char)(bytes[crc] ^ 0x5a);
    std::string path = tempPath(".gz");
    writeFile(path, bytes);
    auto recordsBeforeFailure = [](const std::function<void(std::vector<Rec> &)> &read, std::string *message) {
        std::vector<Rec> records;
        try {
            read(records);
            ADD_FAILURE() << "the damage passed";
        } catch (const ThrownFailure &f) {
            *message = f.what();
        }
        return records;
    };
    std::string wholeMessage;
    std::vector<Rec> whole = recordsBeforeFailure(
        [&](std::vector<Rec> &out) {
            kestroOpenOptions options = {path.c_str(), true, seqOpenModeRead};
            std::unique_ptr<kestroFile, decltype(&kestroClose)> sf(kestroOpen(&options), kestroClose);
            for (kestroRecord *r = NULL; (r = kestroRead(sf.get(), r)) != NULL;) out.push_back(toRec(r));
        },
        &wholeMessage);
    ASSERT_GT(whole.size(), 1000u);
    ASSERT_LT(whole.size(), 2000u);
    for (uint64_t target : {uint64_t(3000), uint64_t(20000), uint64_t(100000), uint64_t(1) << 30}) {
        for (uint64_t buffer : {uint64_t(0), uint64_t(4096), uint64_t(1) << 20}) {
            SCOPED_TRACE("target " + std::to_string(target) + ", buffer " + std::to_string(buffer));
            Plan p = plan(path, target);
            std::string message;
            std::vector<Rec> split = recordsBeforeFailure(
                [&](std::vector<Rec> &out) {
                    for (const kestroSplit &s : p.splits) {
                        std::unique_ptr<kestroFile, decltype(&kestroClose)> sf(
                            kestroOpenSplit(path.c_str(), &s, 0), kestroClose);
                        ASSERT_TRUE(sf);
                        if (buffer) kestroSetReadBuffer(sf.get(), buffer);
                        for (kestroRecord *r = NULL; (r = kestroRead(sf.get(), r)) != NULL;) out.push_back(toRec(r));
                    }
                },
                &message);
            EXPECT_EQ(message, wholeMessage);
            EXPECT_EQ(split.size(), whole.size()) << "damage in the member at byte " << damaged;
            EXPECT_TRUE(split == whole);
        }
    }
    unlink(path.c_str());
}

TEST(Splits, MissingFileAndMisuse) {
    {
        ScopedThrowingHandler handler;
        std::string missing = tempPath(".missing");
        size_t count = 7;
        try {
            kestroPlanSplits(missing.c_str(), 100, &count);
            ADD_FAILURE() << "planned a missing file";
        } catch (const ThrownFailure &f) {
            EXPECT_EQ(f.kind, kestroErrorNotFound);
            EXPECT_EQ(std::string(f.what()), "File " + missing + " does not exist.");
        }
        kestroSplit split = {kestroSplitPlain, kestroTypeFastq, 0, 0, 0, 10, true};
        try {
            kestroOpenSplit(missing.c_str(), &split, 0);
            ADD_FAILURE() << "opened a split of a missing file";
        } catch (const ThrownFailure &f) {
            EXPECT_EQ(f.kind, kestroErrorNotFound);
        }
        try {
            kestroPlanSplits("/dev/null", 100, &count);
            ADD_FAILURE() << "planned a device";
        } catch (const ThrownFailure &f) {
            EXPECT_EQ(f.kind, kestroErrorInput);
        }
        split.kind = (kestroSplitKind)7;
        errno = 0;
        EXPECT_EQ(kestroOpenSplit("x", &split, 0), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(kestroSplitReadOn(nullptr));
    }
    // Without a handler, a missing file ends the process as kestroOpen does.
    std::string missing = tempPath(".missing");
    ChildResult child = runInChild("", [&] {
        size_t count;
        kestroPlanSplits(missing.c_str(), 100, &count);
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.err, "File " + missing + " does not exist.\n");
}

}  // namespace
