// kestro: gzip input. Every member of a gzip file in turn, each checked
// whole (header, deflate data, CRC32 and length), with the rules for what
// may follow a member: nothing, zero bytes to the end (padding), or a
// complete further member. BGZF files (the BC extra field in the first
// member) should end with the BGZF end-of-file block; one that does not is
// probably truncated at a block boundary, which nothing else would show.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "kestro_private.h"

namespace kestro_internal {

namespace {

const size_t inputChunk = 256 * 1024;

// The BGZF end-of-file block: an empty member with the BC extra field.
const unsigned char bgzfEndBlock[28] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 0x42, 0x43,
                                        0x02, 0,    0x1b, 0,    0x03, 0, 0, 0, 0, 0, 0,    0,    0, 0};

enum class Place { BetweenMembers, InMember, Finished };

// Whether the gzip header at `bytes` (n of them) carries the BGZF BC
// extra subfield.
bool isBgzfHeader(const unsigned char *bytes, size_t n) {
    if (n < 12 || bytes[0] != 0x1f || bytes[1] != 0x8b || bytes[2] != 8 || !(bytes[3] & 4)) return false;
    size_t extraLength = bytes[10] | (size_t)bytes[11] << 8;
    const unsigned char *p = bytes + 12, *end = p + extraLength;
    if ((size_t)(end - bytes) > n) end = bytes + n;
    while (end - p >= 4) {
        size_t length = p[2] | (size_t)p[3] << 8;
        if (p[0] == 'B' && p[1] == 'C' && length == 2) return true;
        p += 4 + length;
    }
    return false;
}

}  // namespace

struct GzipInput {
    ByteSource source;
    std::string name;
    unsigned char *input = nullptr;  // compressed bytes taken from the source
    size_t inputStart = 0, inputEnd = 0;
    bool sourceEnded = false;
    z_stream stream;
    bool streamReady = false;
    Place place = Place::BetweenMembers;
    bool firstMember = true;
    bool bgzf = false;               // the first member is a BGZF block
    bool lastMemberWasEndBlock = false;
    bool warned = false;
    uint64_t memberStart = 0;        // source offset of the current member
};

namespace {

[[noreturn]] void failData(GzipInput *in, const char *reason) {
    in->place = Place::Finished;
    raiseError(kestroErrorData, 0, in->name.c_str(), "Failed to read %s: %s\n", in->name.c_str(), reason);
}

// More compressed bytes; false at the end of the source.
bool takeInput(GzipInput *in) {
    if (in->sourceEnded) return false;
    if (in->inputStart < in->inputEnd) {
        memmove(in->input, in->input + in->inputStart, in->inputEnd - in->inputStart);
        in->inputEnd -= in->inputStart;
    } else {
        in->inputEnd = 0;
    }
    in->inputStart = 0;
    int64_t got = in->source.read(in->input + in->inputEnd, inputChunk - in->inputEnd);
    if (got < 0) {
        int errnum = errno;
        in->place = Place::Finished;
        raiseError(kestroErrorRead, errnum, in->name.c_str(), "Failed to read %s: %s\n", in->name.c_str(),
                   strerror(errnum));
    }
    if (got == 0) in->sourceEnded = true;
    in->inputEnd += (size_t)got;
    return got > 0;
}

uint64_t offsetOfInput(const GzipInput *in) { return in->source.offset - (in->inputEnd - in->inputStart); }

void warnIfTruncatedBgzf(GzipInput *in) {
    if (!in->bgzf || in->lastMemberWasEndBlock || in->warned) return;
    in->warned = true;
    fprintf(stderr, "Warning: %s has no BGZF end-of-file block: the file is probably truncated.\n",
            in->name.c_str());
}

// Between members: decides what follows the last one.
void startMember(GzipInput *in) {
    while (in->inputEnd - in->inputStart < 2 && takeInput(in)) {
    }
    size_t available = in->inputEnd - in->inputStart;
    const unsigned char *p = in->input + in->inputStart;
    if (available == 0) {
        in->place = Place::Finished;
        warnIfTruncatedBgzf(in);
        return;
    }
    if (p[0] == 0 && !in->firstMember) {
        // Zero bytes after a member are padding, allowed to the end only.
        for (;;) {
            const unsigned char *q = in->input + in->inputStart;
            for (size_t i = 0; i < in->inputEnd - in->inputStart; i++)
                if (q[i] != 0) failData(in, "trailing data after a gzip member is not gzip");
            in->inputStart = in->inputEnd;
            if (!takeInput(in)) break;
        }
        in->place = Place::Finished;
        warnIfTruncatedBgzf(in);
        return;
    }
    if (available < 2) failData(in, "unexpected end of file");
    if (p[0] != 0x1f || p[1] != 0x8b) failData(in, "trailing data after a gzip member is not gzip");
    if (in->firstMember) {
        while (in->inputEnd - in->inputStart < 18 && takeInput(in)) {
        }
        in->bgzf = isBgzfHeader(in->input + in->inputStart, in->inputEnd - in->inputStart);
    }
    in->memberStart = offsetOfInput(in);
    in->firstMember = false;
    if (inflateReset2(&in->stream, 16 + 15) != Z_OK) failData(in, "cannot start a gzip member");
    in->place = Place::InMember;
}

}  // namespace

GzipInput *gzipInputOpen(const ByteSource &source, const char *prefix, size_t prefixLength, const char *name,
                         bool threaded) {
    (void)threaded;
    GzipInput *in = new (std::nothrow) GzipInput();
    if (!in) {
        errno = ENOMEM;
        return nullptr;
    }
    in->source = source;
    in->input = (unsigned char *)malloc(inputChunk);
    memset(&in->stream, 0, sizeof in->stream);
    if (!in->input || inflateInit2(&in->stream, 16 + 15) != Z_OK) {
        free(in->input);
        delete in;
        errno = ENOMEM;
        return nullptr;
    }
    in->streamReady = true;
    try {
        in->name = name;
    } catch (...) {
        gzipInputClose(in);
        errno = ENOMEM;
        return nullptr;
    }
    if (prefixLength > inputChunk) prefixLength = inputChunk;
    if (prefixLength > 0) memcpy(in->input, prefix, prefixLength);  // a path has no prefix (null)
    in->inputEnd = prefixLength;
    // A BGZF file on disk shows at once whether it ends with its
    // end-of-file block: warn before any reading, not at the end.
    if (source.seekable) {
        unsigned char head[18], tail[28];
        ssize_t got = pread(source.fd, head, sizeof head, 0);
        off_t size = lseek(source.fd, 0, SEEK_END);
        if (got > 0 && isBgzfHeader(head, (size_t)got)) {
            bool ends = size >= 28 && pread(source.fd, tail, 28, size - 28) == 28 &&
                        memcmp(tail, bgzfEndBlock, 28) == 0;
            in->warned = true;
            if (!ends)
                fprintf(stderr, "Warning: %s has no BGZF end-of-file block: the file is probably truncated.\n",
                        in->name.c_str());
        }
    }
    return in;
}

uint64_t gzipInputRead(GzipInput *in, char *to, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        if (in->place == Place::Finished) break;
        if (in->place == Place::BetweenMembers) {
            startMember(in);
            continue;
        }
        if (in->inputStart == in->inputEnd && !takeInput(in)) failData(in, "unexpected end of file");
        z_stream &z = in->stream;
        z.next_in = in->input + in->inputStart;
        z.avail_in = (uInt)(in->inputEnd - in->inputStart);
        uint64_t want = n - done;
        z.next_out = (Bytef *)to + done;
        z.avail_out = want > (1u << 30) ? (1u << 30) : (uInt)want;
        uInt before = z.avail_out;
        int status = inflate(&z, Z_NO_FLUSH);
        in->inputStart = in->inputEnd - z.avail_in;
        uint64_t produced = before - z.avail_out;
        done += produced;
        if (status == Z_STREAM_END) {
            in->lastMemberWasEndBlock =
                in->bgzf && offsetOfInput(in) - in->memberStart == 28 && z.total_out == 0;
            in->place = Place::BetweenMembers;
        } else if (status == Z_MEM_ERROR) {
            in->place = Place::Finished;
            raiseError(kestroErrorMemory, ENOMEM, in->name.c_str(), "Failed to read %s: out of memory\n",
                       in->name.c_str());
        } else if (status != Z_OK && !(status == Z_BUF_ERROR && z.avail_in == 0)) {
            failData(in, status == Z_DATA_ERROR && z.msg ? z.msg : "invalid compressed data");
        }
    }
    return done;
}

void gzipInputRewind(GzipInput *in) {
    in->source.offset = 0;
    in->inputStart = in->inputEnd = 0;
    in->sourceEnded = false;
    in->place = Place::BetweenMembers;
    in->firstMember = true;
    in->lastMemberWasEndBlock = false;
}

uint64_t gzipInputCompressedOffset(const GzipInput *in) { return offsetOfInput(in); }

void gzipInputClose(GzipInput *in) {
    if (!in) return;
    if (in->streamReady) inflateEnd(&in->stream);
    free(in->input);
    delete in;
}

}  // namespace kestro_internal
