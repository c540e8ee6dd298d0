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
// Blocks are compressed on worker threads and written in order. The
// caller's thread copies text into the block being filled and hands full
// blocks over; a ring of a few blocks per worker bounds the memory, so a
// caller that writes faster than the workers compress waits for a free
// block. Where a block is cut depends on the text alone, and each block is
// compressed on its own, so the output is the same bytes whatever the
// number of threads.

#include <errno.h>
#include <libdeflate.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <pthread.h>
#include <vector>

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
const int defaultMaxThreads = 4;
// Blocks in the ring per worker: one being compressed, one waiting for an
// earlier block to be written, and room for the caller to fill ahead. zstd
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

int defaultThreads() {
    cpu_set_t cpus;
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return cores < 1 ? 1 : cores > defaultMaxThreads ? defaultMaxThreads : cores;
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

// One block of the ring: its text, then the member made of it.
struct Block {
    std::unique_ptr<char[]> text;
    std::unique_ptr<unsigned char[]> member;
    size_t length = 0;        // bytes of text handed over
    size_t memberLength = 0;  // set once compressed
    bool compressed = false;
};

size_t textCapacity(Codec format) { return format == Codec::Zstd ? zstdFrameText : bgzfBlockText; }

size_t memberCapacity(Codec format) {
#ifdef KESTRO_WITH_ZSTD
    if (format == Codec::Zstd) return zstdMarkerSize + ZSTD_compressBound(zstdFrameText);
#endif
    (void)format;
    return bgzfBlockMax;
}

bool newBlock(Block &block, Codec format) {
    try {
        block.text.reset(new char[textCapacity(format)]);
        block.member.reset(new unsigned char[memberCapacity(format)]);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

struct BlockOutput {
    Codec format = Codec::Gzip;   // BGZF, or zstd frames
    int fd = -1;
    bool ownsFd = false;
    std::string name;
    pid_t owner = 0;              // the process that started the workers
    int level = defaultLevel;
    bool levelGiven = false;      // the caller set a level: the records do not choose it
    int threads = -1;             // as configured; -1 the default
    bool started = false;         // a block has been handed over: the workers are set
    Compressor compressor;        // the caller's, for blocks compressed in its thread

    // The ring. Block number k (counted from the first) lives in
    // ring[k % ring.size()]; the caller fills block handedOver.
    std::vector<Block> ring;
    char *text = nullptr;         // the text of the block being filled
    size_t used = 0;
    size_t recordEnd = 0;         // where the last whole record ends in it

    // Shared with the workers, under `mutex`: blocks before handedOver are
    // complete, before claimed taken by a worker, before written written
    // (or dropped after a failed write). One worker at a time writes.
    std::mutex mutex;
    std::condition_variable blockReady;    // for the workers
    std::condition_variable blockWritten;  // for the caller
    uint64_t handedOver = 0, claimed = 0, written = 0;
    bool writing = false;
    bool stopping = false;
    std::vector<pthread_t> workers;
    std::vector<Compressor> workerCompressors;  // one per worker, in order
    std::atomic<int> writeError{0};  // errno of the first failed write
};

namespace {

// Writes all of it, or leaves writeError set (and writes nothing more once
// a write has failed: what follows would be out of place).
void writeAll(BlockOutput *out, const unsigned char *bytes, size_t n) {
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

// A block that could not be compressed (zstd without memory): the output
// fails as a failed write does, and nothing after it is written.
void noteMemoryFailure(BlockOutput *out) {
    int none = 0;
    out->writeError.compare_exchange_strong(none, ENOMEM);
}

[[noreturn]] void failWrite(const std::string &name, int errnum) {
    raiseError(kestroErrorWrite, errnum, name.c_str(), "Failed to write %s: %s\n", name.c_str(), strerror(errnum));
}

Block &ringBlock(BlockOutput *out, uint64_t number) { return out->ring[number % out->ring.size()]; }

// A worker: compresses the next block handed over; then, unless another
// worker is at it, writes every block that is next in line and compressed.
void work(BlockOutput *out, Compressor *compressor);

// A worker's start: the output and the worker's own compressor.
struct WorkerStart {
    BlockOutput *out;
    Compressor *compressor;
};
void *workerMain(void *start) {
    WorkerStart *given = (WorkerStart *)start;
    work(given->out, given->compressor);
    delete given;
    return nullptr;
}

void work(BlockOutput *out, Compressor *compressor) {
    std::unique_lock<std::mutex> lock(out->mutex);
    for (;;) {
        out->blockReady.wait(lock, [out] { return out->claimed < out->handedOver || out->stopping; });
        if (out->claimed == out->handedOver) return;  // stopping, and nothing left
        Block &block = ringBlock(out, out->claimed++);
        lock.unlock();
        block.memberLength = compressor->compressMember(block.text.get(), block.length, block.member.get());
        if (block.memberLength == 0) noteMemoryFailure(out);
        lock.lock();
        block.compressed = true;
        if (out->writing) continue;
        out->writing = true;
        while (out->written < out->claimed && ringBlock(out, out->written).compressed) {
            Block &next = ringBlock(out, out->written);
            lock.unlock();
            writeAll(out, next.member.get(), next.memberLength);
            lock.lock();
            next.compressed = false;
            out->written++;
            out->blockWritten.notify_all();
        }
        out->writing = false;
    }
}

// Whether this is a child process (of fork) with a copy of a handle whose
// workers run in the parent.
bool inheritedWorkers(const BlockOutput *out) { return !out->workers.empty() && getpid() != out->owner; }

// Starts the workers on the first block handed over, so that output of a
// single block never starts a thread. With fewer threads or blocks than
// asked (no memory, no thread to be had) it compresses with what it has,
// down to the caller's thread alone: the output is the same.
void startWorkers(BlockOutput *out) {
    int wanted = out->threads < 0 ? defaultThreads() : out->threads;
    if (wanted == 0) return;
    out->owner = getpid();
    try {
        size_t blocks = (out->format == Codec::Zstd ? framesPerWorker : blocksPerWorker) * (size_t)wanted;
        while (out->ring.size() < blocks) {
            Block block;
            if (!newBlock(block, out->format)) throw std::bad_alloc();
            out->ring.push_back(std::move(block));
        }
        out->workerCompressors.reserve((size_t)wanted);
        out->workers.reserve((size_t)wanted);
    } catch (...) {
        out->ring.resize(1);
        return;
    }
    for (int i = 0; i < wanted; i++) {
        Compressor compressor;
        if (!compressor.open(out->format, out->level)) {
            compressor.close();
            break;
        }
        out->workerCompressors.push_back(compressor);  // reserved: no reallocation
        WorkerStart *start = new (std::nothrow) WorkerStart{out, &out->workerCompressors.back()};
        pthread_t worker;
        if (!start || !startLibraryThread(&worker, out->format == Codec::Zstd ? "kestro-zstd" : "kestro-bgzf", workerMain, start)) {
            delete start;
            out->workerCompressors.back().close();
            out->workerCompressors.pop_back();
            break;
        }
        out->workers.push_back(worker);  // reserved: no reallocation
    }
    if (out->workers.empty()) out->ring.resize(1);
}

// Hands over the block being filled, holding its first `length` bytes of
// text, and moves on to the next, which receives the rest of the text
// (the record begun). In the caller's thread alone, the block is
// compressed and written at once and the ring is one block.
void handOver(BlockOutput *out, size_t length) {
    if (!out->started) {
        out->started = true;
        startWorkers(out);
    }
    if (inheritedWorkers(out))
        raiseError(kestroErrorMisuse, 0, out->name.c_str(),
                   "Cannot write %s: its compression threads belong to the parent process.\n", out->name.c_str());
    Block &block = ringBlock(out, out->handedOver);
    size_t rest = out->used - length;
    if (out->workers.empty()) {
        block.memberLength = out->compressor.compressMember(block.text.get(), length, block.member.get());
        if (block.memberLength == 0) noteMemoryFailure(out);
        writeAll(out, block.member.get(), block.memberLength);
        out->handedOver++;
        out->written++;
        memmove(out->text, out->text + length, rest);
    } else {
        std::unique_lock<std::mutex> lock(out->mutex);
        block.length = length;
        out->handedOver++;
        out->blockReady.notify_one();
        // The next block is free once the one before it in the ring is written.
        out->blockWritten.wait(lock, [out] { return out->handedOver - out->written < out->ring.size(); });
        lock.unlock();
        // The worker reads only the first `length` bytes of the block handed
        // over, so the rest can be copied out beside it.
        char *next = ringBlock(out, out->handedOver).text.get();
        memcpy(next, out->text + length, rest);
        out->text = next;
    }
    out->used = rest;
    out->recordEnd = 0;
}

// Waits for every block handed over to be written, then ends the workers.
void stopWorkers(BlockOutput *out) {
    if (out->workers.empty()) return;
    {
        std::unique_lock<std::mutex> lock(out->mutex);
        out->blockWritten.wait(lock, [out] { return out->written == out->handedOver; });
        out->stopping = true;
        out->blockReady.notify_all();
    }
    for (pthread_t worker : out->workers) pthread_join(worker, nullptr);
    out->workers.clear();
    for (Compressor &compressor : out->workerCompressors) compressor.close();
    out->workerCompressors.clear();
}

}  // namespace

BlockOutput *blockOutputOpen(int fd, bool ownsFd, const char *name) {
    BlockOutput *out = new (std::nothrow) BlockOutput();
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        out->name = name;
        Block first;
        if (!newBlock(first, out->format)) throw std::bad_alloc();
        out->ring.push_back(std::move(first));
    } catch (...) {
        delete out;
        errno = ENOMEM;
        return nullptr;
    }
    if (!out->compressor.open(out->format, out->level)) {
        out->compressor.close();
        delete out;
        errno = ENOMEM;
        return nullptr;
    }
    out->text = out->ring[0].text.get();
    out->fd = fd;
    out->ownsFd = ownsFd;
    return out;
}

// Switches the caller's compressor to `level`; false (errno ENOMEM) when
// the new one cannot be made, the old one kept.
static bool useLevel(BlockOutput *out, Codec format, int level) {
    if (level == out->level && format == out->format) return true;
    Compressor compressor;
    if (!compressor.open(format, level)) {
        compressor.close();
        errno = ENOMEM;
        return false;
    }
    out->compressor.close();
    out->compressor = compressor;
    out->level = level;
    return true;
}

bool blockOutputSetFormat(BlockOutput *out, Codec format) {
    if (out->started || out->used > 0 || (format != Codec::Gzip && format != Codec::Zstd) || !codecBuiltIn(format)) {
        errno = EINVAL;
        return false;
    }
    if (format == out->format) return true;
    Block first;
    if (!newBlock(first, format)) {
        errno = ENOMEM;
        return false;
    }
    int level = format == Codec::Zstd ? zstdDefaultLevel : defaultLevel;
    if (!useLevel(out, format, level)) return false;  // errno set
    out->format = format;
    out->levelGiven = false;
    out->ring.clear();
    out->ring.push_back(std::move(first));
    out->text = out->ring[0].text.get();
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
        // A child process closing a handle whose workers run in its parent:
        // the blocks in flight and the output are the parent's, which
        // writes them, and the lock may be held by a thread that exists
        // only there. The child writes nothing and leaves the memory be.
        if (out->ownsFd) close(out->fd);
        return;
    }
    // Output of a single block is compressed here: no thread is started for it.
    out->started = true;
    if (out->used > 0 && out->writeError.load() == 0) handOver(out, out->used);
    stopWorkers(out);
    if (out->format == Codec::Gzip) writeAll(out, bgzfEndBlock, sizeof bgzfEndBlock);
    if (out->ownsFd && close(out->fd) != 0 && out->writeError.load() == 0) out->writeError.store(errno);
    int errnum = out->writeError.load();
    std::string name = out->name;
    out->compressor.close();
    delete out;
    if (errnum) failWrite(name, errnum);
}

}  // namespace kestro_internal
