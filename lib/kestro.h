/* kestro: streaming FASTA/FASTQ reading and writing, plain or gzip.
 *
 * A handle (kestroFile) reads one file, gzip or plain, or standard input,
 * one record at a time into a single reused kestroRecord; or it writes
 * records to a file, gzip or plain, or to standard output.
 *
 *     kestroOpenOptions opts = {"reads.fq.gz", false, seqOpenModeRead};
 *     kestroFile *in = kestroOpen(&opts);
 *     kestroRecord *rec = NULL;
 *     while ((rec = kestroRead(in, rec)) != NULL)
 *         use(rec->name->data, rec->sequence->length);
 *     kestroClose(in);
 *
 * Misuse (a missing input, gzip data on standard input, the wrong reader for
 * the file, reading a write handle, writing a read handle, a null handle,
 * options or record where the call needs one) and I/O failures print one
 * line on standard error and end the process with status 1.
 *
 * The field orders and widths of the structures below are part of the
 * binary interface: native callers read them directly.
 */
#ifndef KESTRO_H
#define KESTRO_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#define KESTRO_API __declspec(dllexport)
#else
#define KESTRO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Direction of a handle. */
typedef enum seqOpenMode {
    seqOpenModeRead = 0,
    seqOpenModeWrite = 1
} seqOpenMode;

/* What a handle holds (or receives) and what a record was read as. */
typedef enum kestroFileType {
    kestroTypeFasta = 0,
    kestroTypeFastq = 1,
    kestroTypeUnknown = 2 /* not decided yet, or no '>' / '@' in the input */
} kestroFileType;

/* A growable byte string. data[length] is 0 in every record handed out;
 * length < capacity always holds, so that zero byte fits. The bytes are the
 * input's own: no encoding is assumed and NUL may occur inside. */
typedef struct kestroString {
    uint64_t length;
    uint64_t capacity;
    char *data;
} kestroString;

/* One record. quality is NULL in a record made by the FASTA reader. */
typedef struct kestroRecord {
    kestroFileType type;
    kestroString *name;
    kestroString *comment;
    kestroString *sequence;
    kestroString *quality;
} kestroRecord;

/* What to open. The handle keeps a pointer to this record (not a copy) and
 * reads `mode` and `isGzipped` through it at every call, so it must outlive
 * the handle and stay unchanged while the handle is open: use one options
 * record per handle. Reusing one record for a second open while the first
 * handle is open (the natural way to open a pair of files) makes kestroOpen
 * overwrite isGzipped under the first handle, which then reads its stream
 * as the wrong kind and crashes.
 * filename NULL means standard input (read) or standard output (write). On
 * reading a path, kestroOpen overwrites isGzipped with what the file's first
 * two bytes say. */
typedef struct kestroOpenOptions {
    const char *filename;
    bool isGzipped;
    seqOpenMode mode;
} kestroOpenOptions;

/* Writable defaults for the standard streams. */
KESTRO_API extern kestroOpenOptions __defaultStdinOptions;
KESTRO_API extern kestroOpenOptions __defaultStdoutOptions;

/* Read side: the bytes data[offset .. offset+left) are unread.
 * Write side: the bytes data[0 .. left) wait to be written; offset stays 0.
 * total is the size of standard input held in data (standard input only). */
typedef struct kestroBuffer {
    uint64_t offset;
    uint64_t left;
    uint64_t capacity;
    uint64_t total;
    char *data;
} kestroBuffer;

struct gzFile_s;

typedef struct kestroFile {
    kestroRecord *record;  /* last record a reader returned; owned here (a caller
                              that sets it to NULL takes the record over, to free
                              with kestroRecordFree) */
    kestroBuffer buffer;
    kestroFileType type;
    bool eof;              /* the stream has nothing more to give */
    int32_t state;         /* where the next read resumes; 0 = before a record */
    bool isStdin;
    bool isStdout;
    kestroOpenOptions *options;
    union {                /* plain when options->isGzipped is false */
        FILE *plain;
        struct gzFile_s *gz;
    } file;
} kestroFile;

/* Letter case applied to the sequence by the writers (in place). Any value
 * other than lower and upper leaves it as it is. */
typedef enum kestroLetterCase {
    kestroCaseLower = 0,
    kestroCaseUpper = 1,
    kestroCaseAsIs = 2
} kestroLetterCase;

typedef struct kestroWriteOptions {
    uint64_t lineWidth;        /* FASTA sequence bytes per line; 0 = one line */
    bool includeComment;       /* write " comment" after the name when non-empty */
    kestroLetterCase caseMode;
} kestroWriteOptions;

/* Opens a path or a standard stream. Returns NULL when the handle, its
 * buffer or the stream cannot be had (an output path that cannot be
 * created, for one); a missing input ends the process. */
KESTRO_API kestroFile *kestroOpen(kestroOpenOptions *options);
/* Decides FASTA or FASTQ by the first '>' or '@' of the input, then
 * rewinds. kestroOpen already does this. */
KESTRO_API kestroFileType kestroGuessType(kestroFile *sf);
/* Starts reading again from the first byte. On a file (not standard input)
 * the record the handle holds is freed: pass NULL to the next read. */
KESTRO_API void kestroReset(kestroFile *sf);
/* Flushes pending output, closes the stream, frees the buffer and the held
 * record. NULL does nothing. */
KESTRO_API void kestroClose(kestroFile *sf);

/* The readers fill `record` with the next record and return it; given NULL
 * they fill the record the handle holds (sf->record), or a new one when it
 * holds none. At the end of input they free `record` (given NULL, the one the
 * handle holds) and return NULL. Pass the returned record back to the next
 * call. Each of them on a write handle is a misuse. */
KESTRO_API kestroRecord *kestroReadFasta(kestroFile *sf, kestroRecord *record);
KESTRO_API kestroRecord *kestroReadFastq(kestroFile *sf, kestroRecord *record);
/* Either of the above by the handle's type; NULL (freeing nothing) when the
 * type of a read handle is unknown. */
KESTRO_API kestroRecord *kestroRead(kestroFile *sf, kestroRecord *record);

/* Append one record to a write handle; options NULL means no wrapping,
 * comments on, case as is. A missing comment or quality string is written
 * as empty. */
KESTRO_API void kestroWriteFasta(kestroFile *sf, kestroRecord *record,
                                 const kestroWriteOptions *options);
KESTRO_API void kestroWriteFastq(kestroFile *sf, kestroRecord *record,
                                 const kestroWriteOptions *options);

/* ------------------------------------------------------------------------
 * Beyond the core: failures a caller can handle, streams that cannot be
 * rewound, compression settings and progress.
 */

/* What went wrong. Every process-ending failure of the library has a kind. */
typedef enum kestroErrorKind {
    kestroErrorMisuse = 1,   /* a call the handle cannot serve: the wrong reader for
                                its type, reading a write handle, rewinding a stream */
    kestroErrorNotFound = 2, /* an input path that does not exist */
    kestroErrorInput = 3,    /* an input the call cannot read: a pipe or device given
                                by path, gzip data on the held standard input */
    kestroErrorRead = 4,     /* reading failed (code: errno) */
    kestroErrorData = 5,     /* gzip data damaged, truncated, or followed by other data */
    kestroErrorWrite = 6,    /* writing failed (code: errno) */
    kestroErrorMemory = 7,   /* no memory for a record field or a buffer */
    kestroErrorFormat = 8,   /* strict rules: input that breaks its format (the file, the
                                record number, its name and the line are in the message) */
    kestroErrorRecord = 9,   /* strict rules: a record a writer refuses, because it would
                                read back as another record */
    kestroErrorPairing = 10, /* two records that are not mates, or inputs of mates that
                                end at different records */
    kestroErrorSplit = 11    /* a split's end could not be confirmed: read the file whole */
} kestroErrorKind;

typedef struct kestroError {
    kestroErrorKind kind;
    int code;               /* the errno value behind it, or 0; for kestroErrorFormat the
                               format broken (a kestroFileType; unknown: neither) */
    const char *filename;   /* the file, "stdin" or "stdout"; NULL when none applies */
    const char *message;    /* the line the default handler prints, without its newline */
} kestroError;

/* Called on the thread whose library call failed. The handler must not
 * return: it throws a C++ exception or longjmps out of the
 * library call. If it returns, the default runs: the message on standard
 * error, then exit status 1. After a handler has left a call that way, the
 * handle involved can still be closed with kestroClose (which frees
 * everything; a handle whose failure was in closing is freed too), and
 * further reads on it return NULL. */
typedef void (*kestroErrorHandler)(const kestroError *error, void *context);

/* Sets the handler for library calls made on the calling thread; NULL
 * restores the default. Other threads keep their own (by default, the
 * process-ending behaviour above), so a wrapper can scope a handler to its
 * own calls. */
KESTRO_API void kestroSetErrorHandler(kestroErrorHandler handler, void *context);
/* The calling thread's handler (NULL for the default) and its context. */
KESTRO_API kestroErrorHandler kestroGetErrorHandler(void **context);

/* Warnings: something the reader goes on after (a BGZF file without its
 * end-of-file block, read under the default rules). The handler receives
 * the kind, the file and the message, and may return; NULL restores the
 * default, "Warning: MESSAGE" on standard error. Per thread, as the error
 * handler. */
typedef void (*kestroWarningHandler)(const kestroError *warning, void *context);
KESTRO_API void kestroSetWarningHandler(kestroWarningHandler handler, void *context);
KESTRO_API kestroWarningHandler kestroGetWarningHandler(void **context);

/* A caller's source of bytes: fills up to `size` bytes at `buffer` and
 * returns how many, 0 at the end of the data, or -1 with errno set. */
typedef int64_t (*kestroReadFunction)(void *context, void *buffer, uint64_t size);

/* Read handles over streams that cannot be rewound: a readable file
 * descriptor (standard input, a pipe, a socket, or a file read once from
 * where it stands), or a caller's read function. The data may be plain or
 * gzip (told by its first two bytes). The blank text at the start is read
 * and dropped as it streams, however long: a '>' or '@' as the first byte
 * that is not white space types the stream at once. Any other first byte
 * leaves the type to the first read or kestroGuessType, which look for the
 * first '>' or '@' anywhere, as a file is typed (under the strict rules that
 * first read fails instead). With no record at all the type stays
 * kestroTypeUnknown and reads give NULL. Memory stays flat, however long
 * the stream. `name` (copied; NULL gives "stdin" for descriptor 0,
 * else "stream") names the stream in messages. The descriptor is not
 * closed by kestroClose. kestroReset on such a handle ends the process (a
 * misuse). Returns NULL with errno set when no handle can be made (EBADF:
 * `fd` is not an open descriptor). */
KESTRO_API kestroFile *kestroOpenFd(int fd, const char *name);
KESTRO_API kestroFile *kestroOpenReader(kestroReadFunction read, void *context, const char *name);

/* A caller's sink of bytes: writes all `size` bytes at `buffer` and returns
 * 0, or -1 with errno set. */
typedef int (*kestroWriteFunction)(void *context, const void *buffer, uint64_t size);

/* A plain-text write handle on a caller's write function, called on the
 * writing thread with the handle's buffered bytes (128 KiB at a time, and
 * what is left at kestroClose). A failure of the function is a write
 * failure of the handle, named `name` (copied; NULL gives "stream").
 * Returns NULL with errno set when no handle can be made. */
KESTRO_API kestroFile *kestroOpenWriter(kestroWriteFunction write, void *context, const char *name);

/* A write handle on a file descriptor (standard output: 1), plain or gzip;
 * the descriptor is not closed by kestroClose. NULL name gives "stdout"
 * for descriptor 1, else "stream". Returns NULL with errno set on failure. */
KESTRO_API kestroFile *kestroOpenWriteFd(int fd, bool gzip, const char *name);

/* gzip output is BGZF: gzip members of at most 64 KiB of text, ending at
 * record boundaries where the record fits, with the BGZF end-of-file block
 * at close; every gzip reader reads it whole, and BGZF readers can seek in
 * it. Sets a gzip write handle's compression level (0 stored, 1 fastest to
 * 12 smallest, as libdeflate numbers them; level 1 is ISA-L's level 1 in
 * builds with ISA-L; -1 the default: the fastest level whose output stays
 * within 2% of gzip -6's size, 6 for FASTQ and 7 for FASTA, chosen by the
 * first record written) and threads (0 compresses in the caller's thread;
 * -1 the default: as many as the worker pool has, below; N: at most N of
 * the pool's threads at once; at most 256) before its first write. Blocks
 * are compressed on the pool while the caller writes, a few blocks per
 * thread held at a time, and written in order by the caller's thread;
 * kestroClose waits for them all. The output bytes do not depend on the
 * threads. Returns 0, or -1 with errno
 * EINVAL (not a gzip or zstd write handle, already written to, a value out of
 * range) or ENOMEM. */
KESTRO_API int kestroSetCompression(kestroFile *sf, int level, int threads);

/* The process's worker pool: the threads that compress every handle's
 * BGZF and zstd blocks and inflate every handle's compressed input ahead of
 * its reader, shared by all handles, so that threads grow with the cores
 * and not with the number of open handles. Its size is the number of
 * threads it may run at once: by default the cores this process may use
 * (its CPU affinity mask, fewer when its cgroup's CPU quota allows fewer),
 * or the environment variable KESTRO_THREADS (0 to 256) when it is set at
 * the pool's first use. Threads start as work comes and end after two idle
 * seconds. Size 0: every handle works on its caller's thread. A handle
 * uses at most the threads its kestroSetCompression asked for, a few
 * blocks per thread in flight, and waits for its oldest block (or
 * compresses it itself if no thread has begun it) beyond that; a reader of
 * a compressed file keeps the 64 KiB block of text it reads and up to 7
 * inflated ahead, and the process at most 64 MiB ahead over all its
 * readers, shared out among them. Output bytes, errors and their order do not depend on the size.
 * In a child process after fork() the pool starts empty. */

/* Sets the pool's size (0 to 256; -1: the default above). Threads beyond a
 * lowered size end once their current block is done. Returns 0, or -1 with
 * errno EINVAL for a size out of range. */
KESTRO_API int kestroSetWorkerThreads(int threads);
/* The pool's size. */
KESTRO_API int kestroWorkerThreads(void);

/* Compression formats. Input is told by its first bytes, whatever its name:
 * gzip (0x1f 0x8b; `isGzipped` says so, as it always has), zstd (frames and
 * skippable frames, concatenated), xz (streams and their padding,
 * concatenated) and bzip2 (streams, concatenated), each read on the
 * handle's worker thread as gzip is; whatever follows the last frame or
 * stream must be another of the same kind, and damage, truncation or
 * trailing data fails as for gzip ("Failed to read NAME: REASON"), after
 * every record before it. A build may leave zstd, xz or bzip2 out: such a
 * file is refused with kestroErrorInput, "Cannot read NAME: it is FORMAT
 * data, and this build of kestro reads no FORMAT". Output is written plain,
 * gzip (BGZF) or zstd. */
typedef enum kestroCodec {
    kestroCodecNone = 0,
    kestroCodecGzip = 1,
    kestroCodecZstd = 2,
    kestroCodecXz = 3,    /* input only */
    kestroCodecBzip2 = 4  /* input only */
} kestroCodec;

/* The compression of a read handle's input (kestroCodecNone for plain text,
 * standard input read whole, and split handles); kestroCodecNone for a NULL
 * or write handle. */
KESTRO_API kestroCodec kestroInputCodec(const kestroFile *sf);

/* Sets a write handle's output format, before its first write: plain,
 * gzip (BGZF, as kestroSetCompression describes) or zstd, with the level
 * (gzip 0-12; zstd 1-22, as zstd numbers them; -1 the default: gzip's by
 * the first record, zstd's 3) and worker threads (as kestroSetCompression).
 * zstd output is frames of at most 4 MiB of text, cut at record boundaries
 * where the record fits, each with its checksum and text length and
 * preceded by a skippable frame holding its compressed size (the layout
 * pzstd writes): every zstd reader reads it, and kestroPlanSplits splits it
 * at frame starts. Each frame is compressed on its own, so the bytes do not
 * depend on the threads. Works on handles from kestroOpen with a path and
 * kestroOpenWriteFd; a handle on standard output from kestroOpen or on a
 * write function stays plain. Returns 0, or -1 with errno EINVAL (another
 * handle, already written to, a value out of range, kestroCodecNone with a
 * level or threads or on a compressed handle), ENOTSUP (a format this
 * build does not write) or ENOMEM. kestroSetCompression then sets the level
 * and threads of a zstd handle as of a gzip one. */
KESTRO_API int kestroSetOutputCodec(kestroFile *sf, kestroCodec codec, int level, int threads);

/* A write handle on a caller's write function (as kestroOpenWriter) whose
 * output is compressed: BGZF for kestroCodecGzip, zstd frames for
 * kestroCodecZstd, the same bytes as a file given that codec. The blocks
 * are compressed on the worker pool and handed to `write` in order, on the
 * writing thread, the last at kestroClose; kestroSetCompression sets the
 * level and threads before the first write. A failure of the function is a
 * write failure of the handle, named `name` (copied; NULL gives "stream").
 * Returns NULL with errno set: EINVAL for another codec or no function,
 * ENOTSUP for a codec this build does not write. */
KESTRO_API kestroFile *kestroOpenCompressedWriter(kestroWriteFunction write, void *context, const char *name,
                                                  kestroCodec codec);

/* The rules a handle reads or writes by. kestroRulesDefault is the
 * behaviour described above, and every handle's until changed. Under
 * kestroRulesStrict (the default of the C++ face, the Python package and the
 * command):
 *  - reading: the format is the first byte of the first line that is not
 *    blank ('>' FASTA, '@' FASTQ; anything else is a kestroErrorFormat
 *    failure naming the file and the line); an empty or blank input holds no
 *    record; a FASTQ record has its '+' line, a quality exactly as long as
 *    its sequence, and is not cut after its header or inside its quality;
 *    FASTA headers keep TAB, and the name ends at the first space or TAB;
 *    a BGZF file without its end-of-file block fails after its last record.
 *  - writing: a record that would read back as another record (a line break,
 *    LF or CR, in its name, its sequence, its FASTQ quality or the comment
 *    written; a space or TAB in a name; a FASTQ sequence beginning with '+';
 *    a written FASTA sequence line, at byte 1 and every lineWidth bytes on,
 *    beginning with '>'; a FASTQ quality not as long as its sequence) is
 *    refused with a kestroErrorRecord failure, before any of it is written
 *    and before the writer changes its letter case: "Cannot write record N
 *    (NAME) to FILE: its FIELD holds ... at byte B[, what it would read
 *    as]", N its number among the handle's records and B the byte of the
 *    field where the fault is, both from 1. Under the default rules every
 *    record is written as given.
 * A read handle takes its rules before its first record; a write handle at
 * any time. Returns 0, or -1 with errno EINVAL (a null handle, an unknown
 * value, a read handle that has read a record). */
typedef enum kestroRules {
    kestroRulesDefault = 0,
    kestroRulesStrict = 1
} kestroRules;
KESTRO_API int kestroSetRules(kestroFile *sf, kestroRules rules);

/* The strict writing rule alone, for a caller that formats records itself:
 * raises the kestroErrorRecord failure a strict writer would, naming
 * `output` and the record's `number` (from 1), for `record` written as
 * `format` with `options` (NULL: the writers' defaults); returns when the
 * record reads back as written. */
KESTRO_API void kestroCheckWritable(const kestroRecord *record, kestroFileType format,
                                    const kestroWriteOptions *options, const char *output, uint64_t number);

/* Splits: one regular file read in independent parts, on threads or
 * machines of their own. Each split owns exactly the records whose first
 * byte (the '>' or '@') lies in [start, end) of the file's text. Plain files
 * are split at byte offsets; BGZF files (gzip members with the BC extra
 * field) at block starts, found from the blocks' own headers, positions then
 * being offsets in the inflated text; zstd files whose frames each follow a
 * skippable frame holding their size (kestro's, pzstd's) likewise at frame
 * starts, from those sizes and the frames' headers; other gzip, zstd, xz and
 * bzip2 files are one split.
 *
 * A split other than a file's first begins at its first record found by one
 * rule, applied from `start` (the byte before it tells whether it starts a
 * line): FASTA, the first '>' that starts a line and is not the text's last
 * byte; FASTQ, the first line starting with '@' followed by a line, a line
 * starting with '+', and a line exactly as long as the second (a CR before
 * a LF not counted; the end of the text may stand for an empty last line).
 * A split's reader stops at the first record starting at or after `end`,
 * whose start must be exactly where the rule applied from `end` puts the
 * next split's first record (or the end of the text, when neither finds
 * one). Multi-line FASTQ can fool the rule: then the split's last read is a
 * kestroErrorSplit failure ("... read this file whole"), or, with
 * kestroSplitReadOnWhenUnsure, the split reads on to the end of the file,
 * giving the records of a sequential read from its start (the splits after
 * it are then not to be read). Either way no record is dropped or read
 * twice: the records of all splits, in order, are those of kestroRead on
 * the whole file. */
typedef enum kestroSplitKind {
    kestroSplitPlain = 0,
    kestroSplitBgzf = 1,
    kestroSplitGzip = 2,    /* gzip that is not BGZF throughout: the whole file */
    kestroSplitZstd = 3,    /* zstd frames each preceded by a skippable frame
                               holding its size (as kestro and pzstd write
                               them): split at frame starts, as BGZF */
    kestroSplitWhole = 4    /* other zstd, and xz and bzip2: the whole file */
} kestroSplitKind;

/* One split: plain numbers, to be stored or sent anywhere the file can be
 * read. Reading starts at `sourceOffset` in the file (a block start for
 * BGZF), which holds text position `sourceText`, the byte before `start`.
 * The first split of a file (`first`) is read from the file's first byte,
 * as a sequential read is; its `start` is the file's first '>' or '@'. */
typedef struct kestroSplit {
    kestroSplitKind kind;
    kestroFileType type;    /* the file's: of its first '>' or '@'; unknown without one */
    uint64_t sourceOffset;
    uint64_t sourceText;
    uint64_t start;
    uint64_t end;
    bool first;
} kestroSplit;

/* Cuts a regular file into splits of about `targetBytes` of the file each
 * (compressed bytes for BGZF; 0 counts as 1), in order, at least one, and
 * sets *count. The array is malloc'd: free it with kestroFreeSplits (or
 * free). A missing path, a path that is not a regular file and a read error
 * are failures (kestroErrorNotFound, kestroErrorInput, kestroErrorRead);
 * NULL with errno ENOMEM when the array cannot be had. */
KESTRO_API kestroSplit *kestroPlanSplits(const char *path, uint64_t targetBytes, size_t *count);
KESTRO_API void kestroFreeSplits(kestroSplit *splits);

/* Flags of kestroOpenSplit. */
#define kestroSplitReadOnWhenUnsure 1

/* A read handle on one split of `path`, planned by kestroPlanSplits: kestroRead
 * (only it, not kestroReadFasta or kestroReadFastq) gives exactly the split's
 * records, then NULL; kestroClose closes it. Its type is the file's. The
 * failures of kestroPlanSplits apply, and damage in a BGZF block is a
 * kestroErrorData failure as in kestroOpen. NULL with errno set when no
 * handle can be made. */
KESTRO_API kestroFile *kestroOpenSplit(const char *path, const kestroSplit *split, int flags);
/* Whether a split handle read on to the end of the file because its end
 * could not be confirmed (kestroSplitReadOnWhenUnsure); false for any other
 * handle. Known once the split's records have been read to the NULL. */
KESTRO_API bool kestroSplitReadOn(const kestroFile *sf);
/* For a reader that finds a split's records breaking their format: a split
 * that starts where the rule was fooled reads records that are not the
 * file's. Plans `path` again with the `targetBytes` that gave `split` and
 * reads the nearest split before it that holds a record through its end
 * check: a kestroErrorSplit failure when `split` does not start at a record
 * of the file. Returns 0 when it does (or for a first split). */
KESTRO_API int kestroConfirmSplitStart(const char *path, const kestroSplit *split, uint64_t targetBytes);

/* An object read by ranges (in object storage, over HTTP): `size` bytes,
 * read by `readAt`, which fills up to `n` bytes at `to` from `offset` and
 * returns how many (it is asked again for the rest of a short read), 0 past
 * the object's end, or -1 with errno set.
 * It is called on the thread that plans or reads, and asked only for bytes
 * within `size`. */
typedef struct kestroRangeSource {
    int64_t (*readAt)(void *context, void *to, uint64_t n, uint64_t offset);
    void *context;
    uint64_t size;
} kestroRangeSource;

/* kestroPlanSplits and kestroOpenSplit on an object read by ranges instead
 * of a file: the same splits of the same bytes, by the same rules, named
 * `name` (copied; NULL gives "stream") in messages. Planning reads the
 * object's first record, and for BGZF and zstd each block's or frame's
 * header and size; a split reads from its `sourceOffset` through what
 * confirming its end needs, and a split read whole (gzip, xz, bzip2) reads
 * the object from its start. The source must stay valid, and the object
 * unchanged, while its handle is open. */
KESTRO_API kestroSplit *kestroPlanSplitsOfSource(const kestroRangeSource *source, const char *name,
                                                 uint64_t targetBytes, size_t *count);
KESTRO_API kestroFile *kestroOpenSplitOfSource(const kestroRangeSource *source, const char *name,
                                               const kestroSplit *split, int flags);

/* A part reader: the splits of a plan read in order, a few parts at once on
 * the process's worker pool, as one sequential read would give their
 * records. For each part, `read` is called with the part's number (from 0)
 * and a handle on its split, opened by `path` (or `source`, named `name`)
 * with the reader's flags, rules and read buffer: it reads some of the
 * records, sets *item to what it made of them (or leaves it NULL), and
 * returns 1 to be called again, 0 when the part is done, or -1 (errno set)
 * when it failed. It runs on a pool thread or, when the caller waits for
 * that part, on the caller's; never on two threads at once for one part.
 * It must not wait for the caller. The items of a part are handed out in
 * the order made, the parts in plan order: at most `itemsWaiting` items of
 * a part wait to be taken (its reading pauses then, off the pool, until
 * one is); at most `partsAtOnce` parts are read at once, and no part more
 * than `partsAhead` past the one being taken is started. A part whose
 * split read on to the end of the file (its end could not be confirmed,
 * with kestroSplitReadOnWhenUnsure) holds every record after it: the later
 * parts are dropped. A part's failure comes in its
 * turn, after its items: the library's failures and the read function's
 * C++ exceptions are raised on the caller's thread by kestroPartFailure.
 * While a part is read the error and warning handlers are those of the
 * thread that opened the reader. The plan is copied; `path`, `source` and
 * `context` must stay valid until the reader is closed. One thread at a
 * time takes from a reader. */
typedef int (*kestroPartReadFunction)(void *context, size_t part, kestroFile *file, void **item);
typedef void (*kestroPartFreeFunction)(void *context, size_t part, void *item);
typedef struct kestroPartReading {
    kestroPartReadFunction read;
    kestroPartFreeFunction freeItem; /* items never taken (NULL: none to free) */
    void *context;
    unsigned partsAtOnce;   /* parts read at once, at most (0: the pool's size; at least 1) */
    unsigned itemsWaiting;  /* items of a part made ahead of the caller (0: 1) */
    size_t partsAhead;      /* parts started or done past the one taken, at most (0: partsAtOnce) */
    int flags;              /* kestroOpenSplit's */
    kestroRules rules;
    uint64_t readBuffer;    /* kestroSetReadBuffer's (0: the handle's own) */
} kestroPartReading;
typedef struct kestroPartReader kestroPartReader;

/* NULL with errno EINVAL (no split, no read function, a path and a source
 * both or neither) or ENOMEM. */
KESTRO_API kestroPartReader *kestroOpenPartReader(const char *path, const kestroRangeSource *source,
                                                  const char *name, const kestroSplit *splits, size_t count,
                                                  const kestroPartReading *reading);

/* The same reader over `count` jobs of the caller's instead of splits: the
 * read function gets NULL for the file (flags, rules and read buffer are
 * not used, and no part reads on). So are files read or written in order,
 * a few at once on the pool, their failures in order. */
KESTRO_API kestroPartReader *kestroOpenJobReader(size_t count, const kestroPartReading *reading);

/* What kestroNextPart gives. */
#define kestroPartEnd 0     /* every part wanted is done (and after a failure) */
#define kestroPartItem 1    /* *item: the next item of part *part */
#define kestroPartDone 2    /* part *part is done: every item of it was given */
#define kestroPartFailed 3  /* part *part failed after the items given: see kestroPartFailure */
/* Waits for the next item or part in order; `item` may be NULL where no
 * item is made. -1 with errno EINVAL for a null reader. */
KESTRO_API int kestroNextPart(kestroPartReader *reader, size_t *part, void **item);
/* After kestroPartFailed: raises the part's failure on the calling thread
 * (rethrows the C++ exception it raised, with the handler's own type), or
 * returns the errno its read function or its opening left (never 0). */
KESTRO_API int kestroPartFailure(kestroPartReader *reader);
/* Stops the reading (a part being read finishes its current call), frees
 * the items not taken and the reader. NULL does nothing. */
KESTRO_API void kestroClosePartReader(kestroPartReader *reader);

/* Progress of a read handle: bytes of text handed to the readers so far,
 * and bytes taken from the file or stream (the compressed position for
 * gzip; equal to the first for plain input). */
KESTRO_API uint64_t kestroBytesRead(const kestroFile *sf);
KESTRO_API uint64_t kestroCompressedBytesRead(const kestroFile *sf);

/* Mates: two read names (each up to its first space or TAB, as the
 * readers split them) that are equal, or equal once a final "/1", "/2" or
 * "/3" is taken off each. Which mate comes first is not checked: r/2 and
 * r/1 are mates too, as files of pairs are numbered both ways. */
KESTRO_API bool kestroIsMate(const char *name1, uint64_t length1, const char *name2, uint64_t length2);

/* Reads the next pair: a record from `first` into *record1 and one from
 * `second` into *record2, or, with `second` NULL, two consecutive records
 * of `first` (interleaved). Pass the records back as with kestroRead; a
 * handle's held record is the one passed last. Returns 1 for a pair, 0 when
 * the input(s) ended together (the records freed and set to NULL). One input
 * ending before the other, an interleaved input ending on a record without
 * its mate, and records that are not mates (kestroIsMate) are
 * kestroErrorPairing failures naming the files and the pair's number. */
KESTRO_API int kestroReadPair(kestroFile *first, kestroFile *second, kestroRecord **record1,
                              kestroRecord **record2);

/* Records handed out by a read handle since it was opened or reset. */
KESTRO_API uint64_t kestroRecordsRead(const kestroFile *sf);

/* Reading without copies. A record as views of bytes the handle holds:
 * fields are not NUL-terminated, an empty field (a FASTA record's quality,
 * a header's missing comment) has length 0 and perhaps data NULL. */
typedef struct kestroBytes {
    const char *data;
    uint64_t length;
} kestroBytes;
typedef struct kestroRecordView {
    kestroFileType type;
    kestroBytes name, comment, sequence, quality;
} kestroRecordView;
/* Reads the next record, by the handle's rules and with the failures,
 * warnings and counts of kestroRead, into `view`: true, or false at the end
 * of the input (or for a handle of unknown type). A record that lies whole
 * in the handle's buffer, on its usual lines (FASTQ in four lines, a FASTA
 * sequence on one, no CR), is viewed where it lies; any other is assembled
 * in the record the handle holds (sf->record, made when it holds none) and
 * viewed there. The views are valid until the next read, reset or close of
 * the handle, and a caller must not write through them. Reads of views and
 * of records may be mixed on one handle: each takes the next record. */
KESTRO_API bool kestroReadView(kestroFile *sf, kestroRecordView *view);
/* kestroReadPair's reading of two inputs side by side, as views: each view
 * valid until the next read of its handle. Interleaved mates (one input)
 * are read with kestroReadPair. */
KESTRO_API bool kestroReadPairView(kestroFile *first, kestroFile *second, kestroRecordView *view1,
                                   kestroRecordView *view2);
/* Writes a record given as views (of a read handle's record, say) as
 * `format`, kestroTypeFasta or kestroTypeFastq, as kestroWriteFasta and
 * kestroWriteFastq write records (a FASTA record as FASTQ has an empty
 * quality); the bytes viewed are left as they are, letter case included. */
KESTRO_API void kestroWriteView(kestroFile *sf, const kestroRecordView *view, kestroFileType format,
                                const kestroWriteOptions *options);
/* The read buffer of a read handle, `bytes` long (16 KiB to 64 MiB; 16 KiB
 * by default): larger buffers take fewer reads of the file and leave fewer
 * records across fills (which views cannot show in place); 64 KiB is where
 * the gain levels off. Before the handle's first read (or after a reset);
 * not for standard input held whole. 0, or -1 with errno EINVAL (a null or
 * write handle, standard input, a handle that has begun reading, a size
 * out of range) or ENOMEM. */
KESTRO_API int kestroSetReadBuffer(kestroFile *sf, uint64_t bytes);
/* The read buffer the C++ face, the Python package and the command ask for. */
#define KESTRO_LARGE_READ_BUFFER 65536
/* Frees a record and its strings (a record taken over from a handle, see
 * kestroFile.record); NULL does nothing. kestroFreeRecord under a C name. */
KESTRO_API void kestroRecordFree(kestroRecord *record);

/* ------------------------------------------------------------------------
 * Random access: sequences and records by name and position, through the
 * index files other tools share.
 *
 *     kestroIndex *genome = kestroIndexOpen("genome.fa.gz", NULL, NULL);
 *     int64_t chr = kestroIndexFind(genome, "chr1", 4);
 *     char bases[1000];
 *     uint64_t n = kestroIndexFetch(genome, chr, 99999, 100999, bases);
 *     kestroIndexClose(genome);
 *
 * A FASTA or FASTQ file, plain or BGZF (what kestro writes as gzip), is
 * indexed in one pass into PATH.fai: a line per sequence of NAME, LENGTH,
 * OFFSET, LINEBASES, LINEWIDTH (and QUALOFFSET for FASTQ), TAB-separated,
 * offsets in the uncompressed text; and, for BGZF, PATH.gzi: a little-endian
 * uint64 count, then that many pairs of uint64 offsets (compressed,
 * uncompressed) of the blocks after the first. Both are byte for byte what
 * samtools faidx and fqidx write, and either tool's serve the other.
 *
 * Indexing fails (kestroErrorFormat, naming the file, the record and the
 * line) on lines of unequal width inside a record (every line but a
 * record's last must hold as many bases as the first: the index could not
 * address it), a name given twice, a FASTQ quality laid out unlike its
 * sequence; (kestroErrorInput) on gzip that is not BGZF; (kestroErrorData)
 * on a BGZF file cut short or without its end-of-file block. CR LF files are
 * indexed as they are (LINEWIDTH is LINEBASES + 2). A sequence of no bases
 * is left out of the index, as samtools does. The name is the header up to
 * its first space or TAB.
 *
 * Fetches read with pread (or a caller's range source, see
 * kestroIndexOpenSource) and keep their state on the caller's stack: any
 * number of threads may fetch from one open index at once, and a forked
 * child may go on fetching. BGZF fetches inflate whole blocks, kept in a
 * cache shared by the index's threads and bounded in bytes (64 MiB by
 * default; kestroIndexSetCacheSize). */
typedef struct kestroIndex kestroIndex;

/* Indexes PATH and writes the index to indexPath and, for BGZF, gziPath
 * (NULL: PATH.fai and PATH.gzi), replacing them whole. Returns 0; failures
 * (above, and kestroErrorWrite when an index cannot be written) go through
 * the error handler. */
KESTRO_API int kestroIndexBuild(const char *path, const char *indexPath, const char *gziPath);
/* Opens PATH for fetching with its index (NULL paths: PATH.fai, PATH.gzi).
 * A missing index is built and written (kept in memory only when it cannot
 * be written). An index older than PATH, unreadable, or reaching past its
 * text is rebuilt and rewritten; when it cannot be rewritten, that is a
 * kestroErrorInput failure naming it. */
KESTRO_API kestroIndex *kestroIndexOpen(const char *path, const char *indexPath, const char *gziPath);
/* Opens for fetching an object read by ranges (kestroRangeSource: in a
 * store, over HTTP, in memory), named `name` in messages (copied; NULL
 * gives "stream"), with its index given as text: `fai` (faiLength bytes of
 * .fai text) and, for BGZF data, `gzi` (gziLength bytes of .gzi), both
 * read during the call only. With `fai` NULL the index is built by reading
 * the whole object once, and kept in memory only (nothing is written);
 * `gzi` is then not needed. BGZF data with a .fai but no .gzi, an index
 * that is not one or that reaches past the object's `size`, are
 * kestroErrorInput failures naming the object; a name given twice is a
 * kestroErrorFormat failure. The object is detected as for kestroIndexOpen
 * (plain or BGZF; other compression is refused).
 * The source is copied, but what its context points to must stay valid,
 * and the object unchanged, until kestroIndexClose. Fetches read by `readAt`
 * on the fetching thread, several threads at once when they fetch at once
 * (a source that cannot serve them side by side must serialize them
 * itself), each read a span of the fetch of at most 4 MiB; only bytes
 * within `size` are asked for. */
KESTRO_API kestroIndex *kestroIndexOpenSource(const kestroRangeSource *source, const char *name, const char *fai,
                                              size_t faiLength, const char *gzi, size_t gziLength);
/* Frees the index and closes its file; NULL does nothing. No fetch may be
 * running on it. */
KESTRO_API void kestroIndexClose(kestroIndex *index);
/* FASTA or FASTQ. */
KESTRO_API kestroFileType kestroIndexType(const kestroIndex *index);
/* 1 for a BGZF file, 0 for plain text. */
KESTRO_API int kestroIndexIsBgzf(const kestroIndex *index);
/* The sequences, numbered 0 .. count-1 in file order: name (NUL-terminated,
 * the index's own) and length in bases. A number out of range is a
 * kestroErrorMisuse failure. */
KESTRO_API uint64_t kestroIndexCount(const kestroIndex *index);
KESTRO_API const char *kestroIndexName(const kestroIndex *index, uint64_t i);
KESTRO_API uint64_t kestroIndexLength(const kestroIndex *index, uint64_t i);
/* The number of the sequence named `name` (nameLength bytes), or -1. */
KESTRO_API int64_t kestroIndexFind(const kestroIndex *index, const char *name, uint64_t nameLength);
/* Bases [start, end) of sequence i (0-based, end excluded) into buffer,
 * which holds end - start bytes; line ends are left out and letters kept as
 * written. A region reaching past the sequence is cut at its end, and one
 * that starts there or later is empty (as samtools does); the number of
 * bases written is returned, so the caller sees the cut. */
KESTRO_API uint64_t kestroIndexFetch(const kestroIndex *index, uint64_t i, uint64_t start, uint64_t end,
                                     char *buffer);
/* The same for the qualities of a FASTQ record (kestroErrorMisuse on FASTA). */
KESTRO_API uint64_t kestroIndexFetchQuality(const kestroIndex *index, uint64_t i, uint64_t start, uint64_t end,
                                            char *buffer);
/* The bases as a new NUL-terminated string (free() it), their count at
 * *length when length is not NULL. */
KESTRO_API char *kestroIndexFetchString(const kestroIndex *index, uint64_t i, uint64_t start, uint64_t end,
                                        uint64_t *length);
/* Record i whole (name, comment from its header line, sequence, and the
 * quality for FASTQ) into `record`, or a new record when it is NULL; free
 * it with kestroFreeRecord. */
KESTRO_API kestroRecord *kestroIndexFetchRecord(const kestroIndex *index, uint64_t i, kestroRecord *record);
/* A region in the samtools form: NAME (the whole sequence), NAME:BEG,
 * NAME:BEG-END or NAME:BEG- (1-based, END included; commas allowed inside
 * the numbers), regionLength bytes; a whole name is taken as a name even
 * when it holds a colon. Sets *sequence and the 0-based, end-excluded
 * *start and *end (END as given: kestroIndexFetch cuts it at the sequence's
 * end; a missing END is the sequence's end). Returns 0, or -1 with errno
 * ENOENT (no such name) or EINVAL (BEG missing or 0, END before BEG,
 * anything but digits and commas). */
KESTRO_API int kestroIndexParseRegion(const kestroIndex *index, const char *region, uint64_t regionLength,
                                      int64_t *sequence, uint64_t *start, uint64_t *end);
/* Reverses bases in place and complements each: IUPAC nucleotide codes
 * (U pairs with A), case kept; any other byte is only moved. */
KESTRO_API void kestroReverseComplement(char *bases, uint64_t length);
/* Bounds the inflated BGZF blocks kept for fetches, in bytes (0 keeps
 * none); blocks beyond it are dropped at once, least recently used first.
 * Returns 0, or -1 with errno EINVAL for a NULL index. */
KESTRO_API int kestroIndexSetCacheSize(kestroIndex *index, uint64_t bytes);

/* ------------------------------------------------------------------------
 * Quality report (lib/qc.cpp): figures gathered from records in one pass,
 * written as JSON, as one self-contained HTML page of SVG plots, or in the
 * per-module text layout of FastQC's fastqc_data.txt (which MultiQC reads).
 *
 * Per-position figures are counted by position 1..100, then in bins a tenth
 * of their decade wide (101-110, ..., 1001-1100, ...). Qualities are Phred+33
 * from 0 to 93 (a byte below '!' counts as 0, above '~' as 93). Duplication
 * counts, over all records, the reads of the first 100,000 distinct
 * sequence starts (the first 50 bases); overrepresented sequences are those
 * starts held by more than 0.1% of the records. Memory does not grow with
 * the number of records. A collector is used by one thread at a time;
 * collectors of parts of the input (files, splits) merge into one. */
typedef struct kestroQc kestroQc;

/* A new, empty collector; NULL with errno ENOMEM. */
KESTRO_API kestroQc *kestroQcNew(void);
/* Counts one record (FASTQ records with their qualities). */
KESTRO_API void kestroQcAdd(kestroQc *qc, const kestroRecord *record);
/* The same for a record read as views (kestroReadView). */
KESTRO_API void kestroQcAddView(kestroQc *qc, const kestroRecordView *record);
/* Adds what `from` counted to `into`. Exact for every figure but
 * duplication, whose tracked starts fill up in the order merged. */
KESTRO_API void kestroQcMerge(kestroQc *into, const kestroQc *from);
/* NULL does nothing. */
KESTRO_API void kestroQcFree(kestroQc *qc);
/* The texts, as NUL-terminated strings from malloc for the caller to free;
 * NULL with errno ENOMEM. `name` names the sample (FastQC's Filename).
 * kestroQcHtml draws `count` collectors (the two mates of a pair, say) on one
 * page under `title` (NULL: the first name). */
KESTRO_API char *kestroQcJson(const kestroQc *qc, const char *name);
KESTRO_API char *kestroQcFastqcData(const kestroQc *qc, const char *name);
KESTRO_API char *kestroQcHtml(const kestroQc *const *qcs, const char *const *names, size_t count, const char *title);

#ifdef __cplusplus
} /* extern "C" */

/* Frees a record and its strings; NULL does nothing. A C++ symbol. */
KESTRO_API void kestroFreeRecord(kestroRecord *record);

#endif

#endif /* KESTRO_H */
