// kestro: gzip input. The members are decoded by gzip_members.cpp; this
// file decides on which thread.
//
// A threaded handle has one worker thread that inflates into a ring of
// blocks ahead of the reader, who copies from the block it holds. The
// worker never reports anything: when it meets the end of the data or a
// failure it publishes the bytes before it and stops, and the reader raises
// the failure on its own thread once it has handed out every byte before
// it. A handle without a worker (a caller's read function, which must be
// called on the caller's thread; a thread that cannot be had; a child
// process after fork) inflates in the reader's thread, with the same
// results.
//
// After fork() the worker does not exist in the child, and the ring's lock
// may be held by it forever: the child never touches either. A file is then
// inflated again from its start in the child's own thread, the bytes already
// handed out skipped; a stream cannot be read again and is refused.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "decoder.h"

namespace kestro_internal {

namespace {
const int ringBlocks = 4;
}  // namespace

struct CompressedInput {
    std::string name;
    Decoder decoder;  // the worker's while it runs
    bool threaded = false;

    // The reader's side.
    uint64_t handedOut = 0;       // bytes given out since the start
    bool atEnd = false;           // nothing more will come: the end, or `endFailure`
    Failure endFailure;           // kind 0: the data ended well
    bool endMissesBgzfBlock = false;

    // The worker and its ring; the fields below `lock` are shared under it.
    pid_t ownerPid = 0;  // the process the worker runs in
    pthread_t worker;
    bool workerRunning = false;
    int cancelFd = -1;  // eventfd waking a worker that waits on a stream
    char *blocks[ringBlocks] = {};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t blockFree = PTHREAD_COND_INITIALIZER;   // the worker waits on this
    pthread_cond_t blockReady = PTHREAD_COND_INITIALIZER;  // the reader waits on this
    size_t lengths[ringBlocks] = {};
    uint64_t endOffsets[ringBlocks] = {};  // compressed offset at each block's end
    uint64_t produced = 0;                 // blocks published, ever
    uint64_t consumed = 0;                 // blocks the reader is done with
    bool workerDone = false;               // no block will follow the last one produced
    bool stopRequested = false;

    // The block the reader holds: blocks[consumed % ringBlocks].
    bool holding = false;
    size_t heldOffset = 0, heldLength = 0;
    uint64_t heldStartOffset = 0, heldEndOffset = 0;
};

namespace {

// ---------------------------------------------------------------------------
// The worker

void *workerMain(void *argument) {
    CompressedInput *in = (CompressedInput *)argument;
    for (;;) {
        pthread_mutex_lock(&in->lock);
        while (in->produced - in->consumed == ringBlocks && !in->stopRequested)
            pthread_cond_wait(&in->blockFree, &in->lock);
        bool stop = in->stopRequested;
        pthread_mutex_unlock(&in->lock);
        if (stop) break;
        // Only this thread writes `produced`, so it reads it unlocked.
        int index = in->produced % ringBlocks;
        size_t length = decoderRead(in->decoder, in->blocks[index], inputRingBlockSize);
        bool over = in->decoder.place == DecoderPlace::Ended || in->decoder.place == DecoderPlace::Failed;
        pthread_mutex_lock(&in->lock);
        if (length > 0) {
            in->lengths[index] = length;
            in->endOffsets[index] = decoderOffset(in->decoder);
            in->produced++;
        }
        in->workerDone = over;
        pthread_cond_signal(&in->blockReady);
        pthread_mutex_unlock(&in->lock);
        if (over) break;
    }
    return nullptr;
}

// Starts the worker on the decoder as it stands; false when no thread can be
// had (the handle then inflates in the reader's thread).
bool startWorker(CompressedInput *in) {
    in->produced = in->consumed = 0;
    in->workerDone = in->stopRequested = false;
    in->holding = false;
    in->heldStartOffset = in->heldEndOffset = decoderOffset(in->decoder);
    in->workerRunning = startLibraryThread(&in->worker, "kestro-gzip", workerMain, in);
    in->ownerPid = getpid();
    return in->workerRunning;
}

void stopWorker(CompressedInput *in) {
    if (!in->workerRunning) return;
    pthread_mutex_lock(&in->lock);
    in->stopRequested = true;
    pthread_cond_signal(&in->blockFree);
    pthread_mutex_unlock(&in->lock);
    if (in->cancelFd >= 0) {
        uint64_t one = 1;
        (void)!write(in->cancelFd, &one, sizeof one);
    }
    pthread_join(in->worker, nullptr);
    in->workerRunning = false;
    if (in->cancelFd >= 0) {  // ready to wake the next worker
        uint64_t count;
        (void)!read(in->cancelFd, &count, sizeof count);
    }
}

void freeRing(CompressedInput *in) {
    for (char *&block : in->blocks) {
        free(block);
        block = nullptr;
    }
}

// Whether this is a child process of the one the worker runs in.
bool forked(const CompressedInput *in) { return in->threaded && getpid() != in->ownerPid; }

// ---------------------------------------------------------------------------
// The reader's side

[[noreturn]] void raiseFailure(CompressedInput *in, const Failure &failure) {
    raiseError(failure.kind, failure.code, in->name.c_str(), "Failed to read %s: %s\n", in->name.c_str(),
               failure.reason ? failure.reason : strerror(failure.code));
}

// Up to n bytes from the decoder, in this thread.
uint64_t readInline(CompressedInput *in, char *to, uint64_t n) {
    uint64_t done = decoderRead(in->decoder, to, n);
    in->handedOut += done;
    if (done < n) {
        in->atEnd = true;
        in->endFailure = in->decoder.failure;
        in->endMissesBgzfBlock = in->endFailure.kind == 0 && decoderMissesBgzfEnd(in->decoder);
    }
    return done;
}

// Up to n bytes from the ring; fewer at the end, or when this turns out to
// be a child process after fork (the worker's `threaded` is then unset).
uint64_t readFromRing(CompressedInput *in, char *to, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        if (in->holding && in->heldOffset < in->heldLength) {
            const char *block = in->blocks[in->consumed % ringBlocks];
            uint64_t chunk = in->heldLength - in->heldOffset;
            if (chunk > n - done) chunk = n - done;
            memcpy(to + done, block + in->heldOffset, chunk);
            in->heldOffset += chunk;
            done += chunk;
            continue;
        }
        // The held block is spent (or none is held yet): wait for the next.
        if (forked(in)) break;
        pthread_mutex_lock(&in->lock);
        uint64_t next = in->holding ? in->consumed + 1 : in->consumed;
        while (in->produced <= next && !in->workerDone) pthread_cond_wait(&in->blockReady, &in->lock);
        if (in->produced > next) {
            if (in->holding) {
                in->consumed++;
                pthread_cond_signal(&in->blockFree);
            }
            int index = in->consumed % ringBlocks;
            in->holding = true;
            in->heldOffset = 0;
            in->heldLength = in->lengths[index];
            in->heldStartOffset = in->heldEndOffset;
            in->heldEndOffset = in->endOffsets[index];
            pthread_mutex_unlock(&in->lock);
            continue;
        }
        // The worker has stopped after the last block: what stopped it is
        // the decoder's to tell, and the decoder is the reader's again.
        pthread_mutex_unlock(&in->lock);
        in->atEnd = true;
        in->endFailure = in->decoder.failure;
        in->endMissesBgzfBlock = in->endFailure.kind == 0 && decoderMissesBgzfEnd(in->decoder);
        break;
    }
    in->handedOut += done;
    return done;
}

// In a child process after fork: the parent's worker and ring are left
// alone, and the decoder starts again in this thread.
void takeOverAfterFork(CompressedInput *in) {
    if (!in->decoder.source.seekable)
        raiseError(kestroErrorMisuse, 0, in->name.c_str(),
                   "Cannot read %s in this process: the stream was being read by the process that forked it.\n",
                   in->name.c_str());
    in->threaded = false;
    in->workerRunning = false;
    freeRing(in);
    in->atEnd = false;
    // The worker may have been inside the decoder when the process forked:
    // a new one starts from the file's first byte.
    ByteSource source = in->decoder.source;
    source.offset = 0;
    // The codec's own state is left as it is: it may have been in use by the
    // worker at the fork, and liblzma's may own threads, which exist only in
    // the parent.
    in->decoder.stream = nullptr;
    decoderFree(in->decoder);
    in->decoder = Decoder();
    in->decoder.oneThread = true;
    if (!decoderInit(in->decoder, source, nullptr, 0)) {
        in->decoder.place = DecoderPlace::Failed;  // raised at the next read
        in->decoder.failure = Failure{kestroErrorMemory, ENOMEM, "out of memory"};
        return;
    }
    // Inflate again up to where the reader stands.
    char scratch[16384];
    for (uint64_t skipped = 0; skipped < in->handedOut;) {
        uint64_t want = in->handedOut - skipped;
        size_t got = decoderRead(in->decoder, scratch, want < sizeof scratch ? want : sizeof scratch);
        if (got == 0) break;  // the file changed; the decoder says how at the next read
        skipped += got;
    }
}

}  // namespace

CompressedInput *compressedInputOpen(const ByteSource &source, const char *prefix, size_t prefixLength, const char *name,
                         bool threaded) {
    CompressedInput *in = new (std::nothrow) CompressedInput();
    if (!in) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        in->name = name;
    } catch (...) {
        delete in;
        errno = ENOMEM;
        return nullptr;
    }
    if (!decoderInit(in->decoder, source, prefix, prefixLength)) {
        compressedInputClose(in);
        errno = ENOMEM;
        return nullptr;
    }
    // A BGZF file on disk shows at once whether it ends with its
    // end-of-file block: warn before any reading, not at the end.
    if (source.seekable) {
        unsigned char head[18], tail[28];
        struct stat info;
        ssize_t got = pread(source.fd, head, sizeof head, 0);
        if (got > 0 && isBgzfHeader(head, (size_t)got) && fstat(source.fd, &info) == 0) {
            bool ends = info.st_size >= 28 && pread(source.fd, tail, 28, info.st_size - 28) == 28 &&
                        memcmp(tail, bgzfEndBlock, 28) == 0;
            in->endMissesBgzfBlock = !ends;
        }
    }
    if (!threaded) return in;
    for (char *&block : in->blocks) {
        block = (char *)malloc(inputRingBlockSize);
        if (!block) {
            compressedInputClose(in);
            errno = ENOMEM;
            return nullptr;
        }
    }
    if (!source.seekable && source.readFunction == nullptr) {
        in->cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        in->decoder.source.cancelFd = in->cancelFd;
    }
    // Without a thread (or a descriptor to wake it) the reader inflates.
    in->threaded = (source.seekable || in->cancelFd >= 0) && startWorker(in);
    if (!in->threaded) {
        freeRing(in);
        in->decoder.source.cancelFd = -1;
    }
    return in;
}

uint64_t compressedInputRead(CompressedInput *in, char *to, uint64_t n) {
    uint64_t done = 0;
    while (done < n && !in->atEnd) {
        if (forked(in)) takeOverAfterFork(in);
        done += in->threaded ? readFromRing(in, to + done, n - done) : readInline(in, to + done, n - done);
    }
    // Every byte before a failure goes out first; the next call raises it.
    if (in->atEnd && done == 0 && in->endFailure.kind != 0) raiseFailure(in, in->endFailure);
    return done;
}

bool compressedInputEnded(const CompressedInput *in) { return in->atEnd && in->endFailure.kind == 0; }

bool compressedInputMissesBgzfEnd(const CompressedInput *in) { return in->endMissesBgzfBlock; }

void compressedInputRewind(CompressedInput *in) {
    if (forked(in)) takeOverAfterFork(in);
    bool aheadOfFirstBlock = in->consumed > 0 || !in->threaded;
    in->handedOut = 0;
    in->atEnd = false;
    in->endFailure = Failure();
    // The ring still holds the first block (the type guess reads only
    // there): read it again instead of inflating it again.
    if (!aheadOfFirstBlock) {
        in->heldOffset = 0;
        in->heldStartOffset = 0;
        return;
    }
    if (in->threaded) stopWorker(in);
    decoderRestart(in->decoder);
    if (in->threaded && !startWorker(in)) {
        in->threaded = false;
        freeRing(in);
    }
}

uint64_t compressedInputCompressedOffset(const CompressedInput *in) {
    if (!in->threaded) return decoderOffset(in->decoder);
    if (!in->holding) return in->heldStartOffset;
    // Within the held block, in proportion to what was handed out of it.
    uint64_t span = in->heldEndOffset - in->heldStartOffset;
    return in->heldStartOffset + (uint64_t)((double)span * in->heldOffset / in->heldLength);
}

void compressedInputClose(CompressedInput *in) {
    if (!in) return;
    if (in->threaded && !forked(in)) {
        stopWorker(in);
        pthread_mutex_destroy(&in->lock);
        pthread_cond_destroy(&in->blockFree);
        pthread_cond_destroy(&in->blockReady);
    }
    // In a child process the lock and conditions are left as they are: the
    // worker they served never ran here, and destroying a condition that
    // it waited on would wait for it.
    freeRing(in);
    decoderFree(in->decoder);
    if (in->cancelFd >= 0) close(in->cancelFd);
    delete in;
}

}  // namespace kestro_internal
