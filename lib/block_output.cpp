// kestro: compressed output in independent blocks, cut at record
// boundaries whenever the records fit, so that each block also parses on
// its own; a record longer than a block spans blocks.
//
// gzip output is BGZF: blocks of at most bgzfBlockText bytes of text, each
// one gzip member with the BC extra field that gives its compressed size,
// which is what lets BGZF readers seek; the 28-byte end-of-file block
// closes the file. zstd output is frames of at most zstdFrameText bytes of
// text, each preceded by a skippable frame of four bytes holding the
// frame's compressed size (as pzstd lays them out), so that a reader finds
// the frames without decoding them: kestro splits such files at frame
// starts. Frames are larger than BGZF blocks because zstd's ratio needs the
// room: 4 MiB frames are 0.3% larger than one zstd stream of short reads,
// 1 MiB frames 1.7%.
//
// Blocks are compressed on the process's pool and written in order by the
// caller's thread, which copies text into the block being filled and hands
// full blocks over. A handle keeps a few blocks per thread in flight, so a
// caller that writes faster than the pool compresses waits for its oldest
// block (or compresses it itself, if no thread has begun it); the process
// keeps a budget of bytes in flight over all handles, past which a handle
// compresses in its own thread. Where a block is cut depends on the text
// alone, and each block is compressed on its own, so the output is the
// same bytes whatever the number of threads. The caller's thread writes, so
// a slow reader of the output (a pipe) holds only its writer, never a pool
// thread that other handles need.

#include <errno.h>
#include <libdeflate.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <pthread.h>

#ifdef KESTRO_WITH_ISAL
#include <isa-l/igzip_lib.h>
#endif
#ifdef KESTRO_WITH_ZSTD
#include <zstd.h>
#endif

#include "kestro_private.h"

namespace kestro_internal {

namespace {


// The default level: the fastest whose output stays within 2% of zlib's
// level 6 (what gzip -6 and the gzip open mode of old gave), chosen by the
// first record written. In 64 KiB blocks, level 6 is 0.3% larger than zlib
// on short-read FASTQ, whose qualities carry most of the size, but 2.5-3%
// larger on a genome FASTA, whose matches are cut off at every block; level
// 7's deeper match search brings the genome to 1.1-1.5% for 1.5-2 times
// level 6's time. So FASTQ gets 6 and FASTA 7 (7 also until a record says).
const int defaultFastqLevel = 6;
const int defaultLevel = 7;
const int maxThreads = 256;
// Blocks in flight per thread a handle may use: one being compressed, one
// waiting for an earlier block to be written, and room to fill ahead. zstd
// frames are 64 times a BGZF block: two per worker keep the workers busy.
const size_t blocksPerWorker = 4;
const size_t framesPerWorker = 2;

// zstd: the text of a frame, the skippable frame before it, and the default
// level: zstd's own, whose output of short reads is smaller than gzip -6's
// in a fraction of its time.
const size_t zstdFrameText = 4 << 20;
const size_t zstdMarkerSize = 12;
const uint32_t zstdSizeMarkerMagic = 0x184D2A50;
const int zstdDefaultLevel = 3;
const int zstdMaxLevel = 22;


void putLittle16(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
void putLittle32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

// What one thread compresses with. Level 1 is ISA-L's where the build has
// it (in 64 KiB blocks, 1.7 times libdeflate's level 1 speed for output 2%
// larger); the other levels are libdeflate's. A block that does not shrink
// is stored.
struct Compressor {
    libdeflate_compressor *deflate = nullptr;
    libdeflate_compressor *store = nullptr;
#ifdef KESTRO_WITH_ISAL
    isal_zstream *isal = nullptr;
    unsigned char *isalLevelBuffer = nullptr;
#endif
#ifdef KESTRO_WITH_ZSTD
    ZSTD_CCtx *zstd = nullptr;
#endif

    bool open(Codec format, int level) {
#ifdef KESTRO_WITH_ZSTD
        if (format == Codec::Zstd) {
            zstd = ZSTD_createCCtx();
            // Each frame with its checksum and its text length (which the
            // planner of splits reads from the frame header).
            return zstd && !ZSTD_isError(ZSTD_CCtx_setParameter(zstd, ZSTD_c_compressionLevel, level)) &&
                   !ZSTD_isError(ZSTD_CCtx_setParameter(zstd, ZSTD_c_checksumFlag, 1));
        }
#endif
        (void)format;
        store = libdeflate_alloc_compressor(0);
#ifdef KESTRO_WITH_ISAL
        if (level == 1) {
            isal = (isal_zstream *)malloc(sizeof *isal);
            isalLevelBuffer = (unsigned char *)malloc(ISAL_DEF_LVL1_DEFAULT);
            return store && isal && isalLevelBuffer;
        }
#endif
        deflate = libdeflate_alloc_compressor(level);
        return store && deflate;
    }
    void close() {
#ifdef KESTRO_WITH_ZSTD
        ZSTD_freeCCtx(zstd);
        zstd = nullptr;
#endif
        libdeflate_free_compressor(deflate);
        libdeflate_free_compressor(store);
        deflate = store = nullptr;
#ifdef KESTRO_WITH_ISAL
        free(isal);
        free(isalLevelBuffer);
        isal = nullptr;
        isalLevelBuffer = nullptr;
#endif
    }

    // Raw deflate data of text[0..n) at `to`, at most `room` bytes; 0 when
    // it does not fit.
    size_t deflateText(const char *text, size_t n, unsigned char *to, size_t room) {
#ifdef KESTRO_WITH_ISAL
        if (isal) {
            isal_deflate_stateless_init(isal);
            isal->level = 1;
            isal->level_buf = isalLevelBuffer;
            isal->level_buf_size = ISAL_DEF_LVL1_DEFAULT;
            isal->next_in = (uint8_t *)text;
            isal->avail_in = (uint32_t)n;
            isal->next_out = to;
            isal->avail_out = (uint32_t)room;
            isal->end_of_stream = 1;
            isal->flush = NO_FLUSH;
            return isal_deflate_stateless(isal) == COMP_OK ? isal->total_out : 0;
        }
#endif
        return libdeflate_deflate_compress(deflate, text, n, to, room);
    }

    // One block of text as one BGZF member, or one zstd frame after its
    // size marker, at `member` (memberCapacity(format) bytes); returns its
    // size, 0 when there is no memory for it.
    size_t compressMember(const char *text, size_t n, unsigned char *member) {
#ifdef KESTRO_WITH_ZSTD
        if (zstd) {
            size_t size = ZSTD_compress2(zstd, member + zstdMarkerSize, ZSTD_compressBound(zstdFrameText), text, n);
            if (ZSTD_isError(size)) return 0;
            putLittle32(member, zstdSizeMarkerMagic);
            putLittle32(member + 4, 4);
            putLittle32(member + 8, (uint32_t)size);
            return zstdMarkerSize + size;
        }
#endif
        const size_t room = bgzfBlockMax - bgzfHeaderSize - bgzfTrailerSize;
        size_t size = deflateText(text, n, member + bgzfHeaderSize, room);
        // Both libraries store text that does not shrink themselves; should
        // one not fit the room all the same, the block is stored here.
        if (size == 0) size = libdeflate_deflate_compress(store, text, n, member + bgzfHeaderSize, room);
        static const unsigned char header[16] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 'B', 'C', 2, 0};
        memcpy(member, header, sizeof header);
        size_t total = bgzfHeaderSize + size + bgzfTrailerSize;
        putLittle16(member + 16, (uint32_t)(total - 1));
        putLittle32(member + bgzfHeaderSize + size, libdeflate_crc32(0, text, n));
        putLittle32(member + bgzfHeaderSize + size + 4, (uint32_t)n);
        return total;
    }
};

// Compressors belong to threads, not handles: a libdeflate compressor of
// the default level holds about 0.5 MiB of tables, and a process may hold
// thousands of handles. Each thread keeps the last few it used.
struct CompressorCache {
    struct Entry {
        Codec format = Codec::Gzip;
        int level = -1;  // -1: empty
        Compressor compressor;
    };
    Entry entries[3];
    int nextVictim = 0;

    ~CompressorCache() {
        for (Entry &entry : entries)
            if (entry.level >= 0) entry.compressor.close();
    }
    // Null when there is no memory for it.
    Compressor *get(Codec format, int level) {
        for (Entry &entry : entries)
            if (entry.level == level && entry.format == format) return &entry.compressor;
        Entry &entry = entries[nextVictim];
        nextVictim = (nextVictim + 1) % 3;
        if (entry.level >= 0) entry.compressor.close();
        entry.level = -1;
        if (!entry.compressor.open(format, level)) {
            entry.compressor.close();
            return nullptr;
        }
        entry.format = format;
        entry.level = level;
        return &entry.compressor;
    }
};
thread_local CompressorCache threadCompressors;

size_t textCapacity(Codec format) { return format == Codec::Zstd ? zstdFrameText : bgzfBlockText; }

size_t memberCapacity(Codec format) {
#ifdef KESTRO_WITH_ZSTD
    if (format == Codec::Zstd) return zstdMarkerSize + ZSTD_compressBound(zstdFrameText);
#endif
    (void)format;
    return bgzfBlockMax;
}

// Bytes of blocks handed to the pool and not yet written, over every
// handle of the process: past the budget, a handle compresses its blocks in
// its own thread, so that a thousand handles cannot queue a thousand
// blocks each.
std::atomic<size_t> pooledBytes{0};
size_t pooledBudget() {
    int size = poolSize();
    return (size_t)(size < 1 ? 1 : size) * (32u << 20);
}

}  // namespace

// One block handed over: its text, then the member made of it.
struct OutputBlock {
    PoolJob job;  // first: the pool hands the job back as the block
    BlockOutput *out = nullptr;
    char *text = nullptr;
    size_t length = 0;  // bytes of text
    unsigned char *member = nullptr;
    size_t memberLength = 0;
    size_t pooledSize = 0;  // counted in pooledBytes while in the pool's hands
    bool compressed = false;  // under out->mutex
    OutputBlock *nextInOrder = nullptr;
};

struct BlockOutput {
    Codec format = Codec::Gzip;   // BGZF, or zstd frames
    int fd = -1;
    bool ownsFd = false;
    kestroWriteFunction sink = nullptr;  // instead of fd: the caller's write function
    void *sinkContext = nullptr;
    std::string name;
    pid_t owner = 0;              // the process whose pool has its blocks
    bool pooled = false;          // a block has gone to the pool
    int level = defaultLevel;
    bool levelGiven = false;      // the caller set a level: the records do not choose it
    int threads = -1;             // as configured; -1 the default
    bool started = false;         // a block has been handed over

    char *text = nullptr;         // the block being filled
    size_t used = 0;
    size_t recordEnd = 0;         // where the last whole record ends in it

    // Blocks handed over and not yet written, in order; the caller's.
    OutputBlock *oldest = nullptr, *newest = nullptr;
    size_t inFlight = 0;

    std::mutex mutex;                       // over the blocks' `compressed`
    std::condition_variable blockCompressed;
    std::atomic<int> writeError{0};  // errno of the first failed write
};

namespace {

// Writes all of it, or leaves writeError set (and writes nothing more once
// a write has failed: what follows would be out of place).
void writeAll(BlockOutput *out, const unsigned char *bytes, size_t n) {
    if (out->sink) {
        if (n > 0 && out->writeError.load(std::memory_order_relaxed) == 0) {
            errno = 0;
            if (out->sink(out->sinkContext, bytes, n) != 0) out->writeError.store(errno ? errno : EIO);
        }
        return;
    }
    while (n > 0 && out->writeError.load(std::memory_order_relaxed) == 0) {
        ssize_t done = ::write(out->fd, bytes, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            out->writeError.store(done < 0 ? errno : EIO);
            break;
        }
        bytes += done;
        n -= (size_t)done;
    }
}

// A block that could not be compressed (no memory for a compressor): the
// output fails as a failed write does, and nothing after it is written.
void noteMemoryFailure(BlockOutput *out) {
    int none = 0;
    out->writeError.compare_exchange_strong(none, ENOMEM);
}

[[noreturn]] void failWrite(const std::string &name, int errnum) {
    raiseError(kestroErrorWrite, errnum, name.c_str(), "Failed to write %s: %s\n", name.c_str(), strerror(errnum));
}

// Compresses a block, on a pool thread or the caller's.
void compressBlock(OutputBlock *block) {
    BlockOutput *out = block->out;
    Compressor *compressor = threadCompressors.get(out->format, out->level);
    block->memberLength = compressor ? compressor->compressMember(block->text, block->length, block->member) : 0;
    if (block->memberLength == 0) noteMemoryFailure(out);
    std::lock_guard<std::mutex> lock(out->mutex);
    block->compressed = true;
    out->blockCompressed.notify_all();
}

void runBlockJob(PoolJob *job) { compressBlock((OutputBlock *)job); }

// Blocks of this handle compressed at once, at most: a few per thread it
// may use, so that a slow handle cannot fill the pool. 0: the caller's
// thread alone.
size_t blocksInFlightAllowed(const BlockOutput *out) {
    if (out->threads == 0) return 0;
    int size = poolSize();
    int threads = out->threads < 0 || out->threads > size ? size : out->threads;
    return (out->format == Codec::Zstd ? framesPerWorker : blocksPerWorker) * (size_t)threads;
}

void releaseBlock(OutputBlock *block) {
    if (block->pooledSize) pooledBytes.fetch_sub(block->pooledSize);
    free(block->text);
    free(block->member);
    delete block;
}

// Writes the blocks handed over, in order, until at most `keep` are left
// unwritten: a block not yet compressed is waited for, or taken back from
// the pool and compressed here if no thread has begun it.
void writeInOrder(BlockOutput *out, size_t keep) {
    while (OutputBlock *block = out->oldest) {
        bool compressed;
        {
            std::lock_guard<std::mutex> lock(out->mutex);
            compressed = block->compressed;
        }
        if (!compressed) {
            if (out->inFlight <= keep) return;
            if (poolWithdraw(&block->job)) {
                compressBlock(block);
            } else {
                std::unique_lock<std::mutex> lock(out->mutex);
                out->blockCompressed.wait(lock, [block] { return block->compressed; });
            }
        }
        writeAll(out, block->member, block->memberLength);
        out->oldest = block->nextInOrder;
        if (!out->oldest) out->newest = nullptr;
        out->inFlight--;
        releaseBlock(block);
    }
}

// Whether this is a child process (of fork) with a copy of a handle whose
// blocks went to the parent's pool.
bool inheritedWorkers(const BlockOutput *out) { return out->pooled && getpid() != out->owner; }

// Hands over the block being filled, holding its first `length` bytes of
// text, and moves on to a new one, which receives the rest of the text
// (the record begun). The block goes to the pool, or, with no thread for
// this handle or past the process's budget, is compressed here; either way
// the blocks are written in order by the caller's thread.
void handOver(BlockOutput *out, size_t length) {
    out->started = true;
    if (inheritedWorkers(out))
        raiseError(kestroErrorMisuse, 0, out->name.c_str(),
                   "Cannot write %s: its compression threads belong to the parent process.\n", out->name.c_str());
    size_t rest = out->used - length;
    OutputBlock *block = new (std::nothrow) OutputBlock();
    char *next = (char *)malloc(textCapacity(out->format));
    unsigned char *member = (unsigned char *)malloc(memberCapacity(out->format));
    if (!block || !next || !member) {
        delete block;
        free(next);
        free(member);
        // Nothing can be written after a block that is lost.
        noteMemoryFailure(out);
        out->used = 0;
        out->recordEnd = 0;
        return;
    }
    memcpy(next, out->text + length, rest);
    block->job.run = runBlockJob;
    block->out = out;
    block->text = out->text;
    block->length = length;
    block->member = member;
    out->text = next;
    out->used = rest;
    out->recordEnd = 0;
    if (out->newest) out->newest->nextInOrder = block;
    else out->oldest = block;
    out->newest = block;
    out->inFlight++;

    size_t allowed = blocksInFlightAllowed(out);
    bool pooled = false;
    if (allowed > 0) {
        size_t size = textCapacity(out->format) + memberCapacity(out->format);
        if (pooledBytes.fetch_add(size) + size <= pooledBudget()) {
            block->pooledSize = size;
            if (!out->pooled) {
                out->pooled = true;
                out->owner = getpid();
            }
            pooled = poolSubmit(&block->job);
        } else {
            pooledBytes.fetch_sub(size);
        }
    }
    if (!pooled) compressBlock(block);
    writeInOrder(out, allowed > 0 ? allowed - 1 : 0);
}

}  // namespace

BlockOutput *blockOutputOpen(int fd, bool ownsFd, const char *name) {
    BlockOutput *out = new (std::nothrow) BlockOutput();
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!copyName(out->name, name)) {
        delete out;
        return nullptr;
    }
    out->text = (char *)malloc(textCapacity(out->format));
    if (!out->text || !threadCompressors.get(out->format, out->level)) {
        free(out->text);
        delete out;
        errno = ENOMEM;
        return nullptr;
    }
    out->fd = fd;
    out->ownsFd = ownsFd;
    return out;
}

BlockOutput *blockOutputOpenSink(kestroWriteFunction sink, void *context, const char *name) {
    BlockOutput *out = blockOutputOpen(-1, false, name);
    if (out) {
        out->sink = sink;
        out->sinkContext = context;
    }
    return out;
}

// Makes sure the caller's thread has the compressor for `level`; false
// (errno ENOMEM) when it cannot be made, the handle unchanged.
static bool useLevel(BlockOutput *out, Codec format, int level) {
    if (!threadCompressors.get(format, level)) {
        errno = ENOMEM;
        return false;
    }
    out->level = level;
    return true;
}

bool blockOutputSetFormat(BlockOutput *out, Codec format) {
    if (out->started || out->used > 0 || (format != Codec::Gzip && format != Codec::Zstd) || !codecBuiltIn(format)) {
        errno = EINVAL;
        return false;
    }
    if (format == out->format) return true;
    char *text = (char *)malloc(textCapacity(format));
    if (!text) {
        errno = ENOMEM;
        return false;
    }
    int level = format == Codec::Zstd ? zstdDefaultLevel : defaultLevel;
    if (!useLevel(out, format, level)) {  // errno set
        free(text);
        return false;
    }
    free(out->text);
    out->text = text;
    out->format = format;
    out->levelGiven = false;
    return true;
}

bool blockOutputConfigure(BlockOutput *out, int level, int threads) {
    bool zstd = out->format == Codec::Zstd;
    int lowest = zstd ? 1 : 0, highest = zstd ? zstdMaxLevel : 12;
    if (out->started || out->used > 0 || (level != -1 && (level < lowest || level > highest)) || threads < -1 ||
        threads > maxThreads) {
        errno = EINVAL;
        return false;
    }
    int chosen = level != -1 ? level : zstd ? zstdDefaultLevel : defaultLevel;
    if (!useLevel(out, out->format, chosen)) return false;
    out->levelGiven = level != -1;
    out->threads = threads;
    return true;
}

void blockOutputFirstRecord(BlockOutput *out, bool fastq) {
    if (out->levelGiven || out->started || out->format != Codec::Gzip) return;
    // Without the memory for the other compressor, level 7 serves: the
    // output is the same text either way.
    int savedErrno = errno;
    if (!useLevel(out, out->format, fastq ? defaultFastqLevel : defaultLevel)) errno = savedErrno;
}

void blockOutputWrite(BlockOutput *out, const char *bytes, uint64_t n) {
    if (int errnum = out->writeError.load(std::memory_order_relaxed)) failWrite(out->name, errnum);
    while (n > 0) {
        size_t capacity = textCapacity(out->format);
        size_t room = capacity - out->used;
        if (n <= room) {
            memcpy(out->text + out->used, bytes, n);
            out->used += n;
            return;
        }
        if (out->recordEnd > 0) {
            // The whole records go out as one block; the record begun moves
            // to the front of the next.
            handOver(out, out->recordEnd);
        } else {
            // A record longer than a block: a full block of it.
            memcpy(out->text + out->used, bytes, room);
            out->used = capacity;
            bytes += room;
            n -= room;
            handOver(out, capacity);
        }
        if (int errnum = out->writeError.load(std::memory_order_relaxed)) failWrite(out->name, errnum);
    }
}

void blockOutputEndRecord(BlockOutput *out) { out->recordEnd = out->used; }

void blockOutputClose(BlockOutput *out) {
    if (!out) return;
    if (inheritedWorkers(out)) {
        // A child process closing a handle whose blocks went to its
        // parent's pool: the blocks in flight and the output are the
        // parent's, which writes them, and their memory may be in use by a
        // thread that exists only there. The child writes nothing and
        // leaves the memory be.
        if (out->ownsFd) close(out->fd);
        return;
    }
    if (out->used > 0 && out->writeError.load() == 0) handOver(out, out->used);
    writeInOrder(out, 0);
    if (out->format == Codec::Gzip) writeAll(out, bgzfEndBlock, sizeof bgzfEndBlock);
    if (out->ownsFd && close(out->fd) != 0 && out->writeError.load() == 0) out->writeError.store(errno);
    int errnum = out->writeError.load();
    std::string name = out->name;
    free(out->text);
    delete out;
    if (errnum) failWrite(name, errnum);
}

}  // namespace kestro_internal
