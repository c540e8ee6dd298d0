// zstd, xz and bzip2: read by content through every kind of handle, their
// frames and streams one after another, damage and truncation reported
// after every record before them; zstd written in frames that any zstd
// reader reads and kestro splits. The same tests run on the library built
// without these codecs (the _zlib suite), where their files are refused by
// the format's name and zstd output by ENOTSUP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#ifdef KESTRO_WITH_ZSTD
#include <zstd.h>
#endif
#ifdef KESTRO_WITH_XZ
#include <lzma.h>
#endif
#ifdef KESTRO_WITH_BZIP2
#include <bzlib.h>
#endif

#include "helpers.h"

using namespace kestro_internal;

namespace {

// FASTQ records named r<first>, ...: lengths vary so that record ends fall
// everywhere in the codecs' blocks.
std::string fastqText(int first, int count) {
    std::string text;
    for (int i = first; i < first + count; i++) {
        int length = 30 + i % 89;
        std::string sequence, quality;
        for (int j = 0; j < length; j++) {
            sequence += "ACGT"[(i * 5 + j * 7 + j / 3) % 4];
            quality += (char)('!' + (i * 3 + j) % 41);
        }
        text += "@r" + std::to_string(i) + " c\n" + sequence + "\n+\n" + quality + "\n";
    }
    return text;
}

std::string names(int count) {
    std::string out;
    for (int i = 0; i < count; i++) out += "r" + std::to_string(i) + "\n";
    return out;
}

std::string littleEndian32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; i++) out[i] = (char)(v >> (8 * i));
    return out;
}

#ifdef KESTRO_WITH_ZSTD
std::string zstdOf(const std::string &text) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::string out(ZSTD_compressBound(text.size()), '\0');
    size_t n = ZSTD_compress2(cctx, &out[0], out.size(), text.data(), text.size());
    ZSTD_freeCCtx(cctx);
    out.resize(n);
    return out;
}
std::string unzstd(const std::string &frame) {
    unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    std::string out(size, '\0');
    size_t n = ZSTD_decompress(&out[0], out.size(), frame.data(), frame.size());
    EXPECT_FALSE(ZSTD_isError(n));
    return out;
}
#endif
#ifdef KESTRO_WITH_XZ
// In blocks of 100 KB, as xz -T writes: the reader decodes them on threads.
std::string xzOf(const std::string &text) {
    lzma_mt options = {};
    options.threads = 2;
    options.block_size = 100000;
    options.preset = 1;
    options.check = LZMA_CHECK_CRC64;
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder_mt(&s, &options), LZMA_OK);
    std::string out(lzma_stream_buffer_bound(text.size()), '\0');
    s.next_in = (const uint8_t *)text.data();
    s.avail_in = text.size();
    s.next_out = (uint8_t *)&out[0];
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    lzma_end(&s);
    return out;
}
#endif
#ifdef KESTRO_WITH_BZIP2
std::string bzip2Of(const std::string &text) {
    unsigned size = (unsigned)(text.size() + text.size() / 100 + 600);
    std::string out(size, '\0');
    BZ2_bzBuffToBuffCompress(&out[0], &size, const_cast<char *>(text.data()), (unsigned)text.size(), 9, 0, 0);
    out.resize(size);
    return out;
}
#endif

struct CodecUnderTest {
    Codec codec;
    kestroCodec publicCodec;
    std::function<std::string(const std::string &)> compress;
    std::string joint;     // what may stand between two frames or streams
    std::string trailing;  // the reason for text after the last one
};

// The codecs whose data these tests can make (those the test build has).
std::vector<CodecUnderTest> codecsUnderTest() {
    std::vector<CodecUnderTest> codecs;
#ifdef KESTRO_WITH_ZSTD
    // A skippable frame between two frames.
    codecs.push_back({Codec::Zstd, kestroCodecZstd, zstdOf, littleEndian32(0x184D2A5A) + littleEndian32(3) + "abc",
                      "trailing data after a zstd frame is not zstd"});
#endif
#ifdef KESTRO_WITH_XZ
    // Stream padding: zero bytes, a multiple of four.
    codecs.push_back({Codec::Xz, kestroCodecXz, xzOf, std::string(8, '\0'), "trailing data after an xz stream is not xz"});
#endif
#ifdef KESTRO_WITH_BZIP2
    codecs.push_back({Codec::Bzip2, kestroCodecBzip2, bzip2Of, "", "trailing data after a bzip2 stream is not bzip2"});
#endif
    return codecs;
}

struct TempFile {
    std::string path;
    explicit TempFile(const std::string &bytes) : path(tempPath(".cz")) { writeFile(path, bytes); }
    ~TempFile() { unlink(path.c_str()); }
};

// What a child does (runInChild, runInChildren): prints the names of the
// records of `path`. namesOf: those names, read in a child, with its status
// and messages.
std::function<void()> printNames(const std::string &path) {
    return [path] {
        kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
        kestroFile *sf = kestroOpen(&options);
        kestroRecord *r = nullptr;
        while ((r = kestroRead(sf, r))) printf("%s\n", r->name->data);
        kestroClose(sf);
    };
}

ChildResult namesOf(const std::string &path) { return runInChild("", printNames(path)); }

std::string refusal(const std::string &path, Codec codec) {
    return "Cannot read " + path + ": it is " + codecName(codec) + " data, and this build of kestro reads no " +
           codecName(codec) + "\n";
}

}  // namespace

TEST(Codecs, MagicBytesTellTheFormatAndTextIsNeverTakenForOne) {
    struct {
        std::string bytes;
        Codec codec;
    } cases[] = {
        {"\x1f\x8b", Codec::Gzip},
        {std::string("\x28\xb5\x2f\xfd", 4), Codec::Zstd},
        {littleEndian32(0x184D2A5F), Codec::Zstd},
        {std::string("\xfd" "7zXZ\0", 6), Codec::Xz},
        {std::string("BZh91AY&SY"), Codec::Bzip2},
        {std::string("BZh9\x17\x72\x45\x38\x50\x90"), Codec::Bzip2},  // an empty stream
        // Text that begins as bzip2's magic is still text.
        {"BZh9 is not a FASTA header", Codec::None},
        {">BZh91AY&SY", Codec::None},
        {"@r\nACGT\n+\n!!!!\n", Codec::None},
        {"\x1f", Codec::None},
    };
    for (const auto &c : cases)
        EXPECT_EQ(codecOf((const unsigned char *)c.bytes.data(), c.bytes.size()), c.codec) << c.bytes;
}

TEST(Codecs, FramesAndStreamsOneAfterAnotherThroughEveryHandle) {
    std::string text = fastqText(0, 6000);  // about 550 KiB: more than two ring blocks
    std::vector<Rec> expected = readAll(text, Source::Plain);
    size_t third = text.size() / 3;
    for (const CodecUnderTest &c : codecsUnderTest()) {
        const char *name = codecName(c.codec);
        std::string bytes = c.compress(text.substr(0, third)) + c.joint + c.compress(text.substr(third, third)) +
                            c.compress(text.substr(2 * third));
        TempFile file(bytes);
        if (!codecBuiltIn(c.codec)) {
            ChildResult child = namesOf(file.path);
            EXPECT_EQ(child.exitCode, 1) << name;
            EXPECT_EQ(child.out, "") << name;
            EXPECT_EQ(child.err, refusal(file.path, c.codec)) << name;
            // A stream is refused alike, by its name.
            child = runInChild(bytes, [] { kestroOpenFd(0, "stdin"); });
            EXPECT_EQ(child.err, refusal("stdin", c.codec)) << name;
            continue;
        }
        kestroOpenOptions options = {file.path.c_str(), true, seqOpenModeRead};
        kestroFile *sf = kestroOpen(&options);
        ASSERT_NE(sf, nullptr);
        EXPECT_FALSE(options.isGzipped) << name << ": isGzipped says gzip only";
        EXPECT_EQ(kestroInputCodec(sf), c.publicCodec) << name;
        EXPECT_EQ(readAllFrom(sf), expected) << name << " by path";
        int fd = open(file.path.c_str(), O_RDONLY);
        EXPECT_EQ(readAllFrom(kestroOpenFd(fd, nullptr)), expected) << name << " by descriptor";
        close(fd);
        struct Memory {
            std::string bytes;
            size_t at = 0;
        } memory{bytes};
        auto readMemory = [](void *context, void *to, uint64_t n) -> int64_t {
            Memory *m = (Memory *)context;
            size_t chunk = std::min<size_t>(n, std::min<size_t>(m->bytes.size() - m->at, 1000));
            memcpy(to, m->bytes.data() + m->at, chunk);
            m->at += chunk;
            return chunk;
        };
        EXPECT_EQ(readAllFrom(kestroOpenReader(readMemory, &memory, "memory")), expected) << name << " by function";
        EXPECT_EQ(recordsFromChild(bytes, [] { return readAllFrom(kestroOpenFd(0, "stdin")); }), expected)
            << name << " on standard input";
        // The C API's reader of standard input takes text only.
        ChildResult child = runInChild(bytes, [] { kestroOpen(&__defaultStdinOptions); });
        EXPECT_EQ(child.exitCode, 1) << name;
        EXPECT_EQ(child.err, std::string("stdin is a ") + name + " file, please use " + codecTool(c.codec) +
                                 " to decompress\n")
            << name;
        // Read again from the start after a reset.
        options = {file.path.c_str(), false, seqOpenModeRead};
        sf = kestroOpen(&options);
        kestroRecord *r = kestroRead(sf, nullptr);
        for (int i = 0; i < 4000 && r; i++) r = kestroRead(sf, r);
        kestroReset(sf);
        EXPECT_EQ(readAllFrom(sf), expected) << name << " after a reset";
    }
}

TEST(Codecs, DamageTruncationAndTrailingDataFailAfterTheRecordsBeforeThem) {
    std::string text = fastqText(0, 3000);
    for (const CodecUnderTest &c : codecsUnderTest()) {
        if (!codecBuiltIn(c.codec)) continue;  // refused whole, above
        const char *name = codecName(c.codec);
        std::string whole = c.compress(text);
        struct Case {
            std::string title, bytes, reason;
            bool allButLast;  // every record but the last is handed out first
            // The data was damaged where only a checksum at the end of its
            // block tells: what was decoded before may be handed out first.
            bool unverified = false;
        };
        std::vector<Case> cases = {
            {"plain text after the last", whole + "@x\nA\n+\n!\n", c.trailing, true},
            {"gzip after the last", whole + gzipBytes("@x\nA\n+\n!\n"), c.trailing, true},
        };
        // Cut anywhere: never a silent success.
        // (Fewer bytes than the magic are text: no format to fail.)
        for (size_t cut = codecMagicLength; cut < whole.size(); cut += whole.size() / 17 + 1)
            cases.push_back({"cut at byte " + std::to_string(cut), whole.substr(0, cut), "unexpected end of file", false});
        cases.push_back({"cut one byte short", whole.substr(0, whole.size() - 1), "unexpected end of file", false});
        std::string damaged = whole;
        if (c.codec == Codec::Zstd) {
            // The frame's checksum: zstd checks it when the frame ends, and
            // hands out none of the frame's last block.
            damaged[damaged.size() - 2] ^= 0x40;
            cases.push_back({"the frame's checksum", damaged, "incorrect data check", false});
        } else {
            damaged[damaged.size() / 2] ^= 0x40;
            cases.push_back({"a byte in the middle", damaged, "invalid compressed data", false, true});
        }
        std::vector<std::unique_ptr<TempFile>> files;
        std::vector<std::function<void()>> readers;
        for (const Case &k : cases) {
            files.push_back(std::make_unique<TempFile>(k.bytes));
            readers.push_back(printNames(files.back()->path));
        }
        std::vector<ChildResult> children = runInChildren(readers);
        for (size_t i = 0; i < cases.size(); i++) {
            const Case &k = cases[i];
            const ChildResult &child = children[i];
            std::string title = std::string(name) + ": " + k.title;
            EXPECT_EQ(child.exitCode, 1) << title;
            EXPECT_EQ(child.err, "Failed to read " + files[i]->path + ": " + k.reason + "\n") << title;
            // Compared as counts and a prefix: a failure prints no thousand names.
            size_t given = std::count(child.out.begin(), child.out.end(), '\n');
            if (!k.unverified)
                EXPECT_TRUE(child.out == names((int)given)) << title << ": the records are not the file's first";
            if (k.allButLast) EXPECT_EQ(given, 2999u) << title;
        }
    }
}

// A child of fork() reads on from where the parent was, on a decoder of its
// own (the parent's may be in use by its worker, or own threads); the
// parent reads on untouched.
TEST(Codecs, ChildOfForkReadsOnAndSoDoesTheParent) {
    std::string text = fastqText(0, 12000);
    std::vector<Rec> all = readAll(text, Source::Plain);
    for (const CodecUnderTest &c : codecsUnderTest()) {
        if (!codecBuiltIn(c.codec)) continue;
        TempFile file(c.compress(text));
        for (int readFirst : {0, 5000}) {
            kestroOpenOptions options = {file.path.c_str(), false, seqOpenModeRead};
            kestroFile *sf = kestroOpen(&options);
            kestroRecord *r = nullptr;
            for (int i = 0; i < readFirst; i++) r = kestroRead(sf, r);
            ChildResult child = runInChild("", [&] {
                kestroRecord *mine = sf->record;
                int count = 0;
                while ((mine = kestroRead(sf, mine))) count++;
                kestroClose(sf);
                printf("%d\n", count);
            });
            EXPECT_EQ(child.exitCode, 0) << codecName(c.codec) << child.err;
            EXPECT_EQ(child.out, std::to_string(12000 - readFirst) + "\n") << codecName(c.codec);
            std::vector<Rec> rest;
            while ((r = kestroRead(sf, r))) rest.push_back(toRec(r));
            EXPECT_TRUE(rest == std::vector<Rec>(all.begin() + readFirst, all.end())) << codecName(c.codec);
            kestroClose(sf);
        }
    }
}

TEST(Codecs, SplitsOfOtherCodecsAreTheWholeFile) {
    std::string text = fastqText(0, 3000);
    for (const CodecUnderTest &c : codecsUnderTest()) {
        TempFile file(c.compress(text));
        if (!codecBuiltIn(c.codec)) {  // refused by name, as by a handle
            ChildResult child = runInChild("", [&] {
                size_t count = 0;
                kestroPlanSplits(file.path.c_str(), 1000, &count);
            });
            EXPECT_EQ(child.exitCode, 1) << codecName(c.codec);
            EXPECT_EQ(child.err, refusal(file.path, c.codec)) << codecName(c.codec);
            continue;
        }
        size_t count = 0;
        kestroSplit *splits = kestroPlanSplits(file.path.c_str(), 1000, &count);
        ASSERT_EQ(count, 1u) << codecName(c.codec);
        EXPECT_EQ(splits[0].kind, kestroSplitWhole);
        EXPECT_EQ(readAllFrom(kestroOpenSplit(file.path.c_str(), &splits[0], 0)), readAll(text, Source::Plain));
        kestroFreeSplits(splits);
    }
}

// ---- zstd output

namespace {

// Writes `records` to `path` as zstd with `threads` threads; the file's bytes.
std::string writeZstd(const std::string &path, const std::vector<Rec> &records, int threads, int level = -1) {
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeWrite};
    kestroFile *sf = kestroOpen(&options);
    EXPECT_EQ(kestroSetOutputCodec(sf, kestroCodecZstd, level, threads), 0) << strerror(errno);
    for (const Rec &rec : records) {
        kestroRecord *r = toRecord(rec);
        kestroWriteFastq(sf, r, nullptr);
        kestroFreeRecord(r);
    }
    kestroClose(sf);
    return readFile(path);
}

}  // namespace

TEST(ZstdOutput, FramesCutAtRecordsWithTheirSizesTheSameForAnyThreads) {
    // About 12 MiB: three frames and a part.
    std::string text;
    for (int first = 0; text.size() < (12u << 20); first += 10000) text += fastqText(first, 10000);
    std::vector<Rec> records = readAll(text, Source::Plain);
    std::string path = tempPath(".fq.zst");
    if (!codecBuiltIn(Codec::Zstd)) {
        kestroOpenOptions options = {path.c_str(), false, seqOpenModeWrite};
        kestroFile *sf = kestroOpen(&options);
        errno = 0;
        EXPECT_EQ(kestroSetOutputCodec(sf, kestroCodecZstd, -1, -1), -1);
        EXPECT_EQ(errno, ENOTSUP);
        kestroClose(sf);
        unlink(path.c_str());
        return;
    }
    std::string bytes = writeZstd(path, records, -1);
    for (int threads : {0, 1, 3}) EXPECT_EQ(writeZstd(path, records, threads), bytes) << threads << " threads";
#ifdef KESTRO_WITH_ZSTD
    // Each frame after its size marker, holding whole records.
    std::string joined;
    size_t frames = 0;
    for (size_t at = 0; at < bytes.size(); frames++) {
        ASSERT_GE(bytes.size() - at, 12u);
        ASSERT_EQ(bytes.substr(at, 8), littleEndian32(0x184D2A50) + littleEndian32(4));
        uint32_t size = 0;
        memcpy(&size, bytes.data() + at + 8, 4);
        std::string frameText = unzstd(bytes.substr(at + 12, size));
        EXPECT_LE(frameText.size(), 4u << 20);
        EXPECT_EQ(frameText.substr(0, 2), "@r") << "frame " << frames;
        EXPECT_EQ(frameText.back(), '\n') << "frame " << frames;
        joined += frameText;
        at += 12 + size;
    }
    EXPECT_EQ(frames, 4u);
    EXPECT_EQ(joined, text);
#endif
    EXPECT_EQ(readAllPath(path), records);
    // zstd's own tool reads it whole.
    std::string plain = tempPath(".fq");
    writeFile(plain, text);
    ChildResult tool = runCommand("zstd -q -d -f '" + path + "' -o '" + plain + ".out' && cmp '" + plain + ".out' '" +
                                  plain + "'");
    EXPECT_EQ(tool.exitCode, 0) << tool.out << tool.err;
    unlink(plain.c_str());
    unlink((plain + ".out").c_str());
    // Split at frame starts (a split at least every byte: one per frame); the
    // splits' records, in order, are the file's.
    size_t count = 0;
    kestroSplit *splits = kestroPlanSplits(path.c_str(), 1, &count);
    EXPECT_EQ(count, 4u);
    std::vector<Rec> fromSplits;
    for (size_t i = 0; i < count; i++) {
        EXPECT_EQ(splits[i].kind, kestroSplitZstd);
        for (const Rec &rec : readAllFrom(kestroOpenSplit(path.c_str(), &splits[i], 0))) fromSplits.push_back(rec);
    }
    kestroFreeSplits(splits);
    EXPECT_EQ(fromSplits, records);
    unlink(path.c_str());
}

TEST(ZstdOutput, WhichHandlesTakeItAndWhatItRefuses) {
    std::vector<Rec> records = readAll(fastqText(0, 200), Source::Plain);
    if (!codecBuiltIn(Codec::Zstd)) GTEST_SKIP() << "this build writes no zstd (refusal tested above)";
    std::string path = tempPath(".fq.zst");
    // Descriptors, plain or gzip until told; levels at their ends.
    for (bool gzip : {false, true}) {
        for (int level : {1, 19, 22}) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            kestroFile *sf = kestroOpenWriteFd(fd, gzip, "out");
            ASSERT_EQ(kestroSetOutputCodec(sf, kestroCodecZstd, level, 0), 0) << level;
            for (const Rec &rec : records) {
                kestroRecord *r = toRecord(rec);
                kestroWriteFastq(sf, r, nullptr);
                kestroFreeRecord(r);
            }
            kestroClose(sf);
            close(fd);
            EXPECT_EQ(readAllPath(path), records) << "level " << level << (gzip ? " from gzip" : "");
        }
    }
    // kestroSetCompression sets a zstd handle's level, by zstd's numbers.
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeWrite};
    kestroFile *sf = kestroOpen(&options);
    ASSERT_EQ(kestroSetOutputCodec(sf, kestroCodecZstd, -1, -1), 0);
    EXPECT_EQ(kestroSetCompression(sf, 19, 2), 0);
    struct {
        const char *title;
        kestroCodec codec;
        int level, threads;
    } refused[] = {
        {"level 0", kestroCodecZstd, 0, -1},      {"level 23", kestroCodecZstd, 23, -1},
        {"257 threads", kestroCodecZstd, 3, 257}, {"an unknown codec", (kestroCodec)5, -1, -1},
        {"xz, read only", kestroCodecXz, -1, -1}, {"plain with a level", kestroCodecNone, 3, -1},
        {"plain after zstd", kestroCodecNone, -1, -1},
    };
    for (const auto &r : refused) {
        errno = 0;
        EXPECT_EQ(kestroSetOutputCodec(sf, r.codec, r.level, r.threads), -1) << r.title;
        EXPECT_EQ(errno, EINVAL) << r.title;
    }
    kestroRecord *first = toRecord(records[0]);
    kestroWriteFastq(sf, first, nullptr);
    EXPECT_EQ(kestroSetOutputCodec(sf, kestroCodecGzip, -1, -1), -1) << "after a write";
    kestroClose(sf);
    EXPECT_EQ(readAllPath(path), std::vector<Rec>{records[0]});
    // Handles that cannot take it: a read handle, a write function's,
    // standard output's from kestroOpen.
    options = {path.c_str(), false, seqOpenModeRead};
    sf = kestroOpen(&options);
    EXPECT_EQ(kestroSetOutputCodec(sf, kestroCodecZstd, -1, -1), -1);
    kestroClose(sf);
    auto discard = [](void *, const void *, uint64_t) { return 0; };
    sf = kestroOpenWriter(discard, nullptr, "function");
    EXPECT_EQ(kestroSetOutputCodec(sf, kestroCodecZstd, -1, -1), -1);
    kestroClose(sf);
    ChildResult child = runInChild("", [] {
        kestroFile *out = kestroOpen(&__defaultStdoutOptions);
        printf("%d\n", kestroSetOutputCodec(out, kestroCodecZstd, -1, -1));
    });
    EXPECT_EQ(child.out, "-1\n");
    EXPECT_EQ(kestroSetOutputCodec(nullptr, kestroCodecZstd, -1, -1), -1);
    kestroFreeRecord(first);
    unlink(path.c_str());
}

// A write function's compressed handle writes the bytes a file given the
// same codec gets, in order, whatever the threads; a failing function is a
// write failure of the handle, named as given.
TEST(CompressedWriter, AWriteFunctionGetsTheFilesBytes) {
    std::vector<Rec> records = readAll(fastqText(0, 3000), Source::Plain);
    auto append = [](void *context, const void *bytes, uint64_t n) {
        static_cast<std::string *>(context)->append(static_cast<const char *>(bytes), n);
        return 0;
    };
    auto writeAll = [&](kestroFile *sf) {
        for (const Rec &rec : records) {
            kestroRecord *r = toRecord(rec);
            kestroWriteFastq(sf, r, nullptr);
            kestroFreeRecord(r);
        }
        kestroClose(sf);
    };
    for (kestroCodec codec : {kestroCodecGzip, kestroCodecZstd}) {
        if (codec == kestroCodecZstd && !codecBuiltIn(Codec::Zstd)) continue;
        std::string path = tempPath(codec == kestroCodecGzip ? ".fq.gz" : ".fq.zst");
        kestroOpenOptions options = {path.c_str(), false, seqOpenModeWrite};
        kestroFile *file = kestroOpen(&options);
        ASSERT_EQ(kestroSetOutputCodec(file, codec, 6, 0), 0);
        writeAll(file);
        for (int threads : {0, 3}) {
            std::string got;
            kestroFile *sf = kestroOpenCompressedWriter(append, &got, "sink", codec);
            ASSERT_NE(sf, nullptr);
            ASSERT_EQ(kestroSetCompression(sf, 6, threads), 0);
            writeAll(sf);
            EXPECT_EQ(got, readFile(path)) << "codec " << codec << ", threads " << threads;
        }
        unlink(path.c_str());
    }
    errno = 0;
    EXPECT_EQ(kestroOpenCompressedWriter(append, nullptr, "x", kestroCodecNone), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(kestroOpenCompressedWriter(nullptr, nullptr, "x", kestroCodecGzip), nullptr);
    ChildResult child = runInChild("", [&] {
        auto refuse = [](void *, const void *, uint64_t) {
            errno = ENOSPC;
            return -1;
        };
        kestroFile *sf = kestroOpenCompressedWriter(refuse, nullptr, "s3://bucket/reads.fq.gz", kestroCodecGzip);
        writeAll(sf);
    });
    EXPECT_NE(child.exitCode, 0);
    EXPECT_NE(child.err.find("s3://bucket/reads.fq.gz"), std::string::npos) << child.err;
    EXPECT_NE(child.err.find(strerror(ENOSPC)), std::string::npos) << child.err;
}
