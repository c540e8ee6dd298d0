// kestro: gzip output as BGZF. The text is cut into blocks of at most
// blockInput bytes, at a record boundary whenever the records fit, so that
// each block also parses on its own; a record longer than a block spans
// blocks. Each block becomes one gzip member with the BC extra field that
// gives its compressed size, which is what lets BGZF readers seek; the
// 28-byte end-of-file block closes the file.

#include <errno.h>
#include <libdeflate.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kestro_private.h"

namespace kestro_internal {

namespace {

// Input per block: as bgzip, so that even stored (incompressible) data fits
// the 64 KiB a block may take.
const size_t blockInput = 0xff00;
const size_t blockMax = 65536;
const size_t headerSize = 18, trailerSize = 8;
const int defaultLevel = 6;

const unsigned char bgzfEndBlock[28] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 0x42, 0x43,
                                        0x02, 0,    0x1b, 0,    0x03, 0, 0, 0, 0, 0, 0,    0,    0, 0};

void putLittle16(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
void putLittle32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

}  // namespace

struct BgzfOutput {
    int fd = -1;
    bool ownsFd = false;
    std::string name;
    int level = defaultLevel;
    bool started = false;            // text has been written: settings are fixed
    std::vector<char> block;         // the text of the block being filled
    size_t used = 0;
    size_t recordEnd = 0;            // where the last whole record ends in it
    std::vector<unsigned char> member;
    libdeflate_compressor *compressor = nullptr;
    libdeflate_compressor *storer = nullptr;  // level 0: for blocks that do not shrink
    int writeError = 0;                       // errno of the first failed write
};

namespace {

void writeAll(BgzfOutput *out, const unsigned char *bytes, size_t n) {
    while (n > 0 && out->writeError == 0) {
        ssize_t done = ::write(out->fd, bytes, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            out->writeError = done < 0 ? errno : EIO;
            break;
        }
        bytes += done;
        n -= (size_t)done;
    }
}

[[noreturn]] void failWrite(BgzfOutput *out) {
    raiseError(kestroErrorWrite, out->writeError, out->name.c_str(), "Failed to write %s: %s\n", out->name.c_str(),
               strerror(out->writeError));
}

// One block of text as one BGZF member. A failed write leaves writeError set.
void emitBlock(BgzfOutput *out, const char *text, size_t n) {
    unsigned char *m = out->member.data();
    size_t room = blockMax - headerSize - trailerSize;
    size_t size = libdeflate_deflate_compress(out->compressor, text, n, m + headerSize, room);
    if (size == 0) size = libdeflate_deflate_compress(out->storer, text, n, m + headerSize, room);
    static const unsigned char header[12] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0};
    memcpy(m, header, sizeof header);
    m[12] = 'B';
    m[13] = 'C';
    putLittle16(m + 14, 2);
    size_t total = headerSize + size + trailerSize;
    putLittle16(m + 16, (uint32_t)(total - 1));
    putLittle32(m + headerSize + size, libdeflate_crc32(0, text, n));
    putLittle32(m + headerSize + size + 4, (uint32_t)n);
    writeAll(out, m, total);
}

}  // namespace

BgzfOutput *bgzfOutputOpen(int fd, bool ownsFd, const char *name) {
    BgzfOutput *out = new (std::nothrow) BgzfOutput();
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        out->name = name;
        out->block.resize(blockInput);
        out->member.resize(blockMax);
    } catch (...) {
        delete out;
        errno = ENOMEM;
        return nullptr;
    }
    out->compressor = libdeflate_alloc_compressor(out->level);
    out->storer = libdeflate_alloc_compressor(0);
    if (!out->compressor || !out->storer) {
        libdeflate_free_compressor(out->compressor);
        libdeflate_free_compressor(out->storer);
        delete out;
        errno = ENOMEM;
        return nullptr;
    }
    out->fd = fd;
    out->ownsFd = ownsFd;
    return out;
}

bool bgzfOutputConfigure(BgzfOutput *out, int level, int threads) {
    if (out->started || level < -1 || level > 12 || threads < -1) {
        errno = EINVAL;
        return false;
    }
    if (level == -1) level = defaultLevel;
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(level);
    if (!compressor) {
        errno = ENOMEM;
        return false;
    }
    libdeflate_free_compressor(out->compressor);
    out->compressor = compressor;
    out->level = level;
    return true;
}

void bgzfOutputWrite(BgzfOutput *out, const char *bytes, uint64_t n) {
    if (out->writeError) failWrite(out);
    out->started = true;
    while (n > 0) {
        size_t room = blockInput - out->used;
        if (n <= room) {
            memcpy(out->block.data() + out->used, bytes, n);
            out->used += n;
            return;
        }
        if (out->recordEnd > 0) {
            // The whole records go out as one block; the record begun moves
            // to the front of the next.
            size_t cut = out->recordEnd;
            emitBlock(out, out->block.data(), cut);
            if (out->writeError) failWrite(out);
            memmove(out->block.data(), out->block.data() + cut, out->used - cut);
            out->used -= cut;
            out->recordEnd = 0;
            continue;
        }
        // A record longer than a block: a full block of it.
        memcpy(out->block.data() + out->used, bytes, room);
        bytes += room;
        n -= room;
        emitBlock(out, out->block.data(), blockInput);
        if (out->writeError) failWrite(out);
        out->used = 0;
    }
}

void bgzfOutputEndRecord(BgzfOutput *out) { out->recordEnd = out->used; }

void bgzfOutputClose(BgzfOutput *out) {
    if (!out) return;
    if (!out->writeError) {
        if (out->used > 0) emitBlock(out, out->block.data(), out->used);
        writeAll(out, bgzfEndBlock, sizeof bgzfEndBlock);
    }
    if (out->ownsFd && close(out->fd) != 0 && !out->writeError) out->writeError = errno;
    int writeError = out->writeError;
    std::string name = out->name;
    libdeflate_free_compressor(out->compressor);
    libdeflate_free_compressor(out->storer);
    delete out;
    if (writeError)
        raiseError(kestroErrorWrite, writeError, name.c_str(), "Failed to write %s: %s\n", name.c_str(),
                   strerror(writeError));
}

}  // namespace kestro_internal
