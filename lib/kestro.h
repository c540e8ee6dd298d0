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
 * the file, reading a write handle, writing a read handle) and I/O failures
 * print one line on standard error and end the process with status 1.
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
    kestroRecord *record;  /* last record a reader returned; owned here */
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

/* The readers fill `record` (or a new record when it is NULL) with the next
 * record and return it; at the end of input they free `record` and return
 * NULL. Pass the returned record back to the next call. */
KESTRO_API kestroRecord *kestroReadFasta(kestroFile *sf, kestroRecord *record);
KESTRO_API kestroRecord *kestroReadFastq(kestroFile *sf, kestroRecord *record);
/* Either of the above by the handle's type; NULL (freeing nothing) when the
 * type is unknown. */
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
    int code;               /* the errno value behind it, or 0 */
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

/* A caller's source of bytes: fills up to `size` bytes at `buffer` and
 * returns how many, 0 at the end of the data, or -1 with errno set. */
typedef int64_t (*kestroReadFunction)(void *context, void *buffer, uint64_t size);

/* Read handles over streams that cannot be rewound: a readable file
 * descriptor (standard input, a pipe, a socket, or a file read once from
 * where it stands), or a caller's read function. The data may be plain or
 * gzip (told by its first two bytes). The type is guessed from the bytes
 * read ahead, at most 4 MiB: with no '>' or '@' in them it stays
 * kestroTypeUnknown and no record is read. Memory stays flat, however
 * long the stream. `name` (copied; NULL gives "stdin" for descriptor 0,
 * else "stream") names the stream in messages. The descriptor is not
 * closed by kestroClose. kestroReset on such a handle ends the process (a
 * misuse). Returns NULL with errno set when no handle can be made. */
KESTRO_API kestroFile *kestroOpenFd(int fd, const char *name);
KESTRO_API kestroFile *kestroOpenReader(kestroReadFunction read, void *context, const char *name);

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
 * first record written) and worker threads (0 compresses in the caller's thread; -1 the
 * default, one per core, at most 4; at most 256) before its first write.
 * Blocks are compressed on the workers while the caller writes, a few
 * blocks per worker held at a time; kestroClose waits for them all. The
 * output bytes do not depend on the threads. Returns 0, or -1 with errno
 * EINVAL (not a gzip write handle, already written to, a value out of
 * range) or ENOMEM. */
KESTRO_API int kestroSetCompression(kestroFile *sf, int level, int threads);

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
 *  - writing: a record that would read back as another record (a line break
 *    in a field, a space or TAB in a name, a sequence line beginning with
 *    what ends it, a FASTQ quality not as long as its sequence) is refused
 *    with a kestroErrorRecord failure, before any of it is written.
 * A read handle takes its rules before its first record; a write handle at
 * any time. Returns 0, or -1 with errno EINVAL (a null handle, an unknown
 * value, a read handle that has read a record). */
typedef enum kestroRules {
    kestroRulesDefault = 0,
    kestroRulesStrict = 1
} kestroRules;
KESTRO_API int kestroSetRules(kestroFile *sf, kestroRules rules);

/* Progress of a read handle: bytes of text handed to the readers so far,
 * and bytes taken from the file or stream (the compressed position for
 * gzip; equal to the first for plain input). */
KESTRO_API uint64_t kestroBytesRead(const kestroFile *sf);
KESTRO_API uint64_t kestroCompressedBytesRead(const kestroFile *sf);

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
