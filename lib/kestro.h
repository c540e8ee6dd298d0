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

/* What to open. The handle keeps a pointer to this record (not a copy), so
 * it must outlive the handle. filename NULL means standard input (read) or
 * standard output (write). On reading a path, kestroOpen overwrites
 * isGzipped with what the file's first two bytes say. */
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

#ifdef __cplusplus
} /* extern "C" */

/* Frees a record and its strings; NULL does nothing. A C++ symbol. */
KESTRO_API void kestroFreeRecord(kestroRecord *record);

/* Internal operations. They are not exported from the shared library; the
 * library's own tests link the static library to reach them. */
namespace kestro_internal {
kestroString *newString(uint64_t capacity);
kestroRecord *newRecord(kestroFileType type);
void clearRecord(kestroRecord *record, kestroFileType type);
void appendChar(kestroString *s, char c);
void appendBytes(kestroString *s, const char *bytes, uint64_t count);
uint64_t fillBuffer(kestroFile *sf);
void forwardBufferOne(kestroFile *sf);
void backwardBufferOne(kestroFile *sf);
void ensureReadable(kestroFile *sf);
void ensureWriteable(kestroFile *sf);
void appendToBuffer(kestroFile *sf, const char *bytes, uint64_t count);
void freshDataToFile(kestroFile *sf);
}  // namespace kestro_internal
#endif

#endif /* KESTRO_H */
