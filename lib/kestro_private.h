// kestro's internal declarations: the operations the readers and writers
// share, the failure path, and the gzip engines beside the core. Not
// installed; the library's own tests reach these through the static library.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "bgzf.h"
#include "kestro.h"

namespace kestro_internal {

// Starts one of the library's worker threads, named `name` and taking no
// signals (threads.cpp); false when no thread can be had. A handle that
// hands work to the pool records its process, so that a child of fork()
// holding a copy of the handle knows the work in flight is not its own.
bool startLibraryThread(pthread_t *thread, const char *name, void *(*main)(void *), void *arg);

// The process's worker pool (threads.cpp). A job is a handle's piece of work
// (one block to compress or inflate), run once on a pool thread by
// run(job); the handle owns it and learns of its end by its own means.
struct PoolJob {
    void (*run)(PoolJob *job) = nullptr;
    // The pool's, under its lock.
    PoolJob *previous = nullptr, *next = nullptr;
    bool queued = false;
};
// Queues the job; false when the pool has no thread to run it (size 0, or
// none can be had): the caller runs it itself.
bool poolSubmit(PoolJob *job);
// Takes the job out of the queue if no thread has taken it yet (true: the
// caller now runs it, or drops it); false when it is running or has run.
bool poolWithdraw(PoolJob *job);
// Whether jobs wait in the queue now (a hint, read without the lock): a
// job may go on with its handle's next piece of work when none do.
bool poolHasQueuedJobs();
// The pool's size: threads it may run at once (0: none, every handle works
// on its caller's thread).
int poolSize();
// Sets the size (-1: the default); false for a value out of range.
bool poolSetSize(int size);

// The read buffer of a file or stream handle and standard input's growth
// step: 16 KiB each. Tests and fuzzers set them as small as one byte before
// opening handles, so that every fill boundary falls inside headers, lines,
// CR LF pairs and markers; handles opened afterwards use the new sizes.
extern uint64_t readBufferSize;
extern uint64_t stdinGrowth;
void setReadBufferSizes(uint64_t readBuffer, uint64_t stdinStep);

// Records and strings.
kestroString *newString(uint64_t capacity);
kestroRecord *newRecord(kestroFileType type);
void clearRecord(kestroRecord *record, kestroFileType type);
void appendChar(kestroString *s, char c);
void appendBytes(kestroString *s, const char *bytes, uint64_t count);
// A record as views of its strings (a missing string as {NULL, 0}), valid
// while the record is unchanged.
kestroRecordView viewOfRecord(const kestroRecord *record);

// The handle's buffer.
uint64_t fillBuffer(kestroFile *sf);
void forwardBufferOne(kestroFile *sf);
void backwardBufferOne(kestroFile *sf);
void ensureReadable(kestroFile *sf);
void ensureWriteable(kestroFile *sf);
void appendToBuffer(kestroFile *sf, const char *bytes, uint64_t count);
void freshDataToFile(kestroFile *sf);

// Reports a failure through the calling thread's error handler: by default
// the formatted message on standard error and exit status 1. Never returns;
// a handler may unwind out of it (a C++ exception), so callers free what
// they hold, or leave it reachable from a handle, before calling.
[[noreturn]] void raiseError(kestroErrorKind kind, int code, const char *filename, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// A field's bytes for a message: printable ASCII as it is, other bytes as
// \xNN, at most 200 bytes of it.
std::string printableBytes(const char *bytes, uint64_t n);
// Copies a handle's name for its messages: false (errno ENOMEM) when memory
// runs out, the opener then failing as for any allocation.
bool copyName(std::string &to, const char *name);
// The name of a handle's file or stream in messages.
const char *handleName(const kestroFile *sf);
// An interleaved pair's first record, held by the handle beside its last
// record (freed by kestroClose and kestroReset) while the second is read.
void holdMate(kestroFile *sf, kestroRecord *record);

// Reports something the reader goes on after, through the calling thread's
// warning handler: by default "Warning: MESSAGE" on standard error.
void warn(kestroErrorKind kind, const char *filename, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The strict writing rule (write_rules.cpp): raises a kestroErrorRecord
// failure naming `output`, the record's `number` (from 1) and its name when
// `record`, written as FASTQ (`fastq`) or as FASTA in lines of `lineWidth`
// bytes (0: one line), with its comment when `withComment`, would read back
// as another record. Returns when it would not.
void checkRecordWritable(const kestroRecord *record, bool fastq, uint64_t lineWidth, bool withComment,
                         const char *output, uint64_t number);

// Where input bytes come from: a regular file read with pread at `offset`
// (so that a fork or a shared descriptor cannot move it), a stream read
// once with read(), or a caller's read function.
struct ByteSource {
    int fd = -1;
    bool seekable = false;  // fd is a regular file: pread at offset, rewindable
    kestroReadFunction readFunction = nullptr;
    void *context = nullptr;
    uint64_t offset = 0;  // bytes taken so far
    // A stream read by a pool thread waits in poll() on its descriptor and
    // on this one, and gives up (errno ECANCELED) once this is readable, so
    // that closing the handle never waits for a writer that stays silent.
    int cancelFd = -1;

    // Up to n bytes (fewer at the end, or whatever a stream has ready);
    // 0 at the end; -1 with errno set on an error. EINTR is retried, and a
    // descriptor that would block (O_NONBLOCK) is waited for.
    int64_t read(void *to, uint64_t n);
    // Up to n bytes, fewer only at the end of the data.
    int64_t readFull(void *to, uint64_t n);
};

// pread of n bytes at `offset`, fewer only at the end of the file (EINTR
// retried); -1 with errno on an error.
int64_t preadFull(int fd, void *to, uint64_t n, uint64_t offset);

// A file's range source (kestroRangeSource.readAt): preadFull of the
// descriptor the context points to.
int64_t readFileAt(void *context, void *to, uint64_t n, uint64_t offset);
// Up to n bytes of the source at `offset`, fewer only at its end or before
// a failure (which the next call meets); -1 with errno. A source that
// claims more than it was asked for has failed.
int64_t readRange(const kestroRangeSource &source, void *to, uint64_t n, uint64_t offset);

// ---------------------------------------------------------------------------
// Compression formats, told apart by their first bytes (codecs.cpp).
enum class Codec { None, Gzip, Zstd, Xz, Bzip2 };
// The bytes codecOf looks at: bzip2's magic is only four bytes, three of
// them letters, so its first block's own magic is looked at as well.
const size_t codecMagicLength = 10;
// The codec whose magic begins `bytes` (n of them); None for anything else.
Codec codecOf(const unsigned char *bytes, size_t n);
// "gzip", "zstd", "xz", "bzip2".
const char *codecName(Codec codec);
// Whether this build reads the codec (gzip always; the others as built).
bool codecBuiltIn(Codec codec);
// Refuses data named `name` in a codec this build does not read (a
// kestroErrorInput failure naming the format); returns for any other.
void refuseUnbuiltCodec(Codec codec, const char *name);
// The tool a user would decompress the codec's data with, for messages.
const char *codecTool(Codec codec);

// ---------------------------------------------------------------------------
// Split handles (splits.cpp): a stream handle over one split's text, with
// the state that stops kestroRead at the split's end. kestro.cpp holds the
// state in the handle, calls readSplitRecord from kestroRead, and frees it
// with the handle.
struct SplitReading;
void attachSplitReading(kestroFile *sf, SplitReading *split);
SplitReading *splitReadingOf(const kestroFile *sf);
kestroRecord *readSplitRecord(kestroFile *sf, SplitReading *split, kestroRecord *record);
// The same as views (kestroReadView calls it for a split handle); and the
// view reading of any handle that leaves splits alone (kestro.cpp).
bool readSplitView(kestroFile *sf, SplitReading *split, kestroRecordView *view);
bool readUnsplitView(kestroFile *sf, kestroRecordView *view);
void freeSplitReading(SplitReading *split);
// A record of a split after the first breaks the strict rules. Reads the
// file whole, strictly: its failure (with the file's record and line
// numbers, and perhaps at an earlier record) is raised from there. A file
// that reads whole without one means the split did not begin at a record
// (the boundary rule fooled): a kestroErrorSplit failure. Returns only for
// a handle that is not such a split.
void explainSplitFailure(const kestroFile *sf);
// Whether a handle reads by the strict rules.
bool readsStrictly(const kestroFile *sf);

// ---------------------------------------------------------------------------
// gzip input (compressed_input.cpp): every member of a gzip file in turn, header
// and trailer checked, inflated with ISA-L (zlib in a build without it),
// on the process's pool, which fills a small ring of blocks ahead of the reader.
//
// After a member, the data must end, hold only zero bytes up to its end, or
// go on with a complete further member; anything else is damage. Damage,
// truncation and read errors are raised (raiseError, kind Data or Read,
// "Failed to read NAME: REASON") on the reading thread, once every byte
// inflated before them has been handed out. A first member that is a BGZF
// block, in data that does not end with the BGZF end-of-file block, is
// told by compressedInputMissesBgzfEnd; the handle warns or fails by its rules.
struct CompressedInput;

// The pool inflates this many bytes at a time into each block of a ring.
const size_t inputRingBlockSize = 64 * 1024;

// A reader of `source`, whose first `prefixLength` bytes were already taken
// from it and are given at `prefix` (a stream's magic bytes); `name` (copied)
// names it in messages. Inflates ahead on the pool when `threaded` (and it
// has a thread), and in the caller's thread otherwise (and in a child
// process after fork). Null with errno set when it cannot be made.
CompressedInput *compressedInputOpen(const ByteSource &source, const char *prefix, size_t prefixLength, const char *name,
                         bool threaded);
// Fills `to` with up to n inflated bytes: fewer only at the end of the data,
// or just before a failure, which the next call raises.
uint64_t compressedInputRead(CompressedInput *in, char *to, uint64_t n);
// Whether the data has ended well (a short read was its end).
bool compressedInputEnded(const CompressedInput *in);
// Whether the data is BGZF without its end-of-file block (a file cut at a
// block boundary): known at open for a file, at the end for a stream.
bool compressedInputMissesBgzfEnd(const CompressedInput *in);
// Starts again from the first byte (seekable sources only).
void compressedInputRewind(CompressedInput *in);
// Bytes taken from the source so far, as far as the reader has come.
uint64_t compressedInputCompressedOffset(const CompressedInput *in);
// Stops reading ahead and frees everything; null does nothing.
void compressedInputClose(CompressedInput *in);

// ---------------------------------------------------------------------------
// Compressed output in blocks (block_output.cpp): BGZF, text cut into
// blocks of at most 64 KiB (at record boundaries where a record fits), each
// compressed into one gzip member with the BC extra field, the BGZF
// end-of-file block at close; or zstd, frames of at most 4 MiB of text cut
// likewise, each after a skippable frame holding its size. Compressed on
// the process's pool and written in order; the bytes written do not depend on
// the number of threads.
//
// A failed write, on any thread, is raised (kind Write, "Failed to write
// NAME: REASON") on the caller's thread at its next call.
struct BlockOutput;

// Writes BGZF to `fd`, closed at the end when `ownsFd`; `name` (copied)
// names it in messages. Null with errno set when it cannot be made.
BlockOutput *blockOutputOpen(int fd, bool ownsFd, const char *name);
// As blockOutputOpen, writing through the caller's write function, on the
// writing thread.
BlockOutput *blockOutputOpenSink(kestroWriteFunction sink, void *context, const char *name);
// The format, Codec::Gzip (BGZF) or Codec::Zstd, with its default level;
// only before the first write. False with errno EINVAL otherwise (ENOMEM
// when its compressor cannot be had).
bool blockOutputSetFormat(BlockOutput *out, Codec format);
// Level (BGZF 0-12, zstd 1-22; -1 the default) and threads (0 = the
// caller's thread, -1 the default: the pool's size; N: at most N of the
// pool's threads at once; at most 256);
// only before the first write. False with errno EINVAL otherwise (ENOMEM
// when the level's compressor cannot be had).
bool blockOutputConfigure(BlockOutput *out, int level, int threads);
// The first record is about to be written, FASTQ or FASTA: unless the
// caller set a level, it picks the default level for its format.
void blockOutputFirstRecord(BlockOutput *out, bool fastq);
// Bytes of the current record.
void blockOutputWrite(BlockOutput *out, const char *bytes, uint64_t n);
// A record ends here: a block may end here.
void blockOutputEndRecord(BlockOutput *out);
// Compresses and writes everything pending, waits for the pool, writes
// the end-of-file block and closes the descriptor if owned; frees
// everything, then raises a failure if there was one.
void blockOutputClose(BlockOutput *out);

}  // namespace kestro_internal
