// kestro: the compression formats beside gzip, told apart by their magic
// bytes and decoded by their own libraries (libzstd, liblzma, libbz2), each
// optional at build time (KESTRO_WITH_ZSTD, KESTRO_WITH_XZ,
// KESTRO_WITH_BZIP2). Each library reads its format's frames or streams one
// after another; what follows the last must be another of the same kind
// (xz also allows its stream padding), and anything else is damage, as
// after a gzip member. Data that ends inside a frame or stream is
// truncated. The reasons given are the gzip decoder's where they mean the
// same.

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "decoder.h"

#ifdef KESTRO_WITH_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif
#ifdef KESTRO_WITH_XZ
#include <lzma.h>
#endif
#ifdef KESTRO_WITH_BZIP2
#include <bzlib.h>
#endif

namespace kestro_internal {

namespace {

bool isZstdMagic(const unsigned char *p, size_t n) {
    if (n < 4) return false;
    // A zstd frame (0xFD2FB528), or a skippable frame (0x184D2A50 to
    // 0x184D2A5F), little-endian.
    if (p[0] == 0x28 && p[1] == 0xb5 && p[2] == 0x2f && p[3] == 0xfd) return true;
    return (p[0] & 0xf0) == 0x50 && p[1] == 0x2a && p[2] == 0x4d && p[3] == 0x18;
}

bool isXzMagic(const unsigned char *p, size_t n) {
    static const unsigned char magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0};
    return n >= 6 && memcmp(p, magic, 6) == 0;
}

// "BZh" and the block size '1' to '9', then the first block's magic (the
// digits of pi) or, for an empty stream, the end-of-stream magic (those of
// the square root of pi): text that merely begins "BZh1" is no bzip2.
bool isBzip2Magic(const unsigned char *p, size_t n) {
    static const unsigned char block[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    static const unsigned char end[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    if (n < 10 || p[0] != 'B' || p[1] != 'Z' || p[2] != 'h' || p[3] < '1' || p[3] > '9') return false;
    return memcmp(p + 4, block, 6) == 0 || memcmp(p + 4, end, 6) == 0;
}

// The start of a further bzip2 stream: its first four bytes are enough,
// since the data is already known to be bzip2.
bool isBzip2StreamStart(const unsigned char *p, size_t n) {
    return n >= 4 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9';
}

void failData(Decoder &d, const char *reason) { failDecoder(d, kestroErrorData, 0, reason); }
void failMemory(Decoder &d) { failDecoder(d, kestroErrorMemory, ENOMEM, "out of memory"); }

}  // namespace

Codec codecOf(const unsigned char *bytes, size_t n) {
    if (n >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) return Codec::Gzip;
    if (isZstdMagic(bytes, n)) return Codec::Zstd;
    if (isXzMagic(bytes, n)) return Codec::Xz;
    if (isBzip2Magic(bytes, n)) return Codec::Bzip2;
    return Codec::None;
}

const char *codecName(Codec codec) {
    switch (codec) {
    case Codec::Gzip: return "gzip";
    case Codec::Zstd: return "zstd";
    case Codec::Xz: return "xz";
    case Codec::Bzip2: return "bzip2";
    case Codec::None: break;
    }
    return "plain";
}

const char *codecTool(Codec codec) {
    switch (codec) {
    case Codec::Zstd: return "zstd -dc";
    case Codec::Xz: return "xz -dc";
    case Codec::Bzip2: return "bzip2 -dc";
    default: return "gzip -dc";
    }
}

void refuseUnbuiltCodec(Codec codec, const char *name) {
    if (codecBuiltIn(codec)) return;
    raiseError(kestroErrorInput, 0, name, "Cannot read %s: it is %s data, and this build of kestro reads no %s\n", name,
               codecName(codec), codecName(codec));
}

bool codecBuiltIn(Codec codec) {
    switch (codec) {
#ifdef KESTRO_WITH_ZSTD
    case Codec::Zstd: return true;
#endif
#ifdef KESTRO_WITH_XZ
    case Codec::Xz: return true;
#endif
#ifdef KESTRO_WITH_BZIP2
    case Codec::Bzip2: return true;
#endif
    case Codec::None:
    case Codec::Gzip: return true;
    default: return false;
    }
}

// The state of whichever codec the data is in.
struct StreamCodec {
#ifdef KESTRO_WITH_ZSTD
    ZSTD_DStream *zstd = nullptr;
    size_t zstdHint = 1;  // 0: the last frame ended whole
#endif
#ifdef KESTRO_WITH_XZ
    lzma_stream xz = LZMA_STREAM_INIT;
    bool xzStarted = false;  // between lzma_stream_decoder and the stream's end
#endif
#ifdef KESTRO_WITH_BZIP2
    bz_stream bzip2 = {};
    bool bzip2InStream = false;  // between BZ2_bzDecompressInit and its end
#endif
};

namespace {

#ifdef KESTRO_WITH_ZSTD
void zstdRun(Decoder &d, StreamCodec &c, char *&to, char *end) {
    if (available(d) == 0 && takeInput(d) < 0) return;
    if (available(d) == 0 && c.zstdHint == 0) {
        d.place = DecoderPlace::Ended;  // after a whole frame
        return;
    }
    ZSTD_inBuffer in = {d.input + d.inputStart, available(d), 0};
    ZSTD_outBuffer out = {to, (size_t)(end - to), 0};
    // The decoder may hold decoded bytes that did not fit last time: it is
    // called even with no input left.
    size_t result = ZSTD_decompressStream(c.zstd, &out, &in);
    d.inputStart += in.pos;
    to += out.pos;
    if (ZSTD_isError(result)) {
        switch (ZSTD_getErrorCode(result)) {
        case ZSTD_error_prefix_unknown:
            // The first frame's magic was seen, so this follows a frame.
            return failData(d, "trailing data after a zstd frame is not zstd");
        case ZSTD_error_checksum_wrong: return failData(d, badCheckReason);
        case ZSTD_error_memory_allocation: return failMemory(d);
        default: return failData(d, badDataReason);
        }
    }
    c.zstdHint = result;
    // Nothing taken and nothing given, with no more to come: cut short.
    if (in.pos == 0 && out.pos == 0 && available(d) == 0 && d.sourceEnded && result != 0)
        failData(d, truncatedReason);
}
#endif

#ifdef KESTRO_WITH_XZ
// The memory a stream may ask for: xz -9 needs 65 MiB; damaged or hostile
// data could ask for up to 4 GiB of dictionary. (zstd refuses windows over
// 128 MiB by itself; bzip2 needs at most a few MiB.)
const uint64_t xzMemoryLimit = 1ull << 30;

// A stream of several blocks (what xz -T writes) is decoded on as many
// threads as there are cores, up to four, where liblzma can (5.4 and
// later); a stream of one block decodes in this thread all the same. A
// child of fork starts no thread, as the rest of the library.
lzma_ret startXzDecoder(lzma_stream &s, bool oneThread) {
#if LZMA_VERSION >= 50040000
    cpu_set_t cpus;
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    if (cores > 1 && !oneThread) {
        lzma_mt options = {};
        options.threads = cores < 4 ? (uint32_t)cores : 4;
        options.memlimit_threading = xzMemoryLimit / 2;  // beyond it, one thread
        options.memlimit_stop = xzMemoryLimit;
        return lzma_stream_decoder_mt(&s, &options);
    }
#endif
    return lzma_stream_decoder(&s, xzMemoryLimit, 0);
}

void xzRun(Decoder &d, StreamCodec &c, char *&to, char *end) {
    lzma_stream &s = c.xz;
    if (!c.xzStarted) {
        // Between streams: the data ends, or stream padding (zero bytes, a
        // multiple of four) and another stream.
        size_t zeros = 0;
        for (;;) {
            if (!peekInput(d, 6)) return;
            while (available(d) > 0 && d.input[d.inputStart] == 0) {
                d.inputStart++;
                zeros++;
            }
            if (available(d) > 0 || d.sourceEnded) break;
        }
        if (zeros % 4 != 0) return failData(d, badDataReason);
        if (available(d) == 0) {
            d.place = DecoderPlace::Ended;
            return;
        }
        if (!peekInput(d, 6)) return;
        if (!isXzMagic(d.input + d.inputStart, available(d)))
            return failData(d, "trailing data after an xz stream is not xz");
        s = LZMA_STREAM_INIT;
        if (startXzDecoder(s, d.oneThread) != LZMA_OK) return failMemory(d);
        c.xzStarted = true;
    }
    if (available(d) == 0 && takeInput(d) < 0) return;
    s.next_in = d.input + d.inputStart;
    s.avail_in = available(d);
    s.next_out = (uint8_t *)to;
    s.avail_out = (size_t)(end - to);
    lzma_ret result = lzma_code(&s, d.sourceEnded ? LZMA_FINISH : LZMA_RUN);
    d.inputStart += available(d) - s.avail_in;
    to = (char *)s.next_out;
    switch (result) {
    case LZMA_OK: return;
    case LZMA_STREAM_END:
        lzma_end(&s);
        c.xzStarted = false;
        return;
    case LZMA_BUF_ERROR:
        // No progress possible: with the input all given, it was cut short.
        if (d.sourceEnded) failData(d, truncatedReason);
        return;
    case LZMA_MEM_ERROR: return failMemory(d);
    case LZMA_MEMLIMIT_ERROR: return failData(d, "xz data that needs more than 1 GiB of memory to decompress");
    case LZMA_OPTIONS_ERROR: return failData(d, "unsupported xz options");
    default: return failData(d, badDataReason);
    }
}
#endif

#ifdef KESTRO_WITH_BZIP2
void bzip2Run(Decoder &d, StreamCodec &c, char *&to, char *end) {
    bz_stream &s = c.bzip2;
    if (!c.bzip2InStream) {
        // Between streams: the data ends, or another stream begins.
        if (!peekInput(d, 4)) return;
        if (available(d) == 0) {
            d.place = DecoderPlace::Ended;
            return;
        }
        if (!isBzip2StreamStart(d.input + d.inputStart, available(d)))
            return failData(d, "trailing data after a bzip2 stream is not bzip2");
        memset(&s, 0, sizeof s);
        int status = BZ2_bzDecompressInit(&s, 0, 0);
        if (status != BZ_OK) return failMemory(d);
        c.bzip2InStream = true;
    }
    if (available(d) == 0 && takeInput(d) < 0) return;
    size_t before = available(d);
    // bzip2 counts in 32 bits.
    size_t room = (size_t)(end - to);
    s.next_in = (char *)(d.input + d.inputStart);
    s.avail_in = (unsigned)(before < (1u << 30) ? before : (1u << 30));
    s.next_out = to;
    s.avail_out = (unsigned)(room < (1u << 30) ? room : (1u << 30));
    unsigned inBefore = s.avail_in, outBefore = s.avail_out;
    int status = BZ2_bzDecompress(&s);
    size_t taken = inBefore - s.avail_in, given = outBefore - s.avail_out;
    d.inputStart += taken;
    to += given;
    if (status == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&s);
        c.bzip2InStream = false;
        return;
    }
    if (status == BZ_MEM_ERROR) return failMemory(d);
    if (status != BZ_OK) return failData(d, badDataReason);
    if (taken == 0 && given == 0 && available(d) == 0 && d.sourceEnded) failData(d, truncatedReason);
}
#endif

}  // namespace

void streamStart(Decoder &d) {
    if (!codecBuiltIn(d.codec)) {
        // Opened as compressed data, whose codec this build does not read:
        // the handle refuses such files at open, so this is a later split.
        return failDecoder(d, kestroErrorInput, 0, "data compressed in a format this build of kestro does not read");
    }
    StreamCodec *c = new (std::nothrow) StreamCodec();
    if (!c) return failMemory(d);
    d.stream = c;
    switch (d.codec) {
#ifdef KESTRO_WITH_ZSTD
    case Codec::Zstd:
        c->zstd = ZSTD_createDStream();
        if (!c->zstd) return failMemory(d);
        break;
#endif
    default: break;  // xz and bzip2 start each stream as it comes
    }
    d.place = DecoderPlace::InStream;
}

void streamRun(Decoder &d, char *&to, char *end) {
    StreamCodec &c = *d.stream;
    switch (d.codec) {
#ifdef KESTRO_WITH_ZSTD
    case Codec::Zstd: return zstdRun(d, c, to, end);
#endif
#ifdef KESTRO_WITH_XZ
    case Codec::Xz: return xzRun(d, c, to, end);
#endif
#ifdef KESTRO_WITH_BZIP2
    case Codec::Bzip2: return bzip2Run(d, c, to, end);
#endif
    default: (void)c; return failData(d, badDataReason);
    }
}

uint64_t zstdFrameTextLength(const unsigned char *bytes, size_t n) {
#ifdef KESTRO_WITH_ZSTD
    if (n < 4 || !(bytes[0] == 0x28 && bytes[1] == 0xb5 && bytes[2] == 0x2f && bytes[3] == 0xfd)) return UINT64_MAX;
    unsigned long long length = ZSTD_getFrameContentSize(bytes, n);
    if (length == ZSTD_CONTENTSIZE_UNKNOWN || length == ZSTD_CONTENTSIZE_ERROR) return UINT64_MAX;
    return (uint64_t)length;
#else
    (void)bytes;
    (void)n;
    return UINT64_MAX;
#endif
}

void streamFree(Decoder &d) {
    StreamCodec *c = d.stream;
    if (!c) return;
#ifdef KESTRO_WITH_ZSTD
    ZSTD_freeDStream(c->zstd);
#endif
#ifdef KESTRO_WITH_XZ
    if (c->xzStarted) lzma_end(&c->xz);
#endif
#ifdef KESTRO_WITH_BZIP2
    if (c->bzip2InStream) BZ2_bzDecompressEnd(&c->bzip2);
#endif
    delete c;
    d.stream = nullptr;
}

}  // namespace kestro_internal
