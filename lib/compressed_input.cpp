// kestro: gzip input. The members are decoded by gzip_members.cpp; this
// file decides on which thread.
//
// A threaded handle reads ahead on the process's pool: one job at a time
// inflates the next block into a small ring, and queues itself again while
// the ring has room, so that a thousand handles share the pool's threads
// in turn. The reader copies from the block it holds. A job never reports
// anything: when it meets the end of the data or a failure it publishes
// the bytes before it and stops, and the reader raises the failure on its
// own thread once it has handed out every byte before it. A reader that
// needs the next block before a pool thread has taken the job takes it
// back and inflates in its own thread, so a busy (or empty) pool delays no
// reader beyond its own work. A handle without jobs (a caller's read
// function, which must be called on the caller's thread; a child process
// after fork) inflates in the reader's thread, with the same results.
//
// A BGZF file (what kestro writes) is read ahead by blocks instead when
// the pool has two threads or more: its members are independent, so each
// of a few jobs of the handle takes the next member from the file, inflates
// it whole in one call (inflateWhole: ISA-L's stateless inflate, or
// libdeflate where ISA-L is not built in) into a block of the ring and
// checks it, and the reader hands the blocks out in file order (and
// inflates the next itself when no job has taken it). The members are found in
// turn, one header at a time, under the handle's `planLock`. A member
// this does not read whole (another header layout, damage, a bad check,
// the end cut short, padding, something that is not gzip, a member of
// plain gzip after the BGZF ones) goes to the streaming decoder once every
// block before it is handed out: it reads from that member on, so the
// bytes given and the failure met are those of the streaming engine.
//
// A stream (a pipe, a socket) is read ahead by a thread of its own
// instead: a job waiting for a silent writer would hold a pool thread for
// as long as the writer stays silent, and two pipes fed by one writer, read
// in turn, could then wait on each other through the pool.
//
// The ring's blocks exist only while they hold bytes: a spent block is
// freed, and blocks inflated ahead of their readers are bounded over the
// whole process, so that an idle handle holds at most the blocks it
// filled ahead, and a thousand open handles hold at most the budget.
//
// After fork() the child has neither the parent's pool threads nor its
// queue, and the ring's lock may be held forever: the child touches
// neither. A file is then inflated again from its start in the child's own
// thread, the bytes already handed out skipped; a stream cannot be read
// again and is refused.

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

#include <atomic>
#include <new>
#include <string>

#include "bgzf.h"
#include "decoder.h"

namespace kestro_internal {

namespace {
const int ringBlocks = 8;
// Blocks inflated ahead of their readers, over every reader of the process
// (64 MiB), shared out among the readers open: each may fill its ring when
// it is alone, and every one of a thousand read in turn (a merge) keeps one
// block ahead, ready when it comes to it.
const int aheadBudget = 1024;
std::atomic<int> blocksAhead{0};
std::atomic<int> poolReaders{0};

int aheadPerReader() {
    int readers = poolReaders.load(std::memory_order_relaxed);
    int share = readers > 0 ? aheadBudget / readers : aheadBudget;
    return share < 1 ? 1 : share > ringBlocks - 1 ? ringBlocks - 1 : share;
}

// Spent blocks kept for the next to be inflated, over every handle: malloc
// gives freed memory at the top of its heap back to the system, and
// faulting a block's pages in anew costs a good part of inflating it. The lock is
// only ever tried: in a child of fork() it may be held by a thread that
// exists only in the parent, and then malloc and free serve.
const size_t maxSpareBlocks = 32;
pthread_mutex_t spareLock = PTHREAD_MUTEX_INITIALIZER;
char *spareBlocks[maxSpareBlocks];
size_t spareCount = 0;

char *takeBlock() {
    char *block = nullptr;
    if (pthread_mutex_trylock(&spareLock) == 0) {
        if (spareCount > 0) block = spareBlocks[--spareCount];
        pthread_mutex_unlock(&spareLock);
    }
    return block ? block : (char *)malloc(inputRingBlockSize);
}

void giveBackBlock(char *block) {
    if (!block) return;
    bool kept = false;
    if (pthread_mutex_trylock(&spareLock) == 0) {
        kept = spareCount < maxSpareBlocks;
        if (kept) spareBlocks[spareCount++] = block;
        pthread_mutex_unlock(&spareLock);
    }
    if (!kept) free(block);
}
}  // namespace

// The handle's job for the pool, which hands it back to runInflateJob or
// runBlockJob.
struct ReadAheadJob {
    PoolJob job;  // first: the pool hands back a pointer to it
    CompressedInput *in = nullptr;
    bool active = false;  // a block job's: queued or running, under the handle's lock
};

// A block of the ring when reading by blocks.
enum class BlockState {
    Inflating,  // taken by a job or the reader, which will publish it
    Ready,      // inflated and checked
    Streamed    // the member there is the streaming decoder's to read
};
const int maxBlockJobs = ringBlocks - 1;

struct CompressedInput {
    ReadAheadJob job;
    std::string name;
    Decoder decoder;  // the job's while it is queued or running
    bool threaded = false;

    // The reader's side.
    uint64_t handedOut = 0;       // bytes given out since the start
    bool atEnd = false;           // nothing more will come: the end, or `endFailure`
    Failure endFailure;           // kind 0: the data ended well
    bool endMissesBgzfBlock = false;

    pid_t ownerPid = 0;  // the process whose pool runs the jobs
    int cancelFd = -1;   // eventfd waking a stream's thread that waits on it
    bool ownThread = false;  // a stream: read ahead by `streamThread`, not the pool
    bool countedInPool = false;  // one of poolReaders
    pthread_t streamThread;
    bool streamThreadStarted = false;

    // The ring; the fields below `lock` are shared under it.
    char *blocks[ringBlocks] = {};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t blockReady = PTHREAD_COND_INITIALIZER;  // a block, or the job's end
    pthread_cond_t blockFree = PTHREAD_COND_INITIALIZER;   // for a stream's thread
    size_t lengths[ringBlocks] = {};
    uint64_t endOffsets[ringBlocks] = {};  // compressed offset at each block's end
    uint64_t produced = 0;                 // blocks published, ever
    uint64_t consumed = 0;                 // blocks the reader is done with
    bool decoderDone = false;              // no block will follow the last one produced
    bool jobActive = false;                // queued or running
    bool stopRequested = false;

    // Reading by blocks (a BGZF file, a pool of two or more): `produced`
    // counts the blocks taken to be inflated, in file order.
    bool bgzfFile = false;  // read by blocks from its start
    bool byBlocks = false;  // doing so now (not once the streaming decoder has taken over)
    int blockJobCount = 0;
    ReadAheadJob blockJobs[maxBlockJobs];
    BlockState states[ringBlocks] = {};
    uint64_t startOffsets[ringBlocks] = {};  // compressed offset of each block's member
    size_t memberSizes[ringBlocks] = {};
    bool endBlocks[ringBlocks] = {};         // the BGZF end-of-file block
    pthread_mutex_t planLock = PTHREAD_MUTEX_INITIALIZER;  // taken before `lock`
    uint64_t planOffset = 0;                 // the next member's offset, under planLock
    bool lastWasEndBlock = false;            // the reader's: the last block it took

    // The block the reader holds: blocks[consumed % ringBlocks].
    bool holding = false;
    size_t heldOffset = 0, heldLength = 0;
    uint64_t heldStartOffset = 0, heldEndOffset = 0;
};

namespace {

// ---------------------------------------------------------------------------
// Inflating

// Inflates the next block into the ring and publishes it. Called by the one
// that owns the decoder: the job, or the reader while no job is active.
void inflateBlock(CompressedInput *in) {
    // Only the decoder's owner writes `produced`, so it reads it unlocked.
    int index = in->produced % ringBlocks;
    size_t length = 0;
    if (!in->blocks[index]) in->blocks[index] = takeBlock();
    if (in->blocks[index]) {
        length = decoderRead(in->decoder, in->blocks[index], inputRingBlockSize);
    } else {
        in->decoder.place = DecoderPlace::Failed;  // raised by the reader, after every byte before it
        in->decoder.failure = Failure{kestroErrorMemory, ENOMEM, "out of memory"};
    }
    bool over = in->decoder.place == DecoderPlace::Ended || in->decoder.place == DecoderPlace::Failed;
    pthread_mutex_lock(&in->lock);
    if (length > 0) {
        in->lengths[index] = length;
        in->endOffsets[index] = decoderOffset(in->decoder);
        in->produced++;
        blocksAhead.fetch_add(1, std::memory_order_relaxed);
    }
    in->decoderDone = over;
    pthread_mutex_unlock(&in->lock);
}

// Under the lock: whether the ring has room for another block (a stream's
// thread fills it whatever the process's budget: its blocks are bounded
// by the ring, and its thread is its own).
bool ringHasRoom(const CompressedInput *in) {
    return !in->decoderDone && !in->stopRequested && in->produced - in->consumed < ringBlocks;
}
bool wantsAhead(const CompressedInput *in) {
    // produced - consumed counts the block held as well as those ahead.
    return in->threaded && ringHasRoom(in) && in->produced - in->consumed <= (uint64_t)aheadPerReader() &&
           blocksAhead.load(std::memory_order_relaxed) < aheadBudget;
}

// ---------------------------------------------------------------------------
// Reading by blocks

uint32_t little32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The size of the member whose first bytes are `header`, when it is a BGZF
// block this engine inflates whole: the extra field alone among the
// optional fields, its BC subfield first; -1 for any other member.
int64_t wholeBgzfMemberSize(const unsigned char header[bgzfHeaderSize]) {
    if (header[3] != 4) return -1;  // a name, comment or header CRC: the streaming decoder's
    int64_t blockSize = bgzfBlockSizeField(header, bgzfHeaderSize);
    if (blockSize < 0) return -1;
    size_t extraLength = header[10] | (size_t)header[11] << 8;
    int64_t size = blockSize + 1;
    return size < (int64_t)(12 + extraLength + bgzfTrailerSize) ? -1 : size;
}

// Inflates the member at `member` (`size` bytes, as wholeBgzfMemberSize
// found it) into `text` (inputRingBlockSize bytes); false when its deflate
// data, CRC-32 or length does not make exactly one whole member that fits.
bool inflateMember(const unsigned char *member, size_t size, char *text, size_t *length) {
    // Read again from the file, which may have changed since its header was
    // read: the header is checked again.
    if (wholeBgzfMemberSize(member) != (int64_t)size) return false;
    size_t deflateStart = 12 + (member[10] | (size_t)member[11] << 8);
    const unsigned char *trailer = member + size - bgzfTrailerSize;
    uint32_t textLength = little32(trailer + 4), crc = 0;
    if (textLength > inputRingBlockSize) return false;
    size_t given = 0;
    if (!inflateWhole(member + deflateStart, size - deflateStart - bgzfTrailerSize, (unsigned char *)text,
                      textLength, &given, &crc) ||
        given != textLength || crc != little32(trailer))
        return false;
    *length = given;
    return true;
}

// Under the lock: whether a job should take another block.
bool wantsBlockAhead(const CompressedInput *in) {
    return ringHasRoom(in) && in->produced - in->consumed <= (uint64_t)aheadPerReader() &&
           blocksAhead.load(std::memory_order_relaxed) < aheadBudget;
}

// Takes the next member of the file for a block of the ring: its number,
// to be inflated by the caller; -1 when there is none to inflate (the
// ring is full, or, for a job, far enough ahead; the end; or a member for
// the streaming decoder, whose block then says so).
int64_t takeNextBlock(CompressedInput *in, bool forReader) {
    pthread_mutex_lock(&in->planLock);
    pthread_mutex_lock(&in->lock);
    bool room = forReader ? ringHasRoom(in) : wantsBlockAhead(in);
    pthread_mutex_unlock(&in->lock);
    if (!room) {
        pthread_mutex_unlock(&in->planLock);
        return -1;
    }
    unsigned char header[bgzfHeaderSize];
    uint64_t at = in->planOffset;
    int64_t got = preadFull(in->decoder.source.fd, header, sizeof header, at);
    int64_t size = got == (int64_t)sizeof header ? wholeBgzfMemberSize(header) : -1;
    if (size > 0) in->planOffset = at + (uint64_t)size;
    pthread_mutex_lock(&in->lock);
    int64_t taken = -1;
    if (got == 0) {
        in->decoderDone = true;  // the end of the file, after a whole member
    } else {
        int index = in->produced % ringBlocks;
        in->states[index] = size > 0 ? BlockState::Inflating : BlockState::Streamed;
        in->startOffsets[index] = at;
        in->memberSizes[index] = size > 0 ? (size_t)size : 0;
        if (size > 0) taken = (int64_t)in->produced;
        else in->decoderDone = true;  // nothing after it is read by blocks
        in->produced++;
        blocksAhead.fetch_add(1, std::memory_order_relaxed);
    }
    pthread_cond_broadcast(&in->blockReady);
    pthread_mutex_unlock(&in->lock);
    pthread_mutex_unlock(&in->planLock);
    return taken;
}

// Reads and inflates block `number`, taken by this thread, and publishes it.
void inflateTakenBlock(CompressedInput *in, uint64_t number) {
    // The block and its fields are this thread's until it is published.
    int index = number % ringBlocks;
    size_t size = in->memberSizes[index], length = 0;
    char *member = takeBlock();  // bgzfBlockMax bytes, like a text block
    if (!in->blocks[index]) in->blocks[index] = takeBlock();
    bool whole = member && in->blocks[index] &&
                 preadFull(in->decoder.source.fd, member, size, in->startOffsets[index]) == (int64_t)size &&
                 inflateMember((const unsigned char *)member, size, in->blocks[index], &length);
    giveBackBlock(member);
    pthread_mutex_lock(&in->lock);
    if (whole) {
        in->states[index] = BlockState::Ready;
        in->lengths[index] = length;
        in->endOffsets[index] = in->startOffsets[index] + size;
        in->endBlocks[index] = length == 0 && size == sizeof bgzfEndBlock;
    } else {
        in->states[index] = BlockState::Streamed;
        in->decoderDone = true;
    }
    pthread_cond_broadcast(&in->blockReady);
    pthread_mutex_unlock(&in->lock);
}

// A block job: blocks while the ring wants them, or, when other jobs wait,
// again at the back of the queue after one.
void runBlockJob(PoolJob *job) {
    ReadAheadJob *self = (ReadAheadJob *)job;
    CompressedInput *in = self->in;
    for (;;) {
        int64_t number = takeNextBlock(in, false);
        if (number < 0) break;
        inflateTakenBlock(in, (uint64_t)number);
        if (poolHasQueuedJobs()) {
            pthread_mutex_lock(&in->lock);
            self->active = wantsBlockAhead(in) && poolSubmit(job);
            pthread_cond_broadcast(&in->blockReady);
            pthread_mutex_unlock(&in->lock);  // the handle may be gone after this
            return;
        }
    }
    pthread_mutex_lock(&in->lock);
    self->active = false;
    pthread_cond_broadcast(&in->blockReady);
    pthread_mutex_unlock(&in->lock);  // the handle may be gone after this
}

// Under the lock: queues block jobs while the ring wants more blocks than
// the jobs active will take.
void keepTakingBlocks(CompressedInput *in) {
    uint64_t inRing = in->produced - in->consumed;
    uint64_t wanted = (uint64_t)aheadPerReader() + 1 > inRing ? aheadPerReader() + 1 - inRing : 0;
    uint64_t active = 0;
    for (int j = 0; j < in->blockJobCount; j++) active += in->blockJobs[j].active;
    for (int j = 0; j < in->blockJobCount && active < wanted && wantsBlockAhead(in); j++) {
        ReadAheadJob &job = in->blockJobs[j];
        if (job.active) continue;
        job.active = poolSubmit(&job.job);
        if (!job.active) break;  // no pool thread: the reader inflates
        active++;
    }
}

// The pool's job: one block, then the next while the ring has room, or, when
// other jobs wait, again at the back of the queue, so that handles take
// turns.
void runInflateJob(PoolJob *job) {
    CompressedInput *in = ((ReadAheadJob *)job)->in;
    inflateBlock(in);
    pthread_mutex_lock(&in->lock);
    // While no other job waits, the next block follows at once.
    while (wantsAhead(in) && !poolHasQueuedJobs()) {
        pthread_cond_broadcast(&in->blockReady);
        pthread_mutex_unlock(&in->lock);
        inflateBlock(in);
        pthread_mutex_lock(&in->lock);
    }
    in->jobActive = wantsAhead(in) && poolSubmit(&in->job.job);
    pthread_cond_broadcast(&in->blockReady);
    pthread_mutex_unlock(&in->lock);  // the handle may be gone after this
}

// A stream's thread: fills the ring whenever it has room.
void *streamThreadMain(void *argument) {
    CompressedInput *in = (CompressedInput *)argument;
    pthread_mutex_lock(&in->lock);
    for (;;) {
        while (!ringHasRoom(in) && !in->stopRequested && !in->decoderDone)
            pthread_cond_wait(&in->blockFree, &in->lock);
        if (in->stopRequested || in->decoderDone) break;
        pthread_mutex_unlock(&in->lock);
        inflateBlock(in);
        pthread_mutex_lock(&in->lock);
        pthread_cond_broadcast(&in->blockReady);
    }
    in->jobActive = false;
    pthread_cond_broadcast(&in->blockReady);
    pthread_mutex_unlock(&in->lock);
    return nullptr;
}

// Under the lock: queues the job if the ring wants another block (wakes a
// stream's thread).
void keepReadingAhead(CompressedInput *in) {
    if (in->byBlocks) keepTakingBlocks(in);
    else if (in->ownThread) pthread_cond_signal(&in->blockFree);
    else if (!in->jobActive && wantsAhead(in)) in->jobActive = poolSubmit(&in->job.job);
}

// Starts reading ahead from the decoder as it stands.
void startReadingAhead(CompressedInput *in) {
    in->job.job.run = runInflateJob;
    in->job.in = in;
    in->produced = in->consumed = 0;
    in->decoderDone = in->stopRequested = false;
    in->holding = false;
    in->heldStartOffset = in->heldEndOffset = decoderOffset(in->decoder);
    in->ownerPid = getpid();
    if (in->ownThread) {
        // Without a thread the reader inflates (the job is never active).
        // Active before the thread starts: it may end before this returns.
        in->jobActive = true;
        in->streamThreadStarted = startLibraryThread(&in->streamThread, "kestro-stream", streamThreadMain, in);
        if (!in->streamThreadStarted) in->jobActive = false;
        return;
    }
    pthread_mutex_lock(&in->lock);
    keepReadingAhead(in);
    pthread_mutex_unlock(&in->lock);
}

// Starts reading by blocks from the file's first member.
void startTakingBlocks(CompressedInput *in) {
    in->byBlocks = true;
    in->blockJobCount = poolSize();
    if (in->blockJobCount > maxBlockJobs) in->blockJobCount = maxBlockJobs;
    for (ReadAheadJob &job : in->blockJobs) {
        job.job.run = runBlockJob;
        job.in = in;
        job.active = false;
    }
    in->produced = in->consumed = 0;
    in->decoderDone = in->stopRequested = false;
    in->holding = false;
    in->heldStartOffset = in->heldEndOffset = in->planOffset = 0;
    in->lastWasEndBlock = false;
    in->ownerPid = getpid();
    pthread_mutex_lock(&in->lock);
    keepTakingBlocks(in);
    pthread_mutex_unlock(&in->lock);
}

// Takes the block jobs back or waits for them to end.
void stopTakingBlocks(CompressedInput *in) {
    pthread_mutex_lock(&in->lock);
    in->stopRequested = true;
    for (int j = 0; j < in->blockJobCount; j++) {
        ReadAheadJob &job = in->blockJobs[j];
        if (job.active && poolWithdraw(&job.job)) job.active = false;
    }
    for (int j = 0; j < in->blockJobCount; j++)
        while (in->blockJobs[j].active) pthread_cond_wait(&in->blockReady, &in->lock);
    pthread_mutex_unlock(&in->lock);
}

// Takes the job back or waits for it to end; afterwards the decoder and
// ring are the caller's alone.
void stopReadingAhead(CompressedInput *in) {
    if (in->byBlocks) return stopTakingBlocks(in);
    pthread_mutex_lock(&in->lock);
    in->stopRequested = true;
    if (in->ownThread) pthread_cond_signal(&in->blockFree);
    else if (in->jobActive && poolWithdraw(&in->job.job)) in->jobActive = false;
    bool running = in->jobActive;
    pthread_mutex_unlock(&in->lock);
    if (running && in->cancelFd >= 0) {
        uint64_t one = 1;
        (void)!write(in->cancelFd, &one, sizeof one);
    }
    if (running) {
        pthread_mutex_lock(&in->lock);
        while (in->jobActive) pthread_cond_wait(&in->blockReady, &in->lock);
        pthread_mutex_unlock(&in->lock);
    }
    if (in->streamThreadStarted) {
        pthread_join(in->streamThread, nullptr);
        in->streamThreadStarted = false;
    }
    if (running && in->cancelFd >= 0) {  // ready to wake the next thread
        uint64_t count;
        (void)!read(in->cancelFd, &count, sizeof count);
    }
}

void freeRing(CompressedInput *in) {
    for (char *&block : in->blocks) {
        giveBackBlock(block);
        block = nullptr;
    }
}

// Gives the budget back for blocks published and never taken by the reader.
void forgetBlocksAhead(CompressedInput *in) {
    uint64_t taken = in->holding ? in->consumed + 1 : in->consumed;
    if (in->produced > taken) blocksAhead.fetch_sub((int)(in->produced - taken), std::memory_order_relaxed);
    in->produced = in->consumed = 0;
    in->holding = false;
}

// Whether this is a child process of the one whose pool runs the jobs.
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

// What is left of the held block, up to n bytes, copied to `to`.
uint64_t copyFromHeldBlock(CompressedInput *in, char *to, uint64_t n) {
    const char *block = in->blocks[in->consumed % ringBlocks];
    uint64_t chunk = in->heldLength - in->heldOffset;
    if (chunk > n) chunk = n;
    memcpy(to, block + in->heldOffset, chunk);
    in->heldOffset += chunk;
    return chunk;
}

// Under the lock: the spent held block goes back, its room to the next.
void releaseHeldBlock(CompressedInput *in) {
    int spent = in->consumed % ringBlocks;
    giveBackBlock(in->blocks[spent]);
    in->blocks[spent] = nullptr;
    in->consumed++;
}

// Up to n bytes from the ring; fewer at the end, or when this turns out to
// be a child process after fork (the job's `threaded` is then unset).
uint64_t readFromRing(CompressedInput *in, char *to, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        if (in->holding && in->heldOffset < in->heldLength) {
            done += copyFromHeldBlock(in, to + done, n - done);
            continue;
        }
        // The held block is spent (or none is held yet): wait for the next,
        // or inflate it here when no pool thread is at it.
        if (forked(in)) break;
        pthread_mutex_lock(&in->lock);
        uint64_t next = in->holding ? in->consumed + 1 : in->consumed;
        while (in->produced <= next && !in->decoderDone) {
            if (in->jobActive && poolWithdraw(&in->job.job)) in->jobActive = false;
            if (in->jobActive) {
                pthread_cond_wait(&in->blockReady, &in->lock);
                continue;
            }
            pthread_mutex_unlock(&in->lock);
            inflateBlock(in);
            pthread_mutex_lock(&in->lock);
        }
        if (in->produced > next) {
            if (in->holding) releaseHeldBlock(in);
            blocksAhead.fetch_sub(1, std::memory_order_relaxed);
            int index = in->consumed % ringBlocks;
            in->holding = true;
            in->heldOffset = 0;
            in->heldLength = in->lengths[index];
            in->heldStartOffset = in->heldEndOffset;
            in->heldEndOffset = in->endOffsets[index];
            keepReadingAhead(in);
            pthread_mutex_unlock(&in->lock);
            continue;
        }
        // The decoder has stopped after the last block: what stopped it is
        // its own to tell, and no job will touch it again.
        pthread_mutex_unlock(&in->lock);
        in->atEnd = true;
        in->endFailure = in->decoder.failure;
        in->endMissesBgzfBlock = in->endFailure.kind == 0 && decoderMissesBgzfEnd(in->decoder);
        break;
    }
    in->handedOut += done;
    return done;
}

// Up to n bytes from the blocks, in file order; fewer at the end, when
// the streaming decoder takes over (which the next call reads from), or in
// a child process after fork.
uint64_t readFromBlocks(CompressedInput *in, char *to, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        if (in->holding && in->heldOffset < in->heldLength) {
            done += copyFromHeldBlock(in, to + done, n - done);
            continue;
        }
        if (forked(in)) break;
        pthread_mutex_lock(&in->lock);
        if (in->holding) {  // spent: its room goes to the next block
            releaseHeldBlock(in);
            in->holding = false;
            in->heldStartOffset = in->heldEndOffset;
        }
        int index = in->consumed % ringBlocks;
        if (in->produced == in->consumed && !in->decoderDone) {
            // No job has taken the next member: this thread inflates it.
            pthread_mutex_unlock(&in->lock);
            int64_t number = takeNextBlock(in, true);
            if (number >= 0) inflateTakenBlock(in, (uint64_t)number);
            continue;
        }
        if (in->produced == in->consumed) {  // the file ended after a whole member
            pthread_mutex_unlock(&in->lock);
            in->atEnd = true;
            in->endFailure = Failure();
            in->endMissesBgzfBlock = !in->lastWasEndBlock;
            break;
        }
        while (in->states[index] == BlockState::Inflating) pthread_cond_wait(&in->blockReady, &in->lock);
        if (in->states[index] == BlockState::Streamed) {
            uint64_t from = in->startOffsets[index];
            pthread_mutex_unlock(&in->lock);
            stopTakingBlocks(in);
            forgetBlocksAhead(in);
            freeRing(in);
            in->byBlocks = false;
            decoderStartAtMember(in->decoder, from);
            startReadingAhead(in);
            break;
        }
        blocksAhead.fetch_sub(1, std::memory_order_relaxed);
        in->holding = true;
        in->heldOffset = 0;
        in->heldLength = in->lengths[index];
        in->heldStartOffset = in->startOffsets[index];
        in->heldEndOffset = in->endOffsets[index];
        in->lastWasEndBlock = in->endBlocks[index];
        keepTakingBlocks(in);
        pthread_mutex_unlock(&in->lock);
    }
    in->handedOut += done;
    return done;
}

// In a child process after fork: the parent's job and ring are left
// alone, and the decoder starts again in this thread.
void takeOverAfterFork(CompressedInput *in) {
    if (!in->decoder.source.seekable)
        raiseError(kestroErrorMisuse, 0, in->name.c_str(),
                   "Cannot read %s in this process: the stream was being read by the process that forked it.\n",
                   in->name.c_str());
    in->threaded = false;
    in->byBlocks = in->bgzfFile = false;
    forgetBlocksAhead(in);
    freeRing(in);
    if (in->countedInPool) poolReaders.fetch_sub(1, std::memory_order_relaxed);
    in->countedInPool = false;
    in->atEnd = false;
    // A pool thread may have been inside the decoder when the process
    // forked: a new one starts from the file's first byte.
    ByteSource source = in->decoder.source;
    source.offset = 0;
    // The codec's own state is left as it is: it may have been in use by a
    // pool thread at the fork, and liblzma's may own threads, which exist only in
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
    if (!copyName(in->name, name)) {
        delete in;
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
            // Read by blocks when more than one thread may inflate them.
            in->bgzfFile = threaded && prefixLength == 0 && !source.readFunction && poolSize() >= 2;
        }
    }
    if (!threaded) return in;
    if (!source.seekable && source.readFunction == nullptr) {
        in->cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        in->decoder.source.cancelFd = in->cancelFd;
    }
    // Without a descriptor to wake a thread that waits on the stream, the
    // reader inflates.
    in->threaded = source.seekable || in->cancelFd >= 0;
    in->ownThread = !source.seekable;
    if (in->threaded && !in->ownThread) {
        in->countedInPool = true;
        poolReaders.fetch_add(1, std::memory_order_relaxed);
    }
    if (in->bgzfFile) startTakingBlocks(in);
    else if (in->threaded) startReadingAhead(in);
    return in;
}

uint64_t compressedInputRead(CompressedInput *in, char *to, uint64_t n) {
    uint64_t done = 0;
    while (done < n && !in->atEnd) {
        if (forked(in)) takeOverAfterFork(in);
        if (!in->threaded) done += readInline(in, to + done, n - done);
        else if (in->byBlocks) done += readFromBlocks(in, to + done, n - done);
        else done += readFromRing(in, to + done, n - done);
    }
    // Every byte before a failure goes out first; the next call raises it.
    if (in->atEnd && done == 0 && in->endFailure.kind != 0) raiseFailure(in, in->endFailure);
    return done;
}

bool compressedInputEnded(const CompressedInput *in) { return in->atEnd && in->endFailure.kind == 0; }

bool compressedInputMissesBgzfEnd(const CompressedInput *in) { return in->endMissesBgzfBlock; }

void compressedInputRewind(CompressedInput *in) {
    if (forked(in)) takeOverAfterFork(in);
    // (Once the streaming decoder has taken over from the blocks, its
    // first block is not the file's.)
    bool aheadOfFirstBlock = in->consumed > 0 || !in->threaded || (in->bgzfFile && !in->byBlocks);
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
    if (in->threaded) {
        stopReadingAhead(in);
        forgetBlocksAhead(in);
        freeRing(in);
    }
    decoderRestart(in->decoder);
    if (in->bgzfFile) startTakingBlocks(in);
    else if (in->threaded) startReadingAhead(in);
}

uint64_t compressedInputCompressedOffset(const CompressedInput *in) {
    if (!in->threaded) return decoderOffset(in->decoder);
    if (!in->holding) return in->heldStartOffset;
    if (in->heldLength == 0) return in->heldEndOffset;  // an empty block (BGZF's end-of-file block)
    // Within the held block, in proportion to what was handed out of it.
    uint64_t span = in->heldEndOffset - in->heldStartOffset;
    return in->heldStartOffset + (uint64_t)((double)span * in->heldOffset / in->heldLength);
}

void compressedInputClose(CompressedInput *in) {
    if (!in) return;
    if (in->threaded && !forked(in)) {
        stopReadingAhead(in);
        forgetBlocksAhead(in);
        pthread_mutex_destroy(&in->lock);
        pthread_cond_destroy(&in->blockReady);
        pthread_cond_destroy(&in->blockFree);
        pthread_mutex_destroy(&in->planLock);
    }
    // In a child process the lock and condition are left as they are: the
    // job they served never ran here, and destroying a condition that a
    // pool thread waited on would wait for it.
    freeRing(in);
    if (in->countedInPool) poolReaders.fetch_sub(1, std::memory_order_relaxed);
    decoderFree(in->decoder);
    if (in->cancelFd >= 0) close(in->cancelFd);
    delete in;
}

}  // namespace kestro_internal
