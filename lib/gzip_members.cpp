// kestro: the members of gzip data, one after another. Each member is a
// header (magic, method 8, flags, and the optional extra field, name,
// comment and header CRC), raw deflate data, and a trailer holding the
// CRC-32 and the length (modulo 2^32) of the text. After a member the data
// must end, hold only zero bytes to its end (padding, which gzip accepts),
// or go on with a complete further member. BGZF files (the BC extra field in
// the first member) should end with the BGZF end-of-file block; one that
// does not was probably cut at a block boundary, which nothing else shows.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "decoder.h"

namespace kestro_internal {

bool isBgzfHeader(const unsigned char *bytes, size_t n) { return bgzfBlockSizeField(bytes, n) >= 0; }

const char *const truncatedReason = "unexpected end of file";
const char *const badDataReason = "invalid compressed data";
const char *const badCheckReason = "incorrect data check";

namespace {

// Compressed bytes are taken from the source this many at a time; a header's
// fixed part and extra field (at most 12 + 65535 bytes) fit whole. 128 KiB
// reads a file at the speed of larger reads, and a thousand readers open
// at once hold 128 MiB of it.
const size_t inputChunk = 128 * 1024;

// The reasons given for damage, the same whatever the inflater.
const char *const truncated = truncatedReason;
const char *const badHeader = "invalid gzip header";
const char *const badDeflate = badDataReason;
const char *const badCrc = badCheckReason;
const char *const badLength = "incorrect length check";
const char *const notGzip = "trailing data after a gzip member is not gzip";

enum HeaderFlag { flagHeaderCrc = 2, flagExtra = 4, flagName = 8, flagComment = 16 };

void fail(Decoder &d, kestroErrorKind kind, int code, const char *reason) { failDecoder(d, kind, code, reason); }

void failData(Decoder &d, const char *reason) { fail(d, kestroErrorData, 0, reason); }

// At least n bytes held (n <= inputChunk); false when the data ends first
// (the decoder has then failed as truncated) or a read fails.
bool need(Decoder &d, size_t n) {
    while (available(d) < n) {
        int64_t got = takeInput(d);
        if (got == 0) failData(d, truncated);
        if (got <= 0) return false;
    }
    return true;
}

// Passes over a zero-terminated header field, adding it to the header's CRC.
bool skipField(Decoder &d, uLong &headerCrc) {
    for (;;) {
        if (!need(d, 1)) return false;
        const unsigned char *p = d.input + d.inputStart;
        const unsigned char *zero = (const unsigned char *)memchr(p, 0, available(d));
        size_t n = zero ? zero - p + 1 : available(d);
        headerCrc = crc32(headerCrc, p, (uInt)n);
        d.inputStart += n;
        if (zero) return true;
    }
}

// Reads a member's header, at its first byte; false when it failed.
bool readHeader(Decoder &d) {
    if (!need(d, 10)) return false;
    const unsigned char *p = d.input + d.inputStart;
    int flags = p[3];
    if (p[2] != 8 || (flags & 0xe0)) {  // deflate is the only method; bits 5-7 are reserved
        failData(d, badHeader);
        return false;
    }
    size_t fixedLength = 10;  // with the extra field, when there is one
    if (flags & flagExtra) {
        if (!need(d, 12)) return false;
        p = d.input + d.inputStart;
        fixedLength = 12 + (p[10] | (size_t)p[11] << 8);
        if (!need(d, fixedLength)) return false;
        p = d.input + d.inputStart;
        if (d.firstMember) d.bgzf = isBgzfHeader(p, fixedLength);
    }
    uLong headerCrc = crc32(0, p, (uInt)fixedLength);
    d.inputStart += fixedLength;
    if ((flags & flagName) && !skipField(d, headerCrc)) return false;
    if ((flags & flagComment) && !skipField(d, headerCrc)) return false;
    if (flags & flagHeaderCrc) {
        if (!need(d, 2)) return false;
        p = d.input + d.inputStart;
        if ((p[0] | (uLong)p[1] << 8) != (headerCrc & 0xffff)) {
            failData(d, badHeader);
            return false;
        }
        d.inputStart += 2;
    }
    return true;
}

// Between members: decides what follows the last one, and reads the next
// one's header when there is one.
void startMember(Decoder &d) {
    if (d.firstMember && d.codec == Codec::None) {
        // The data's first bytes say its codec.
        if (!peekInput(d, codecMagicLength)) return;
        d.codec = codecOf(d.input + d.inputStart, available(d));
        if (d.codec != Codec::Gzip && d.codec != Codec::None) return streamStart(d);
        d.codec = Codec::Gzip;  // what the engine was opened for; checked below
    }
    if (available(d) == 0 && takeInput(d) < 0) return;
    if (available(d) == 0) {
        d.place = DecoderPlace::Ended;
        return;
    }
    const unsigned char *p = d.input + d.inputStart;
    if (p[0] == 0 && !d.firstMember) {
        // Zero bytes after a member are padding, allowed to the end only.
        for (;;) {
            const unsigned char *q = d.input + d.inputStart;
            for (size_t i = 0; i < available(d); i++) {
                if (q[i] != 0) {
                    d.inputStart += i;
                    failData(d, notGzip);
                    return;
                }
            }
            d.inputStart = d.inputEnd;
            int64_t got = takeInput(d);
            if (got < 0) return;
            if (got == 0) break;
        }
        d.place = DecoderPlace::Ended;
        return;
    }
    if (p[0] != 0x1f) {
        failData(d, notGzip);
        return;
    }
    if (!need(d, 2)) return;
    if (d.input[d.inputStart + 1] != 0x8b) {
        failData(d, notGzip);
        return;
    }
    d.memberStart = decoderOffset(d);
    if (!readHeader(d)) return;
    d.firstMember = false;
    d.memberLength = 0;
    inflaterReset(d.inflater);
    d.place = DecoderPlace::InDeflate;
}

void readTrailer(Decoder &d) {
    if (!need(d, 8)) return;
    const unsigned char *p = d.input + d.inputStart;
    uint32_t crc = p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    uint32_t length = p[4] | (uint32_t)p[5] << 8 | (uint32_t)p[6] << 16 | (uint32_t)p[7] << 24;
    d.inputStart += 8;
    if (crc != inflaterCrc(d.inflater)) return failData(d, badCrc);
    if (length != (uint32_t)d.memberLength) return failData(d, badLength);
    d.lastMemberWasEndBlock = d.bgzf && d.memberLength == 0 && decoderOffset(d) - d.memberStart == 28;
    d.place = DecoderPlace::BetweenMembers;
}

// Puts n bytes back in front of those held: bytes the inflater took past
// the end of the deflate data, maybe from input already moved out.
void putBack(Decoder &d, const unsigned char *bytes, size_t n) {
    if (d.inputStart < n) {
        memmove(d.input + n, d.input + d.inputStart, available(d));
        d.inputEnd = n + available(d);
        d.inputStart = n;
    }
    d.inputStart -= n;
    memcpy(d.input + d.inputStart, bytes, n);
}

// Inflates the current member's deflate data into [to, end), moving `to`.
void inflateSome(Decoder &d, char *&to, char *end) {
    if (available(d) == 0) {
        int64_t got = takeInput(d);
        if (got == 0) failData(d, truncated);
        if (got <= 0) return;
    }
    const unsigned char *in = d.input + d.inputStart;
    unsigned char *out = (unsigned char *)to;
    InflateResult result = inflaterRun(d.inflater, in, d.input + d.inputEnd, out, (unsigned char *)end);
    d.inputStart = in - d.input;
    d.memberLength += out - (unsigned char *)to;
    to = (char *)out;
    if (result == InflateResult::End) {
        unsigned char unused[8];
        putBack(d, unused, inflaterReadAhead(d.inflater, unused));
        d.place = DecoderPlace::InTrailer;
    }
    else if (result == InflateResult::Damaged)
        failData(d, badDeflate);
    else if (result == InflateResult::NoMemory)
        fail(d, kestroErrorMemory, ENOMEM, "out of memory");
}

}  // namespace

void failDecoder(Decoder &d, kestroErrorKind kind, int code, const char *reason) {
    d.place = DecoderPlace::Failed;
    d.failure = Failure{kind, code, reason};
}

int64_t takeInput(Decoder &d) {
    if (d.sourceEnded) return 0;
    if (d.inputStart > 0) {
        memmove(d.input, d.input + d.inputStart, available(d));
        d.inputEnd -= d.inputStart;
        d.inputStart = 0;
    }
    // Callers take input only when less than they need is held, so after
    // the move above there is room.
    int64_t got = d.source.read(d.input + d.inputEnd, inputChunk - d.inputEnd);
    if (got < 0) {
        failDecoder(d, kestroErrorRead, errno, nullptr);
        return -1;
    }
    if (got == 0) d.sourceEnded = true;
    d.inputEnd += (size_t)got;
    return got;
}

bool peekInput(Decoder &d, size_t n) {
    while (available(d) < n) {
        int64_t got = takeInput(d);
        if (got < 0) return false;
        if (got == 0) return true;
    }
    return true;
}

bool decoderInit(Decoder &d, const ByteSource &source, const char *prefix, size_t prefixLength) {
    d.source = source;
    d.input = (unsigned char *)malloc(inputChunk + 8);  // and room for bytes put back
    d.inflater = inflaterNew();
    if (!d.input || !d.inflater) {
        errno = ENOMEM;
        return false;
    }
    if (prefixLength > inputChunk) prefixLength = inputChunk;
    if (prefixLength > 0) memcpy(d.input, prefix, prefixLength);
    d.inputEnd = prefixLength;
    return true;
}

void decoderFree(Decoder &d) {
    streamFree(d);
    inflaterFree(d.inflater);
    free(d.input);
    d.inflater = nullptr;
    d.input = nullptr;
}

void decoderRestart(Decoder &d) {
    d.source.offset = 0;
    d.inputStart = d.inputEnd = 0;
    d.sourceEnded = false;
    d.place = DecoderPlace::BetweenMembers;
    streamFree(d);
    d.codec = Codec::None;
    d.firstMember = true;
    d.bgzf = false;
    d.lastMemberWasEndBlock = false;
    d.failure = Failure();
}

void decoderStartAtMember(Decoder &d, uint64_t offset) {
    decoderRestart(d);
    if (offset == 0) return;
    d.source.offset = offset;
    d.codec = Codec::Gzip;
    d.firstMember = false;  // so that zero bytes here are padding
    d.bgzf = true;
}

size_t decoderRead(Decoder &d, char *to, size_t n) {
    char *at = to, *end = to + n;
    while (at < end) {
        switch (d.place) {
        case DecoderPlace::BetweenMembers: startMember(d); break;
        case DecoderPlace::InDeflate: inflateSome(d, at, end); break;
        case DecoderPlace::InTrailer: readTrailer(d); break;
        case DecoderPlace::InStream: streamRun(d, at, end); break;
        case DecoderPlace::Ended:
        case DecoderPlace::Failed: return at - to;
        }
    }
    return at - to;
}

uint64_t decoderOffset(const Decoder &d) { return d.source.offset - available(d); }

bool decoderMissesBgzfEnd(const Decoder &d) { return d.bgzf && !d.lastMemberWasEndBlock; }

}  // namespace kestro_internal
