// kestro: streaming FASTA/FASTQ reading and writing.
//
// Layout of this file: strings and records; the handle (open, fill, guess,
// reset, close, write buffer, streams); the two readers; the two writers.
// gzip input and output have engines of their own beside this file
// (compressed_input.cpp, block_output.cpp); failures go through errors.cpp.
//
// The readers are resumable parsers over the handle's buffer. Headers and
// separator lines go through a small byte-wise state machine; sequence and
// quality lines, the bulk of every file, are found with memchr and copied
// into the record a whole line at a time. Where the buffer fills divide the
// input never changes the records read.

// The buffer invariants below are checked in every build, release included.
#undef NDEBUG
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // fopencookie
#endif
#include <assert.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <exception>
#include <string>

#include "kestro_private.h"

#define KESTRO_WRITE_BUFFER_SIZE 131072
// How much of a stream is read at a time while looking for its first record.
#define KESTRO_STREAM_SCAN_STEP 65536

kestroOpenOptions __defaultStdinOptions = {NULL, false, seqOpenModeRead};
kestroOpenOptions __defaultStdoutOptions = {NULL, false, seqOpenModeWrite};

using namespace kestro_internal;

namespace {

const kestroWriteOptions defaultWriteOptions = {0, true, kestroCaseAsIs};

// Reader states kept in kestroFile.state between calls. The FASTA reader
// uses the first four; the FASTQ reader all six.
enum fastaState { fastaSeekHeader = 0, fastaInName = 1, fastaInComment = 2, fastaInSequence = 3 };
enum fastqState {
    fastqSeekHeader = 0,
    fastqInName = 1,
    fastqInComment = 2,
    fastqInSequence = 3,
    fastqInQuality = 4,
    fastqInSeparator = 5
};
static_assert(fastaInName == (int)fastqInName && fastaInComment == (int)fastqInComment &&
                  fastaInSequence == (int)fastqInSequence,
              "the readers share the header states");
const int inputEnded = -1;  // not a state: what the byte phase returns at end of input

// The handle as the library holds it: the public kestroFile first (so that
// a kestroFile pointer is a Handle pointer), then what only the library
// uses. Handles are made by kestroOpen and its siblings alone.
struct Handle {
    kestroFile file;
    kestroOpenOptions ownOptions;  // stream handles point file.options here
    std::string name;              // stream handles: the name in messages
    ByteSource source;             // stream handles: where the bytes come from
    bool isStream = false;         // read once from a descriptor or a function
    int pathFd = -1;               // gzip input or output on a path: the open file
    CompressedInput *compressedIn = nullptr;   // gzip input (also file.file.gz)
    BlockOutput *blockOut = nullptr;  // gzip or zstd output (also file.file.gz)
    Codec inputCodec = Codec::None;  // a path's or stream's compression
    // A stream's bytes read ahead to guess its type, handed out first.
    char *ahead = nullptr;
    uint64_t aheadLength = 0, aheadOffset = 0;
    uint64_t bytesRead = 0;  // text handed to the readers
    bool written = false;    // a write handle has had a record
    uint64_t recordsWritten = 0;  // records a write handle has written, for messages
    bool begun = false;      // a read handle has been asked for a record
    kestroRules rules = kestroRulesDefault;
    // Reading: records handed out, line breaks the readers have passed, and
    // the line of the header of the record being read (from 1), for messages.
    uint64_t records = 0;
    uint64_t lines = 0;
    uint64_t recordLine = 0;
    uint64_t lastSequenceLength = 0;  // of the last plain FASTQ record found: where the next one's is looked for first
    // How the text begins: its first byte that is not white space, that
    // byte's line, and whether it starts the line. Strict rules type the
    // input by it.
    bool leadFound = false;
    char leadByte = 0;
    uint64_t leadLine = 0;
    bool leadStartsLine = false;
    // A stream whose first non-blank byte is no record marker: its type waits
    // for the first marker, which the default rules look for only when asked.
    bool typeDeferred = false;
    bool aheadEnded = false;  // the stream ended while read ahead
    bool sourceEnded = false;  // a stream's source gave its end (a read of nothing)
    // A stream's read failed after some bytes of a fill (errno): those go
    // to the readers first, and the next fill raises it.
    int deferredReadError = 0;
    bool bgzfWarned = false;  // the missing BGZF end block has been reported
    kestroRecord *mateHeld = nullptr;  // see holdMate
    std::string caseCopy;  // kestroWriteView: a sequence whose case the writer changes
    SplitReading *split = nullptr;  // a split handle's state (splits.cpp)
};
static_assert(offsetof(Handle, file) == 0, "a kestroFile is the start of its Handle");

inline Handle *handleOf(kestroFile *sf) { return reinterpret_cast<Handle *>(sf); }
inline const Handle *handleOf(const kestroFile *sf) { return reinterpret_cast<const Handle *>(sf); }

bool isWriting(const kestroFile *sf) { return sf->options->mode != seqOpenModeRead; }

const char *streamName(const kestroFile *sf) {
    if (sf->options->filename) return sf->options->filename;
    return sf->isStdin ? "stdin" : "stdout";
}

[[noreturn]] void failRead(kestroFile *sf, int errnum) {
    raiseError(kestroErrorRead, errnum, streamName(sf), "Failed to read %s: %s\n", streamName(sf), strerror(errnum));
}

[[noreturn]] void failWrite(kestroFile *sf, int errnum) {
    raiseError(kestroErrorWrite, errnum, streamName(sf), "Failed to write %s: %s\n", streamName(sf),
               strerror(errnum));
}

// A null where the call needs a handle, options or a record is misuse,
// reported as the other misuse is rather than a crash.
void requireGiven(const void *given, const char *call, const char *what) {
    if (!given) raiseError(kestroErrorMisuse, 0, NULL, "Cannot %s: no %s given.\n", call, what);
}

}  // namespace

// ---------------------------------------------------------------------------
// Strings and records

namespace kestro_internal {

uint64_t readBufferSize = 16384;
uint64_t stdinGrowth = 16384;

void setReadBufferSizes(uint64_t readBuffer, uint64_t stdinStep) {
    readBufferSize = readBuffer;
    stdinGrowth = stdinStep;
}

kestroString *newString(uint64_t capacity) {
    kestroString *s = (kestroString *)malloc(sizeof *s);
    if (!s) exit(1);
    s->data = (char *)malloc(capacity);
    if (!s->data) {
        free(s);
        exit(1);
    }
    s->length = 0;
    s->capacity = capacity;
    s->data[0] = 0;
    return s;
}

// Grows the block to the least power of two above `needed` (for needs below
// 2^32; above that, to needed with its 31 lower bits set, plus one).
static void growString(kestroString *s, uint64_t needed) {
    uint64_t capacity = needed;
    capacity |= capacity >> 1;
    capacity |= capacity >> 2;
    capacity |= capacity >> 4;
    capacity |= capacity >> 8;
    capacity |= capacity >> 16;
    capacity += 1;
    char *data = (char *)realloc(s->data, capacity);
    // Dropping the bytes would hand out a shortened record as if it were whole.
    if (!data)
        raiseError(kestroErrorMemory, ENOMEM, NULL, "Out of memory: cannot hold a record field of %llu bytes\n",
             (unsigned long long)needed);
    s->data = data;
    s->capacity = capacity;
}

void appendChar(kestroString *s, char c) {
    if (s->capacity <= s->length + 1) growString(s, s->length + 1);
    s->data[s->length++] = c;
}

void appendBytes(kestroString *s, const char *bytes, uint64_t count) {
    if (s->capacity <= s->length + count) growString(s, s->length + count);
    memcpy(s->data + s->length, bytes, count);
    s->length += count;
}

kestroRecord *newRecord(kestroFileType type) {
    kestroRecord *record = (kestroRecord *)malloc(sizeof *record);
    if (!record) return NULL;
    bool fastq = type == kestroTypeFastq;
    record->type = type;
    record->name = newString(fastq ? 128 : 256);
    record->comment = newString(fastq ? 128 : 256);
    record->sequence = newString(256);
    record->quality = fastq ? newString(256) : NULL;
    return record;
}

static void emptyString(kestroString *s) {
    s->length = 0;
    s->data[0] = 0;
}

void clearRecord(kestroRecord *record, kestroFileType type) {
    record->type = type;
    emptyString(record->name);
    emptyString(record->comment);
    emptyString(record->sequence);
    if (type == kestroTypeFastq) {
        // A record the FASTA reader made has no quality string yet.
        if (!record->quality) record->quality = newString(256);
        emptyString(record->quality);
    }
}

std::string printableBytes(const char *bytes, uint64_t n) {
    std::string text;
    for (uint64_t i = 0; i < n && i < 200; i++) {
        unsigned char c = (unsigned char)bytes[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += (char)c;
        } else {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    if (n > 200) text += "...";
    return text;
}

bool copyName(std::string &to, const char *name) {
    try {
        to = name;
        return true;
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

}  // namespace kestro_internal

static void freeString(kestroString *s) {
    if (!s) return;
    free(s->data);
    free(s);
}

kestroRecordView kestro_internal::viewOfRecord(const kestroRecord *record) {
    auto bytes = [](const kestroString *s) { return s ? kestroBytes{s->data, s->length} : kestroBytes{nullptr, 0}; };
    return kestroRecordView{record->type, bytes(record->name), bytes(record->comment), bytes(record->sequence),
                            bytes(record->quality)};
}

void kestroFreeRecord(kestroRecord *record) {
    if (!record) return;
    freeString(record->comment);
    freeString(record->name);
    freeString(record->sequence);
    freeString(record->quality);
    free(record);
}

void kestroRecordFree(kestroRecord *record) { kestroFreeRecord(record); }

// ---------------------------------------------------------------------------
// The handle

namespace {

// Text for the readers from a stream handle: first the bytes read ahead for
// the type guess, then the stream itself, inflated when it is gzip. Up to n
// bytes, fewer only at the end.
uint64_t readStream(Handle *h, char *to, uint64_t n) {
    uint64_t done = 0;
    if (h->aheadOffset < h->aheadLength) {
        uint64_t left = h->aheadLength - h->aheadOffset;
        done = left < n ? left : n;
        memcpy(to, h->ahead + h->aheadOffset, done);
        h->aheadOffset += done;
        if (h->aheadOffset == h->aheadLength) {  // the read-ahead is spent
            free(h->ahead);
            h->ahead = nullptr;
            h->aheadLength = h->aheadOffset = 0;
        }
    }
    if (done == n) return done;
    // A gzip stream's fill may stop short (its end is told apart from
    // damage by compressedInputEnded), so the read-ahead goes out alone: inflating
    // on in the same fill could raise damage and take those bytes with it.
    if (h->compressedIn) return done > 0 ? done : compressedInputRead(h->compressedIn, to, n);
    while (done < n) {
        int64_t got = h->source.read(to + done, n - done);
        if (got < 0) {
            if (done == 0) failRead(&h->file, errno);
            h->deferredReadError = errno;
            break;
        }
        if (got == 0) {
            h->sourceEnded = true;
            break;
        }
        done += (uint64_t)got;
        // A split's text is inflated by the library, which stops short of
        // damage and raises it on the next read: what came before it goes
        // out in this fill, as a file's does.
        if (h->split) break;
    }
    return done;
}

}  // namespace

namespace kestro_internal {

uint64_t fillBuffer(kestroFile *sf) {
    Handle *h = handleOf(sf);
    uint64_t got;
    // A failure found here leaves the handle at its end, so that a caller
    // whose error handler unwinds can still close it, and reads give null.
    sf->eof = true;
    sf->buffer.left = 0;
    sf->buffer.offset = 0;
    if (h->deferredReadError) failRead(sf, h->deferredReadError);
    if (h->isStream) {
        got = readStream(h, sf->buffer.data, sf->buffer.capacity);
    } else if (h->compressedIn) {
        got = compressedInputRead(h->compressedIn, sf->buffer.data, sf->buffer.capacity);
    } else {
        got = fread(sf->buffer.data, 1, sf->buffer.capacity, sf->file.plain);
        if (got < sf->buffer.capacity && ferror(sf->file.plain)) failRead(sf, errno);
    }
    // gzip input stops short of damage, which the next fill raises; so
    // does a split's text, whose end is a read that gives nothing.
    sf->eof = got < sf->buffer.capacity && !h->deferredReadError &&
              (h->compressedIn ? compressedInputEnded(h->compressedIn) : !h->split || h->sourceEnded);
    sf->buffer.left = got;
    h->bytesRead += got;
    return got;
}

void forwardBufferOne(kestroFile *sf) {
    assert(sf->buffer.left > 0);
    sf->buffer.left--;
    sf->buffer.offset++;
}

void backwardBufferOne(kestroFile *sf) {
    assert(sf->buffer.offset > 0);
    sf->buffer.offset--;
    sf->buffer.left++;
}

void ensureReadable(kestroFile *sf) {
    if (sf->options->mode == seqOpenModeWrite)
        raiseError(kestroErrorMisuse, 0, NULL, "Cannot read from a file opened in write mode.\n");
}

void ensureWriteable(kestroFile *sf) {
    if (sf->options->mode == seqOpenModeRead)
        raiseError(kestroErrorMisuse, 0, NULL, "Cannot write to a file opened in read mode.\n");
}

void freshDataToFile(kestroFile *sf) {
    Handle *h = handleOf(sf);
    const char *bytes = sf->buffer.data + sf->buffer.offset;
    uint64_t count = sf->buffer.left;
    // The bytes leave the buffer whatever happens: after a failure that a
    // handler turns into an exception, closing must not write them again.
    sf->buffer.offset = 0;
    sf->buffer.left = 0;
    if (h->blockOut) {
        if (count > 0) blockOutputWrite(h->blockOut, bytes, count);
        return;
    }
    if (fwrite(bytes, 1, count, sf->file.plain) != count) failWrite(sf, errno);
    // Every block leaves the process at once when the output is a pipe.
    if (fflush(stdout) != 0 && sf->isStdout) failWrite(sf, errno);
}

void appendToBuffer(kestroFile *sf, const char *bytes, uint64_t count) {
    while (count > 0) {
        if (sf->buffer.left == sf->buffer.capacity) freshDataToFile(sf);
        uint64_t room = sf->buffer.capacity - sf->buffer.left;
        uint64_t chunk = count < room ? count : room;
        memcpy(sf->buffer.data + sf->buffer.left, bytes, chunk);
        sf->buffer.left += chunk;
        bytes += chunk;
        count -= chunk;
        if (sf->buffer.left == sf->buffer.capacity) freshDataToFile(sf);
    }
}

}  // namespace kestro_internal

namespace {

// The type of the first record marker among n bytes; a marker counts
// anywhere, not only at the start of a line.
kestroFileType firstMarker(const char *bytes, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        if (bytes[i] == '>') return kestroTypeFasta;
        if (bytes[i] == '@') return kestroTypeFastq;
    }
    return kestroTypeUnknown;
}

bool isGzipMagic(const char *bytes, uint64_t n) {
    return n >= 2 && (unsigned char)bytes[0] == 0x1f && (unsigned char)bytes[1] == 0x8b;
}


// A new handle with every field zero, false or null.
Handle *newHandle(kestroOpenOptions *options) {
    Handle *h = new (std::nothrow) Handle();
    if (!h) {
        errno = ENOMEM;
        return nullptr;
    }
    h->file.options = options;
    h->file.type = kestroTypeUnknown;
    return h;
}

// Frees what a handle holds, closing its streams without a word; for a
// handle that failed to open, or whose failure is being reported.
void discardHandle(Handle *h) {
    kestroFile *sf = &h->file;
    if (h->compressedIn) compressedInputClose(h->compressedIn);
    if (h->pathFd >= 0) close(h->pathFd);
    if (h->blockOut) {
        try {
            blockOutputClose(h->blockOut);  // frees itself before it reports
        } catch (...) {
        }
    } else if (sf->file.plain && !h->compressedIn && !h->isStream) {
        fclose(sf->file.plain);
    }
    free(sf->buffer.data);
    free(h->ahead);
    if (h->mateHeld != sf->record) kestroFreeRecord(h->mateHeld);
    kestroFreeRecord(sf->record);
    freeSplitReading(h->split);
    delete h;
}

// A handle that failed before it was made whole, freed (with `fd`, the
// descriptor opened for it, when given): NULL, errno kept from what failed.
kestroFile *abandonHandle(Handle *h, int fd = -1) {
    int errnum = errno;
    if (fd >= 0) close(fd);
    delete h;
    errno = errnum;
    return NULL;
}

bool allocateBuffer(kestroFile *sf, uint64_t size) {
    sf->buffer.data = (char *)malloc(size);
    if (!sf->buffer.data) {
        errno = ENOMEM;
        return false;
    }
    sf->buffer.capacity = size;
    return true;
}

// A writer's handle, its output open, given its text buffer: the handle, or
// NULL (errno ENOMEM) with the handle and its output discarded.
kestroFile *withWriteBuffer(Handle *h) {
    kestroFile *sf = &h->file;
    if (!allocateBuffer(sf, KESTRO_WRITE_BUFFER_SIZE)) {
        discardHandle(h);
        errno = ENOMEM;
        return NULL;
    }
    return sf;
}

// Standard input cannot be rewound, so it is read whole into the buffer.
kestroFile *loadStdin(Handle *h) {
    kestroFile *sf = &h->file;
    sf->isStdin = true;
    sf->file.plain = stdin;
    if (!allocateBuffer(sf, kestro_internal::stdinGrowth)) {
        delete h;
        return NULL;
    }
    uint64_t held = 0;
    while (!feof(stdin)) {
        if (held == sf->buffer.capacity) {
            char *data = (char *)realloc(sf->buffer.data, sf->buffer.capacity + kestro_internal::stdinGrowth);
            if (!data) {
                free(sf->buffer.data);
                delete h;
                errno = ENOMEM;
                return NULL;
            }
            sf->buffer.data = data;
            sf->buffer.capacity += kestro_internal::stdinGrowth;
        }
        uint64_t room = sf->buffer.capacity - held;
        uint64_t want = room < kestro_internal::stdinGrowth ? room : kestro_internal::stdinGrowth;
        uint64_t got = fread(sf->buffer.data + held, 1, want, stdin);
        held += got;
        // A read error sets no end-of-file indicator: without this test the
        // loop would never end, or a shortened input would pass for whole.
        if (got < want && ferror(stdin)) {
            int errnum = errno;
            free(sf->buffer.data);
            delete h;
            raiseError(kestroErrorRead, errnum, "stdin", "Failed to read stdin: %s\n", strerror(errnum));
        }
    }
    if (held >= 3 && isGzipMagic(sf->buffer.data, held)) {
        free(sf->buffer.data);
        delete h;
        raiseError(kestroErrorInput, 0, "stdin", "stdin is a gzip file, please use zcat or gunzip to decompress\n");
    }
    // This reader takes text only; the other codecs are refused alike.
    Codec codec = codecOf((const unsigned char *)sf->buffer.data, held);
    if (codec != Codec::None && codec != Codec::Gzip) {
        free(sf->buffer.data);
        delete h;
        raiseError(kestroErrorInput, 0, "stdin", "stdin is a %s file, please use %s to decompress\n", codecName(codec),
                   codecTool(codec));
    }
    sf->eof = true;
    sf->buffer.left = held;
    sf->buffer.total = held;
    h->bytesRead = held;
    sf->type = firstMarker(sf->buffer.data, held);
    return sf;
}

// What a path that is not a regular file is, for the message refusing it.
const char *nonRegularKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return nullptr;  // a regular file, a directory (its read fails) or other
}

// Opens a path for reading. A path is read from its start more than once
// (the gzip probe, the type guess, a reset), which only a regular file
// allows: a pipe would lose its first bytes unseen and a device such as
// /dev/zero would never end, so both are refused before anything is read.
kestroFile *openPathForReading(Handle *h, const char *path) {
    kestroFile *sf = &h->file;
    struct stat info;
    if (stat(path, &info) != 0) {
        int errnum = errno;
        delete h;
        if (errnum == ENOENT) raiseError(kestroErrorNotFound, ENOENT, path, "File %s does not exist.\n", path);
        errno = errnum;
        return NULL;
    }
    if (const char *kind = nonRegularKind(info.st_mode)) {
        delete h;
        if (S_ISFIFO(info.st_mode))
            raiseError(kestroErrorInput, 0, path,
                       "Cannot read %s: a pipe cannot be rewound; give its data on standard input.\n", path);
        raiseError(kestroErrorInput, 0, path,
                   "Cannot read %s: %s is not a regular file; give its data on standard input.\n", path, kind);
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int errnum = errno;
        delete h;
        if (errnum == ENOENT) raiseError(kestroErrorNotFound, ENOENT, path, "File %s does not exist.\n", path);
        errno = errnum;
        return NULL;
    }
    unsigned char magic[codecMagicLength];
    ssize_t probed = pread(fd, magic, sizeof magic, 0);  // a read error shows at the first fill
    Codec codec = codecOf(magic, probed > 0 ? (size_t)probed : 0);
    // isGzipped says gzip only, as it always has; zstd, xz and bzip2 files
    // are read decompressed all the same.
    h->file.options->isGzipped = codec == Codec::Gzip;
    h->inputCodec = codec;
    if (codec != Codec::None) {
        if (!codecBuiltIn(codec)) {
            close(fd);
            delete h;
            refuseUnbuiltCodec(codec, path);
        }
        h->pathFd = fd;
        ByteSource source;
        source.fd = fd;
        source.seekable = true;
        h->compressedIn = compressedInputOpen(source, nullptr, 0, path, true);
        sf->file.gz = reinterpret_cast<struct gzFile_s *>(h->compressedIn);
        if (!h->compressedIn) {
            int errnum = errno;
            discardHandle(h);
            errno = errnum;
            return NULL;
        }
    } else {
        sf->file.plain = fdopen(fd, "r");
        if (!sf->file.plain) return abandonHandle(h, fd);
    }
    if (!allocateBuffer(sf, kestro_internal::readBufferSize)) {
        discardHandle(h);
        errno = ENOMEM;
        return NULL;
    }
    try {
        kestroGuessType(sf);
    } catch (...) {  // a read error in the guess, turned into an exception
        discardHandle(h);
        throw;
    }
    return sf;
}

kestroFile *openPathForWriting(Handle *h, const char *path, bool gzip) {
    kestroFile *sf = &h->file;
    if (gzip) {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return abandonHandle(h);
        h->blockOut = blockOutputOpen(fd, true, path);
        if (!h->blockOut) return abandonHandle(h, fd);
        sf->file.gz = reinterpret_cast<struct gzFile_s *>(h->blockOut);
    } else {
        sf->file.plain = fopen(path, "w");
        if (!sf->file.plain) return abandonHandle(h);
    }
    return withWriteBuffer(h);
}

void rewindStream(kestroFile *sf) {
    Handle *h = handleOf(sf);
    if (h->compressedIn)
        compressedInputRewind(h->compressedIn);
    else
        fseek(sf->file.plain, 0, SEEK_SET);
    sf->eof = false;
    sf->state = 0;
    sf->buffer.offset = 0;
    sf->buffer.left = 0;
    h->bytesRead = 0;
    h->records = h->lines = 0;
    h->begun = false;
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Where a text begins, for the strict rules: its first byte that is not
// white space, that byte's line, and the first byte of that line.
struct Lead {
    bool found = false;
    char byte = 0;
    char lineFirst = 0;  // the first byte of the line `byte` is on
    uint64_t line = 1;
    bool atLineStart = true;  // the next byte scanned starts a line
};

// Scans n bytes for the lead; true once it is found (at bytes[*used - 1]).
bool scanLead(Lead *lead, const char *bytes, uint64_t n, uint64_t *used) {
    for (uint64_t i = 0; i < n; i++) {
        char c = bytes[i];
        if (lead->atLineStart) lead->lineFirst = c;
        if (!isWhiteSpace(c)) {
            lead->found = true;
            lead->byte = c;
            *used = i + 1;
            return true;
        }
        lead->atLineStart = c == '\n';
        if (c == '\n') lead->line++;
    }
    *used = n;
    return false;
}

void keepLead(Handle *h, const Lead &lead) {
    h->leadFound = lead.found;
    h->leadByte = lead.byte;
    h->leadLine = lead.line;
    h->leadStartsLine = lead.found && lead.lineFirst == lead.byte;
}

// Appends up to `step` bytes of the stream (inflated when gzip) to the
// read-ahead; *ended tells the stream's end.
uint64_t readAhead(Handle *h, uint64_t step, bool *ended) {
    char *grown = (char *)realloc(h->ahead, h->aheadLength + step);
    if (!grown) raiseError(kestroErrorMemory, ENOMEM, NULL, "Out of memory reading %s\n", h->name.c_str());
    h->ahead = grown;
    uint64_t got;
    if (h->compressedIn) {
        got = compressedInputRead(h->compressedIn, h->ahead + h->aheadLength, step);
    } else {
        int64_t n = h->source.readFull(h->ahead + h->aheadLength, step);
        if (n < 0) failRead(&h->file, errno);
        got = (uint64_t)n;
    }
    h->aheadLength += got;
    *ended = got < step && (!h->compressedIn || compressedInputEnded(h->compressedIn));
    return got;
}

// Drops the first n bytes of the read-ahead as text the readers would skip:
// they count as read, and so do their line breaks.
void dropAhead(Handle *h, uint64_t n) {
    if (n == 0) return;
    for (const char *p = h->ahead, *end = p + n; (p = (const char *)memchr(p, '\n', end - p)) != nullptr; p++)
        h->lines++;
    memmove(h->ahead, h->ahead + n, h->aheadLength - n);
    h->aheadLength -= n;
    h->bytesRead += n;
}

// A stream that holds no record: reading gives nothing.
void endStreamEmpty(Handle *h) {
    h->file.eof = true;
    h->file.type = kestroTypeUnknown;
    h->bytesRead += h->aheadLength;
    free(h->ahead);
    h->ahead = nullptr;
    h->aheadLength = 0;
}

// The type of a stream whose first non-blank byte is no marker, by the
// first '>' or '@' anywhere, as a file is typed: the text before it is
// dropped as it streams, so memory stays flat however long it is.
void finishDeferredType(Handle *h) {
    h->typeDeferred = false;
    bool ended = h->aheadEnded;
    for (;;) {
        kestroFileType type = firstMarker(h->ahead, h->aheadLength);
        if (type != kestroTypeUnknown) {
            const char *marker = h->ahead;
            while (*marker != '>' && *marker != '@') marker++;
            dropAhead(h, marker - h->ahead);
            h->file.type = type;
            return;
        }
        dropAhead(h, h->aheadLength);
        if (ended) break;
        readAhead(h, KESTRO_STREAM_SCAN_STEP, &ended);
    }
    endStreamEmpty(h);
}

// The lead of a file or of the held standard input, read from the start;
// the handle is left at the start. (A stream's was found as it opened.)
void findLead(Handle *h) {
    kestroFile *sf = &h->file;
    Lead lead;
    uint64_t used;
    if (sf->isStdin) {
        scanLead(&lead, sf->buffer.data, sf->buffer.total, &used);
    } else {
        rewindStream(sf);
        while (!lead.found && (sf->buffer.left > 0 || (!sf->eof && fillBuffer(sf) > 0))) {
            scanLead(&lead, sf->buffer.data + sf->buffer.offset, sf->buffer.left, &used);
            sf->buffer.left = 0;
        }
        rewindStream(sf);
    }
    keepLead(h, lead);
}

// A stream handle on `source`: reads its first bytes to tell gzip from
// plain text, then reads ahead (inflating gzip) to its first byte that is
// not white space, dropping the blank text before it as it streams. A
// record marker there types the stream; anything else leaves the type to
// the rules (finishDeferredType, or the strict rules' failure).
kestroFile *openStream(Handle *h, const ByteSource &source, const char *name, bool threaded) {
    kestroFile *sf = &h->file;
    if (!copyName(h->name, name)) {
        delete h;
        return NULL;
    }
    h->isStream = true;
    h->source = source;
    h->ownOptions = kestroOpenOptions{h->name.c_str(), false, seqOpenModeRead};
    sf->options = &h->ownOptions;
    if (!allocateBuffer(sf, kestro_internal::readBufferSize)) {
        delete h;
        return NULL;
    }
    try {
        char magic[codecMagicLength];
        int64_t got = h->source.readFull(magic, sizeof magic);
        if (got < 0) failRead(sf, errno);
        bool ended = got < (int64_t)sizeof magic;
        Codec codec = codecOf((const unsigned char *)magic, (size_t)got);
        if (codec != Codec::None) {
            refuseUnbuiltCodec(codec, h->name.c_str());
            h->ownOptions.isGzipped = codec == Codec::Gzip;
            h->inputCodec = codec;
            h->compressedIn = compressedInputOpen(h->source, magic, (size_t)got, h->name.c_str(), threaded);
            if (!h->compressedIn) {
                int errnum = errno;
                discardHandle(h);
                errno = errnum;
                return NULL;
            }
            sf->file.gz = reinterpret_cast<struct gzFile_s *>(h->compressedIn);
            ended = false;
        } else if (got > 0) {
            h->ahead = (char *)malloc(sizeof magic);
            if (!h->ahead) raiseError(kestroErrorMemory, ENOMEM, NULL, "Out of memory reading %s\n", name);
            memcpy(h->ahead, magic, (size_t)got);
            h->aheadLength = (uint64_t)got;
        }
        Lead lead;
        for (;;) {
            uint64_t used;
            if (scanLead(&lead, h->ahead, h->aheadLength, &used)) {
                dropAhead(h, used - 1);  // the blank text before the lead byte
                break;
            }
            dropAhead(h, h->aheadLength);
            if (ended) break;
            readAhead(h, KESTRO_STREAM_SCAN_STEP, &ended);
        }
        h->lines = lead.line - 1;  // the blank lines dropped
        h->aheadEnded = ended;
        keepLead(h, lead);
        if (!lead.found)
            endStreamEmpty(h);
        else if (lead.byte == '>' || lead.byte == '@')
            sf->type = lead.byte == '>' ? kestroTypeFasta : kestroTypeFastq;
        else
            h->typeDeferred = true;
    } catch (...) {
        discardHandle(h);
        throw;
    }
    return sf;
}

}  // namespace

kestroFile *kestroOpen(kestroOpenOptions *options) {
    requireGiven(options, "open", "options");
    // Only read and write exist; anything else must not touch the file (a
    // value taken for write would truncate it). The mode is read as the
    // bytes a C caller put there: another value is no seqOpenMode in C++.
    int32_t mode;
    memcpy(&mode, &options->mode, sizeof mode);
    if (mode != seqOpenModeRead && mode != seqOpenModeWrite) {
        errno = EINVAL;
        return NULL;
    }
    const char *path = options->filename;
    bool writing = options->mode == seqOpenModeWrite;
    if (!path) options->isGzipped = false;
    Handle *h = newHandle(options);
    if (!h) return NULL;
    kestroFile *sf = &h->file;
    if (!path && !writing) return loadStdin(h);
    if (!path) {
        sf->isStdout = true;
        sf->file.plain = stdout;
        if (!allocateBuffer(sf, KESTRO_WRITE_BUFFER_SIZE)) {
            delete h;
            return NULL;
        }
        return sf;
    }
    if (writing) return openPathForWriting(h, path, options->isGzipped);
    return openPathForReading(h, path);
}

kestroFile *kestroOpenFd(int fd, const char *name) {
    // A descriptor that is not open is the caller's to hear of, not a read
    // failure that ends the process.
    if (fcntl(fd, F_GETFD) == -1) {
        errno = EBADF;
        return NULL;
    }
    Handle *h = newHandle(nullptr);
    if (!h) return NULL;
    ByteSource source;
    source.fd = fd;
    return openStream(h, source, name ? name : fd == 0 ? "stdin" : "stream", true);
}

kestroFile *kestroOpenReader(kestroReadFunction read, void *context, const char *name) {
    if (!read) {
        errno = EINVAL;
        return NULL;
    }
    Handle *h = newHandle(nullptr);
    if (!h) return NULL;
    ByteSource source;
    source.readFunction = read;
    source.context = context;
    // The function is the caller's, perhaps bound to an interpreter lock:
    // it is only ever called on the caller's own thread.
    return openStream(h, source, name ? name : "stream", false);
}

namespace {

// A caller's write function behind a stdio stream, so that such a handle
// writes as a plain file does.
struct WriteCookie {
    kestroWriteFunction write;
    void *context;
};

// stdio takes 0 for a failed write (with errno as the function left it).
ssize_t writeThroughFunction(void *cookie, const char *bytes, size_t size) {
    WriteCookie *sink = (WriteCookie *)cookie;
    if (size == 0) return 0;
    return sink->write(sink->context, bytes, size) == 0 ? (ssize_t)size : 0;
}

int closeWriteCookie(void *cookie) {
    delete (WriteCookie *)cookie;
    return 0;
}

}  // namespace

kestroFile *kestroOpenWriter(kestroWriteFunction write, void *context, const char *name) {
    if (!write) {
        errno = EINVAL;
        return NULL;
    }
    Handle *h = newHandle(nullptr);
    if (!h) return NULL;
    kestroFile *sf = &h->file;
    WriteCookie *cookie = new (std::nothrow) WriteCookie{write, context};
    if (!copyName(h->name, name ? name : "stream")) {
        delete cookie;
        delete h;
        return NULL;
    }
    h->ownOptions = kestroOpenOptions{h->name.c_str(), false, seqOpenModeWrite};
    sf->options = &h->ownOptions;
    cookie_io_functions_t functions = {nullptr, writeThroughFunction, nullptr, closeWriteCookie};
    sf->file.plain = cookie ? fopencookie(cookie, "w", functions) : NULL;
    if (!sf->file.plain) {
        delete cookie;
        delete h;
        errno = ENOMEM;
        return NULL;
    }
    // The handle's own buffer gathers the text; stdio passes it on unbuffered.
    setvbuf(sf->file.plain, NULL, _IONBF, 0);
    return withWriteBuffer(h);
}

kestroFile *kestroOpenCompressedWriter(kestroWriteFunction write, void *context, const char *name,
                                       kestroCodec codec) {
    int32_t value;  // as a C caller stored it
    memcpy(&value, &codec, sizeof value);
    if (!write || (value != kestroCodecGzip && value != kestroCodecZstd)) {
        errno = EINVAL;
        return NULL;
    }
    Codec format = codec == kestroCodecZstd ? Codec::Zstd : Codec::Gzip;
    if (!codecBuiltIn(format)) {
        errno = ENOTSUP;
        return NULL;
    }
    Handle *h = newHandle(nullptr);
    if (!h) return NULL;
    kestroFile *sf = &h->file;
    try {
        h->name = name ? name : "stream";
    } catch (...) {
        delete h;
        errno = ENOMEM;
        return NULL;
    }
    h->ownOptions = kestroOpenOptions{h->name.c_str(), true, seqOpenModeWrite};
    sf->options = &h->ownOptions;
    h->blockOut = blockOutputOpenSink(write, context, h->name.c_str());
    if (!h->blockOut) return abandonHandle(h);
    sf->file.gz = reinterpret_cast<struct gzFile_s *>(h->blockOut);
    if (!blockOutputSetFormat(h->blockOut, format) || !allocateBuffer(sf, KESTRO_WRITE_BUFFER_SIZE)) {
        int errnum = errno ? errno : ENOMEM;
        discardHandle(h);
        errno = errnum;
        return NULL;
    }
    return sf;
}

kestroFile *kestroOpenWriteFd(int fd, bool gzip, const char *name) {
    Handle *h = newHandle(nullptr);
    if (!h) return NULL;
    kestroFile *sf = &h->file;
    if (!copyName(h->name, name ? name : fd == 1 ? "stdout" : "stream")) {
        delete h;
        return NULL;
    }
    h->ownOptions = kestroOpenOptions{h->name.c_str(), gzip, seqOpenModeWrite};
    sf->options = &h->ownOptions;
    if (gzip) {
        h->blockOut = blockOutputOpen(fd, false, h->name.c_str());
        if (!h->blockOut) return abandonHandle(h);
        sf->file.gz = reinterpret_cast<struct gzFile_s *>(h->blockOut);
    } else {
        // A stdio stream of its own on a duplicate, so that closing it
        // leaves the caller's descriptor open.
        int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        sf->file.plain = own < 0 ? NULL : fdopen(own, "w");
        if (!sf->file.plain) return abandonHandle(h, own);
    }
    return withWriteBuffer(h);
}

kestroCodec kestroInputCodec(const kestroFile *sf) {
    if (!sf || isWriting(sf)) return kestroCodecNone;
    switch (handleOf(sf)->inputCodec) {
    case Codec::Gzip: return kestroCodecGzip;
    case Codec::Zstd: return kestroCodecZstd;
    case Codec::Xz: return kestroCodecXz;
    case Codec::Bzip2: return kestroCodecBzip2;
    default: return kestroCodecNone;
    }
}

int kestroSetOutputCodec(kestroFile *sf, kestroCodec codec, int level, int threads) {
    Handle *h = sf ? handleOf(sf) : nullptr;
    int32_t value;  // as a C caller stored it
    memcpy(&value, &codec, sizeof value);
    if (!h || !isWriting(sf) || h->written || sf->buffer.left > 0 || value < kestroCodecNone ||
        value > kestroCodecZstd) {
        errno = EINVAL;
        return -1;
    }
    if (codec == kestroCodecNone) {
        if (h->blockOut || level != -1 || threads != -1) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    Codec format = codec == kestroCodecZstd ? Codec::Zstd : Codec::Gzip;
    if (!codecBuiltIn(format)) {
        errno = ENOTSUP;
        return -1;
    }
    if (!h->blockOut) {
        // A plain handle on a path or a descriptor: its descriptor goes to
        // the block writer, on a copy of its own (nothing was written yet).
        int fd = sf->file.plain && !sf->isStdout ? fileno(sf->file.plain) : -1;
        if (fd < 0) {
            errno = EINVAL;
            return -1;
        }
        int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return -1;
        BlockOutput *out = blockOutputOpen(own, true, handleName(sf));
        if (!out) {
            int errnum = errno;
            close(own);
            errno = errnum;
            return -1;
        }
        fclose(sf->file.plain);
        sf->file.plain = NULL;
        h->blockOut = out;
        sf->file.gz = reinterpret_cast<struct gzFile_s *>(out);
    }
    if (!blockOutputSetFormat(h->blockOut, format)) return -1;      // errno set
    return blockOutputConfigure(h->blockOut, level, threads) ? 0 : -1;  // errno set
}

int kestroSetCompression(kestroFile *sf, int level, int threads) {
    Handle *h = sf ? handleOf(sf) : nullptr;
    if (!h || !h->blockOut || h->written || sf->buffer.left > 0) {
        errno = EINVAL;
        return -1;
    }
    return blockOutputConfigure(h->blockOut, level, threads) ? 0 : -1;  // errno set
}

int kestroSetReadBuffer(kestroFile *sf, uint64_t bytes) {
    if (!sf || isWriting(sf) || sf->isStdin || handleOf(sf)->begun || sf->buffer.left != 0 ||
        bytes < 16384 || bytes > (64u << 20)) {
        errno = EINVAL;
        return -1;
    }
    if (bytes == sf->buffer.capacity) return 0;
    char *data = (char *)malloc(bytes);
    if (!data) {
        errno = ENOMEM;
        return -1;
    }
    free(sf->buffer.data);
    sf->buffer.data = data;
    sf->buffer.capacity = bytes;
    sf->buffer.offset = 0;
    return 0;
}

int kestroSetRules(kestroFile *sf, kestroRules rules) {
    int32_t value;
    memcpy(&value, &rules, sizeof value);
    Handle *h = sf ? handleOf(sf) : nullptr;
    if (!h || (value != kestroRulesDefault && value != kestroRulesStrict) || (!isWriting(sf) && h->begun)) {
        errno = EINVAL;
        return -1;
    }
    h->rules = rules;
    if (!isWriting(sf) && !h->isStream) findLead(h);
    return 0;
}

uint64_t kestroRecordsRead(const kestroFile *sf) { return sf ? handleOf(sf)->records : 0; }

namespace kestro_internal {

const char *handleName(const kestroFile *sf) { return streamName(sf); }

void holdMate(kestroFile *sf, kestroRecord *record) { handleOf(sf)->mateHeld = record; }

void attachSplitReading(kestroFile *sf, SplitReading *split) { handleOf(sf)->split = split; }
SplitReading *splitReadingOf(const kestroFile *sf) { return sf ? handleOf(sf)->split : nullptr; }

bool readsStrictly(const kestroFile *sf) { return handleOf(sf)->rules == kestroRulesStrict; }

}  // namespace kestro_internal

uint64_t kestroBytesRead(const kestroFile *sf) {
    if (!sf) return 0;
    if (sf->isStdin) return sf->buffer.total - sf->buffer.left;
    return handleOf(sf)->bytesRead - sf->buffer.left;
}

uint64_t kestroCompressedBytesRead(const kestroFile *sf) {
    if (!sf) return 0;
    const Handle *h = handleOf(sf);
    if (h->compressedIn) return compressedInputCompressedOffset(h->compressedIn);
    return kestroBytesRead(sf);
}

kestroFileType kestroGuessType(kestroFile *sf) {
    requireGiven(sf, "guess the type", "file handle");
    if (sf->type != kestroTypeUnknown) return sf->type;
    // A stream's type was guessed from what it read ahead: it cannot be read
    // again from its start.
    if (handleOf(sf)->typeDeferred && !handleOf(sf)->begun) {
        finishDeferredType(handleOf(sf));
        return sf->type;
    }
    if (sf->options->mode != seqOpenModeRead || handleOf(sf)->isStream) return kestroTypeUnknown;
    kestroFileType result = kestroTypeUnknown;
    if (!sf->eof) {
        for (;;) {
            if (sf->buffer.left == 0 && fillBuffer(sf) == 0) return kestroTypeUnknown;
            result = firstMarker(sf->buffer.data, sf->buffer.left);
            if (result != kestroTypeUnknown || sf->eof) break;
            sf->buffer.left = 0;
        }
    }
    rewindStream(sf);
    sf->type = result;
    return result;
}

void kestroReset(kestroFile *sf) {
    if (!sf || sf->options->mode == seqOpenModeWrite) return;
    if (sf->isStdin) {
        sf->buffer.offset = 0;
        sf->buffer.left = sf->buffer.total;
        sf->eof = true;
        sf->state = 0;
        handleOf(sf)->records = handleOf(sf)->lines = 0;
        handleOf(sf)->begun = false;
        return;
    }
    if (handleOf(sf)->isStream)
        raiseError(kestroErrorMisuse, 0, streamName(sf), "Cannot rewind %s: a stream can be read only once.\n",
                   streamName(sf));
    rewindStream(sf);
    Handle *h = handleOf(sf);
    if (h->mateHeld != sf->record) kestroFreeRecord(h->mateHeld);
    h->mateHeld = nullptr;
    kestroFreeRecord(sf->record);
    sf->record = NULL;
}

void kestroClose(kestroFile *sf) {
    if (!sf) return;
    Handle *h = handleOf(sf);
    // Pending output goes first. A failure in it or in closing is reported
    // once everything is freed, so that a handler that unwinds leaks nothing.
    std::exception_ptr pending;
    int closeError = 0;
    std::string name = streamName(sf);
    if (isWriting(sf)) {
        try {
            if (sf->buffer.left > 0) freshDataToFile(sf);
        } catch (...) {
            pending = std::current_exception();
        }
        if (h->blockOut) {
            BlockOutput *out = h->blockOut;
            h->blockOut = nullptr;
            sf->file.gz = nullptr;
            try {
                blockOutputClose(out);  // frees itself before it reports
            } catch (...) {
                if (!pending) pending = std::current_exception();
            }
        } else if (sf->file.plain) {
            // Closing a written stream is where a full disk often shows first.
            if (fclose(sf->file.plain) != 0) closeError = errno;
            sf->file.plain = NULL;
        }
    }
    discardHandle(h);
    if (pending) std::rethrow_exception(pending);
    if (closeError)
        raiseError(kestroErrorWrite, closeError, name.c_str(), "Failed to write %s: %s\n", name.c_str(),
                   strerror(closeError));
}

// ---------------------------------------------------------------------------
// Readers

// Bytes the header state machine acts on, as a bit mask over values 0..63.
static const uint64_t bitTab = 1ull << '\t', bitLf = 1ull << '\n', bitCr = 1ull << '\r',
                      bitSpace = 1ull << ' ';

static inline bool inMask(unsigned char c, uint64_t mask) { return c < 64 && (mask >> c) & 1; }

// A BGZF file without its end-of-file block was probably cut at a block
// boundary. Other tools write such files, so the default rules say so once
// and read on; the strict rules fail once every record before the cut is
// read.
static void reportMissingBgzfEnd(Handle *h, bool atEnd) {
    if (h->bgzfWarned || !h->compressedIn || !compressedInputMissesBgzfEnd(h->compressedIn)) return;
    const char *name = streamName(&h->file);
    if (h->rules == kestroRulesStrict) {
        if (!atEnd) return;
        h->bgzfWarned = true;
        raiseError(kestroErrorData, 0, name, "Failed to read %s: no BGZF end-of-file block: the file is truncated\n",
                   name);
    }
    h->bgzfWarned = true;
    warn(kestroErrorData, name, "%s has no BGZF end-of-file block: the file is probably truncated.\n", name);
}

static kestroRecord *endOfInput(kestroFile *sf, kestroRecord *record) {
    // The handle holds the record until the end is confirmed: a failure
    // unwound from here leaves it to kestroClose.
    reportMissingBgzfEnd(handleOf(sf), true);
    if (!record) record = sf->record;  // given none, the handle's own
    if (handleOf(sf)->mateHeld == record) handleOf(sf)->mateHeld = nullptr;
    kestroFreeRecord(record);
    sf->record = NULL;
    return NULL;
}

static void terminate(kestroString *s) {
    if (s) s->data[s->length] = 0;
}

static kestroRecord *finishRecord(kestroFile *sf, kestroRecord *record) {
    terminate(record->name);
    terminate(record->comment);
    terminate(record->sequence);
    if (record->type == kestroTypeFastq) terminate(record->quality);
    sf->record = record;
    return record;
}

// The first byte in [p, end) that is in `mask`, or end. One memchr per byte
// of the mask (at most four), each searching only up to the nearest hit yet.
static const char *findFirstOf(const char *p, const char *end, uint64_t mask) {
    for (; mask != 0; mask &= mask - 1) {
        const char *hit = (const char *)memchr(p, __builtin_ctzll(mask), end - p);
        if (hit) end = hit;
    }
    return end;
}

// Appends to `field` the run of bytes from *p that are not in `stops`, less
// those in `dropped`, and leaves *p at the first stop byte or at `end`.
static void takeHeaderRun(kestroString *field, const char **p, const char *end, uint64_t stops,
                          uint64_t dropped) {
    const char *stop = findFirstOf(*p, end, stops);
    for (const char *run = *p; run < stop;) {
        const char *q = findFirstOf(run, stop, dropped);
        appendBytes(field, run, q - run);
        run = q + 1;  // past a dropped byte
    }
    *p = stop;
}

// The byte-wise part of both readers: the text before the first marker, the
// header line, and (FASTQ) the separator line. Runs from `state` until a
// sequence or quality section begins, positioned at its first byte, and
// returns fastqInSequence or fastqInQuality; or returns inputEnded. FASTA
// passes marker '>' and drops TAB as well as CR in the header.
static int readHeaderBytes(kestroFile *sf, kestroRecord *record, int state, char marker,
                           uint64_t dropped, bool *consumedAny) {
    Handle *h = handleOf(sf);
    uint64_t nameStops = h->rules == kestroRulesStrict ? bitSpace | bitTab | bitLf : bitSpace | bitLf;
    for (;;) {
        ensureReadable(sf);
        if (sf->buffer.left == 0) {
            if (sf->eof || fillBuffer(sf) == 0) return inputEnded;
        }
        *consumedAny = true;
        const char *p = sf->buffer.data + sf->buffer.offset;
        const char *end = p + sf->buffer.left;
        while (p < end) {
            switch (state) {
            case fastqInName:
                takeHeaderRun(record->name, &p, end, nameStops, dropped);
                if (p < end) {
                    bool lineEnds = *p++ == '\n';
                    h->lines += lineEnds;
                    state = lineEnds ? fastqInSequence : fastqInComment;
                }
                break;
            case fastqInComment:
                takeHeaderRun(record->comment, &p, end, bitLf, dropped);
                if (p < end) {
                    p++;
                    h->lines++;
                    state = fastqInSequence;
                }
                break;
            case fastqInSequence:
            case fastqInQuality:
                while (p < end && inMask((unsigned char)*p, dropped)) p++;
                if (p < end) {
                    sf->buffer.left -= p - (sf->buffer.data + sf->buffer.offset);
                    sf->buffer.offset = p - sf->buffer.data;
                    return state;
                }
                break;
            case fastqInSeparator: {
                const char *lf = (const char *)memchr(p, '\n', end - p);
                p = lf ? lf + 1 : end;
                if (lf) {
                    h->lines++;
                    state = fastqInQuality;
                }
                break;
            }
            default: {  // fastqSeekHeader
                const char *hit = (const char *)memchr(p, marker, end - p);
                const char *skipped = hit ? hit : end;
                for (const char *q = p; (q = (const char *)memchr(q, '\n', skipped - q)) != nullptr; q++) h->lines++;
                p = hit ? hit + 1 : end;
                if (hit) {
                    h->recordLine = h->lines + 1;
                    state = fastqInName;
                }
                break;
            }
            }
        }
        sf->buffer.offset = 0;
        sf->buffer.left = 0;
    }
}

// Reads the lines of a sequence or quality section into `field`, a whole
// line per memchr and copy. Stops at the end of input, or at a line whose
// first byte is `marker` once `field` holds at least `minLength` bytes; the
// marker is consumed and true returned. A CR directly before a LF is not
// part of the line, also when the fills divide the two.
static bool readLines(kestroFile *sf, kestroString *field, char marker, uint64_t minLength) {
    bool lineStart = true;
    bool crPending = false;  // the line so far ends in a CR that a LF may follow
    for (;;) {
        ensureReadable(sf);
        if (sf->buffer.left == 0) {
            if (sf->eof || fillBuffer(sf) == 0) return false;
        }
        const char *p = sf->buffer.data + sf->buffer.offset;
        if (lineStart && *p == marker && field->length >= minLength) {
            forwardBufferOne(sf);
            return true;
        }
        const char *lf = (const char *)memchr(p, '\n', sf->buffer.left);
        if (!lf) {
            appendBytes(field, p, sf->buffer.left);
            crPending = p[sf->buffer.left - 1] == '\r';
            sf->buffer.offset = 0;
            sf->buffer.left = 0;
            lineStart = false;
            continue;
        }
        uint64_t lineLength = lf - p;
        handleOf(sf)->lines++;
        if (lineLength == 0) {
            if (crPending) field->length--;
        } else {
            appendBytes(field, p, lineLength - (p[lineLength - 1] == '\r'));
        }
        sf->buffer.offset += lineLength + 1;
        sf->buffer.left -= lineLength + 1;
        lineStart = true;
        crPending = false;
    }
}

// The first read of a handle: a stream's type is settled, and under the
// strict rules the text must begin with a record.
static void firstRead(Handle *h) {
    h->begun = true;
    bool strict = h->rules == kestroRulesStrict;
    if (h->leadFound && strict && (!h->leadStartsLine || (h->leadByte != '>' && h->leadByte != '@'))) {
        const char *name = streamName(&h->file);
        std::string lineFirst = printableBytes(&h->leadByte, 1);
        if (!h->leadStartsLine) lineFirst = "white space";
        else lineFirst = "'" + lineFirst + "'";
        h->file.eof = true;
        h->file.buffer.left = 0;
        raiseError(kestroErrorFormat, kestroTypeUnknown, name, "%s: not FASTA or FASTQ: line %llu begins with %s\n", name,
                   (unsigned long long)h->leadLine, lineFirst.c_str());
    }
    if (h->typeDeferred) finishDeferredType(h);
    reportMissingBgzfEnd(h, false);
}

// How a FASTQ record ended, for the strict rules.
// fastqWholeAscii: whole, its sequence and quality already seen to be ASCII.
enum fastqEnding { fastqWhole, fastqWholeAscii, fastqCutInHeader, fastqCutBeforeSeparator };

[[noreturn]] static void failFastqRecord(kestroFile *sf, const kestroRecord *record, const char *problem,
                                          ...) __attribute__((format(printf, 3, 4)));
static void failFastqRecord(kestroFile *sf, const kestroRecord *record, const char *problem, ...) {
    Handle *h = handleOf(sf);
    char detail[512];
    va_list args;
    va_start(args, problem);
    vsnprintf(detail, sizeof detail, problem, args);
    va_end(args);
    const char *name = streamName(sf);
    std::string recordName = printableBytes(record->name->data, record->name->length);
    // A record that breaks the rules ends the reading: later reads give null.
    sf->eof = true;
    sf->buffer.left = 0;
    // A split numbers its records and lines from its own start: the file's
    // numbers, or the split's fault, come from reading the file whole.
    explainSplitFailure(sf);
    raiseError(kestroErrorFormat, kestroTypeFastq, name, "FASTQ record %llu (%s) at line %llu of %s: %s\n",
               (unsigned long long)h->records, recordName.c_str(), (unsigned long long)h->recordLine, name, detail);
}

// The first byte at or above 0x80 in [p, p + n), or null.
static const char *firstNonAscii(const char *p, uint64_t n) {
    uint64_t i = 0;
#ifdef __SSE2__
    // 32 bytes a step: the sign bits of two 16-byte loads, or-ed.
    for (; i + 32 <= n; i += 32) {
        __m128i a = _mm_loadu_si128((const __m128i *)(p + i)), b = _mm_loadu_si128((const __m128i *)(p + i + 16));
        if (_mm_movemask_epi8(_mm_or_si128(a, b))) break;
    }
#endif
    const uint64_t high = 0x8080808080808080ull;
    uint64_t w;
    // Whole words up to the word holding such a byte; the last bytes as one
    // word that ends with them. Only a hit is looked at byte by byte.
    for (; i + 8 <= n; i += 8) {
        memcpy(&w, p + i, 8);
        if (w & high) goto found;
    }
    if (n >= 8) {
        memcpy(&w, p + n - 8, 8);
        if (!(w & high)) return nullptr;
        i = n - 8;
    }
found:
    for (; i < n; i++)
        if ((unsigned char)p[i] >= 0x80) return p + i;
    return nullptr;
}

// The first '\n' in [p, end), or null, and in *high the sign bits of the
// bytes before it or-ed together (non-zero when one is not ASCII): the
// strict rules' check made in the same pass over a line as its search.
// Whole 32-byte steps read only bytes inside [p, end); those past the line's
// end are in no sign bit kept.
static inline const char *findLineEnd(const char *p, const char *end, unsigned *high) {
    unsigned seen = 0;
#ifdef __SSE2__
    const __m128i newline = _mm_set1_epi8('\n');
    __m128i gathered = _mm_setzero_si128();
    for (; end - p >= 32; p += 32) {
        __m128i a = _mm_loadu_si128((const __m128i *)p), b = _mm_loadu_si128((const __m128i *)(p + 16));
        unsigned ends = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(a, newline)) |
                        (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(b, newline)) << 16;
        if (ends) {
            unsigned signs = (unsigned)_mm_movemask_epi8(a) | (unsigned)_mm_movemask_epi8(b) << 16;
            // The bytes below the first newline: the bits under its lowest set bit.
            *high = seen | (unsigned)_mm_movemask_epi8(gathered) | (signs & ((ends & -ends) - 1));
            return p + __builtin_ctz(ends);
        }
        gathered = _mm_or_si128(gathered, _mm_or_si128(a, b));
    }
    seen = (unsigned)_mm_movemask_epi8(gathered);
#endif
    for (; p < end; p++) {
        if (*p == '\n') break;
        seen |= (unsigned char)*p & 0x80;
    }
    *high = seen;
    return p < end ? p : nullptr;
}

// As findLineEnd, for a line expected to be `expected` bytes long (reads of
// one length, a quality as long as its sequence): where the byte there is
// its '\n', one pass with no early exit checks that none comes before it.
// Any other line is searched for as findLineEnd does; the same end results.
static inline const char *findLineEndAt(const char *p, const char *end, uint64_t expected, unsigned *high) {
#ifdef __SSE2__
    if (expected >= 32 && (uint64_t)(end - p) > expected && p[expected] == '\n') {
        const __m128i newline = _mm_set1_epi8('\n');
        __m128i ends = _mm_setzero_si128(), gathered = _mm_setzero_si128();
        // Whole 32-byte steps, then the step that ends with the line.
        for (uint64_t i = 0;; i += 32) {
            const char *at = i + 32 <= expected ? p + i : p + expected - 32;
            __m128i a = _mm_loadu_si128((const __m128i *)at), b = _mm_loadu_si128((const __m128i *)(at + 16));
            ends = _mm_or_si128(ends, _mm_or_si128(_mm_cmpeq_epi8(a, newline), _mm_cmpeq_epi8(b, newline)));
            gathered = _mm_or_si128(gathered, _mm_or_si128(a, b));
            if (i + 32 >= expected) break;
        }
        if (!_mm_movemask_epi8(ends)) {
            *high = (unsigned)_mm_movemask_epi8(gathered);
            return p + expected;
        }
    }
#endif
    (void)expected;
    return findLineEnd(p, end, high);
}

// A FASTQ record as the strict rules want it: its '+' line, a quality as
// long as its sequence, not cut short, and both of ASCII bytes (a record's
// quality pairs one byte with each base).
static kestroRecord *finishFastq(kestroFile *sf, kestroRecord *record, fastqEnding ending) {
    Handle *h = handleOf(sf);
    h->records++;
    finishRecord(sf, record);
    if (h->rules != kestroRulesStrict) return record;
    if (ending == fastqCutInHeader) failFastqRecord(sf, record, "the input ends after its header");
    if (ending == fastqCutBeforeSeparator) failFastqRecord(sf, record, "the input ends before its '+' line");
    uint64_t sequence = record->sequence->length, quality = record->quality->length;
    if (sequence != quality) {
        // The reader takes sequence lines up to a '+' line, so a missing '+'
        // line shows as a sequence that ran on into the next header.
        if (memchr(record->sequence->data, '@', sequence)) failFastqRecord(sf, record, "no '+' line after its sequence");
        failFastqRecord(sf, record, "quality is %llu bytes long, the sequence %llu%s", (unsigned long long)quality,
                        (unsigned long long)sequence, quality < sequence ? ": the input ends inside the record" : "");
    }
    if (ending == fastqWholeAscii) return record;
    if (const char *bad = firstNonAscii(record->sequence->data, sequence))
        failFastqRecord(sf, record, "its sequence holds byte 0x%02x, which is not ASCII, at position %llu",
                        (unsigned char)*bad, (unsigned long long)(bad - record->sequence->data));
    if (const char *bad = firstNonAscii(record->quality->data, quality))
        failFastqRecord(sf, record, "its quality holds byte 0x%02x, which is not ASCII, at position %llu",
                        (unsigned char)*bad, (unsigned long long)(bad - record->quality->data));
    return record;
}

// What both readers do first. An exhausted handle frees the record given
// and yields null, whatever its type; a handle of another type is a
// misuse; then the record given is emptied, or a new one made. False means
// the reader returns null (the end of the input, or no memory for a record).
static bool beginRecord(kestroFile *sf, kestroRecord **record, kestroFileType type, const char *otherType) {
    Handle *h = handleOf(sf);
    if (!h->begun) firstRead(h);
    if (sf->eof && sf->buffer.left == 0) {
        endOfInput(sf, *record);
        return false;
    }
    if (sf->type != type) raiseError(kestroErrorMisuse, 0, NULL, "%s\n", otherType);
    if (sf->state == fastqInName) h->recordLine = h->lines + 1;
    // The record the handle holds is its own: given no record, the reader
    // fills that one again rather than dropping it (a caller that keeps a
    // record past the next read takes it first by clearing sf->record).
    if (!*record) *record = sf->record;
    if (*record)
        clearRecord(*record, type);
    else
        *record = newRecord(type);
    // The handle holds the record from here on, so that a failure while it
    // is filled, unwound by an error handler, leaves it to kestroClose.
    if (*record) sf->record = *record;
    return *record != NULL;
}

// What every reader checks first: a handle, open for reading.
static void beginReadCall(kestroFile *sf) {
    requireGiven(sf, "read", "file handle");
    ensureReadable(sf);
}

static bool readPlainFastaRecord(kestroFile *sf, kestroRecord *record);

kestroRecord *kestroReadFasta(kestroFile *sf, kestroRecord *record) {
    beginReadCall(sf);
    if (!beginRecord(sf, &record, kestroTypeFasta, "Cannot read fasta record from a fastq file.")) return NULL;
    if (sf->state == fastaInName && readPlainFastaRecord(sf, record)) {
        handleOf(sf)->records++;
        return finishRecord(sf, record);
    }
    bool consumedAny = false;
    // The default rules drop TAB from headers; the strict ones keep it.
    uint64_t dropped = handleOf(sf)->rules == kestroRulesStrict ? bitCr : bitTab | bitCr;
    int state = readHeaderBytes(sf, record, sf->state, '>', dropped, &consumedAny);
    if (state == inputEnded && !consumedAny) return endOfInput(sf, record);
    if (state == fastaInSequence && readLines(sf, record->sequence, '>', 0)) sf->state = fastaInName;
    handleOf(sf)->records++;
    return finishRecord(sf, record);
}

// A record that lies whole in the buffer on its usual lines, found where
// it lies: its fields, and the byte after its last line.
struct PlainRecord {
    const char *name, *nameEnd, *comment, *commentEnd;
    const char *sequence, *sequenceEnd, *quality, *qualityEnd;
    const char *next;
    uint64_t lines;
    bool ascii;  // a FASTQ sequence and quality of ASCII bytes only
};

// A header line as the plain finders need it: where it ends, and its first
// space, first TAB and whether it holds a CR, all found in one pass.
struct HeaderLine {
    const char *end;    // its '\n'
    const char *space;  // the first ' ' before it, or null
    const char *tab;    // the first '\t' before it, or null
    bool cr;            // a '\r' before it
};

// The header line from p, looked for in [p, limit): false if no '\n' is
// there. As findLineEnd, 32 bytes a step inside [p, limit), only the bytes
// before the line's end counted.
static inline bool scanHeaderLine(const char *p, const char *limit, HeaderLine *line) {
    line->space = line->tab = nullptr;
    line->cr = false;
#ifdef __SSE2__
    const auto matches = [](__m128i a, __m128i b, char c) {
        __m128i wanted = _mm_set1_epi8(c);
        return (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(a, wanted)) |
               (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(b, wanted)) << 16;
    };
    for (; limit - p >= 32; p += 32) {
        __m128i a = _mm_loadu_si128((const __m128i *)p), b = _mm_loadu_si128((const __m128i *)(p + 16));
        unsigned ends = matches(a, b, '\n');
        unsigned before = ends ? (ends & -ends) - 1 : ~0u;
        unsigned spaces = matches(a, b, ' ') & before, tabs = matches(a, b, '\t') & before;
        if (spaces && !line->space) line->space = p + __builtin_ctz(spaces);
        if (tabs && !line->tab) line->tab = p + __builtin_ctz(tabs);
        if (matches(a, b, '\r') & before) line->cr = true;
        if (ends) {
            line->end = p + __builtin_ctz(ends);
            return true;
        }
    }
#endif
    for (; p < limit; p++) {
        if (*p == '\n') {
            line->end = p;
            return true;
        }
        if (*p == ' ' && !line->space) line->space = p;
        if (*p == '\t' && !line->tab) line->tab = p;
        if (*p == '\r') line->cr = true;
    }
    return false;
}

// Splits a header line whose CRs (and, for FASTA under the default rules,
// TABs) the caller has ruled out: the name ends at a space (or, under the
// strict rules, a TAB), the comment is the rest.
static void splitPlainHeader(const Handle *h, const char *header, const HeaderLine &line, PlainRecord *r) {
    const char *headerEnd = line.end;
    const char *nameEnd = line.space ? line.space : headerEnd;
    if (h->rules == kestroRulesStrict && line.tab && line.tab < nameEnd) nameEnd = line.tab;
    r->name = header;
    r->nameEnd = nameEnd;
    r->comment = nameEnd < headerEnd ? nameEnd + 1 : headerEnd;
    r->commentEnd = headerEnd;
}

// The common FASTQ record, the handle standing just past its '@': four lines
// that lie whole in the buffer, each sequence and quality on one line of
// equal length, no CR, and the next record's '@' (or the end of the input)
// right behind. Each line is found in one pass over it. Anything else returns
// false having consumed nothing, and the general reader below takes the
// record from its start, so both give the same record.
static bool findPlainFastqRecord(kestroFile *sf, PlainRecord *r) {
    const char *header = sf->buffer.data + sf->buffer.offset;
    const char *end = header + sf->buffer.left;
    HeaderLine line;
    if (!scanHeaderLine(header, end, &line)) return false;
    const char *sequence = line.end + 1;
    unsigned sequenceHigh, qualityHigh;
    Handle *h = handleOf(sf);
    const char *sequenceEnd = findLineEndAt(sequence, end, h->lastSequenceLength, &sequenceHigh);
    if (!sequenceEnd) return false;
    const char *separator = sequenceEnd + 1;
    if (separator == end || *separator != '+') return false;
    // The separator line is nearly always a lone '+'.
    const char *separatorEnd = separator + 1 < end && separator[1] == '\n'
                                   ? separator + 1
                                   : (const char *)memchr(separator, '\n', end - separator);
    if (!separatorEnd) return false;
    const char *quality = separatorEnd + 1;
    const char *qualityEnd = findLineEndAt(quality, end, sequenceEnd - sequence, &qualityHigh);
    if (!qualityEnd) return false;
    const char *next = qualityEnd + 1;
    uint64_t sequenceLength = sequenceEnd - sequence, qualityLength = qualityEnd - quality;
    // A longer quality would also end at the next '@'; equal is the common
    // case and keeps this test simple. An empty sequence, or one that begins
    // with '+', has no sequence line here.
    if (sequenceLength == 0 || qualityLength != sequenceLength || sequence[0] == '+') return false;
    if (next < end ? *next != '@' : !sf->eof) return false;  // more quality may follow
    // The general reader drops every CR in a header, and a CR that begins or
    // ends a sequence or quality line; such a record is left to it. A CR
    // inside those lines is kept by both.
    if (sequence[0] == '\r' || sequenceEnd[-1] == '\r' || quality[0] == '\r' || qualityEnd[-1] == '\r' || line.cr)
        return false;
    splitPlainHeader(h, header, line, r);
    h->lastSequenceLength = sequenceLength;
    r->sequence = sequence;
    r->sequenceEnd = sequenceEnd;
    r->quality = quality;
    r->qualityEnd = qualityEnd;
    r->ascii = !(sequenceHigh | qualityHigh);
    r->next = next;
    r->lines = 4;
    return true;
}

// The common FASTA record, the handle standing just past its '>': a header
// line and one sequence line that lie whole in the buffer, no CR in either,
// no TAB in the header under the default rules (which drop it), and the
// next record's '>' (or the end of the input) right behind. As the FASTQ
// one, it consumes nothing when it returns false.
static bool findPlainFastaRecord(kestroFile *sf, PlainRecord *r) {
    const char *header = sf->buffer.data + sf->buffer.offset;
    const char *end = header + sf->buffer.left;
    HeaderLine line;
    if (!scanHeaderLine(header, end, &line)) return false;
    const char *sequence = line.end + 1;
    if (sequence == end || *sequence == '>' || *sequence == '\n' || *sequence == '\r' || *sequence == '\t')
        return false;
    const char *sequenceEnd = (const char *)memchr(sequence, '\n', end - sequence);
    if (!sequenceEnd || sequenceEnd[-1] == '\r') return false;
    const char *next = sequenceEnd + 1;
    if (next < end ? *next != '>' : !sf->eof) return false;  // more sequence may follow
    const Handle *h = handleOf(sf);
    if (line.cr || (line.tab && h->rules != kestroRulesStrict)) return false;
    splitPlainHeader(h, header, line, r);
    r->sequence = sequence;
    r->sequenceEnd = sequenceEnd;
    r->quality = r->qualityEnd = nullptr;
    r->next = next;
    r->lines = 2;
    return true;
}

// Moves the handle past a record found by the two above: past the next
// record's marker, or to the end of the input.
static void passPlainRecord(kestroFile *sf, const PlainRecord &r, int endState) {
    Handle *h = handleOf(sf);
    h->lines += r.lines;
    const char *next = r.next;
    if (next < sf->buffer.data + sf->buffer.offset + sf->buffer.left) {
        next++;  // the next record's marker
        sf->state = fastqInName;
    } else {
        sf->state = endState;  // the record ended with the input
    }
    sf->buffer.left -= next - (sf->buffer.data + sf->buffer.offset);
    sf->buffer.offset = next - sf->buffer.data;
}

static void copyPlainRecord(kestroRecord *record, const PlainRecord &r) {
    appendBytes(record->name, r.name, r.nameEnd - r.name);
    if (r.comment < r.commentEnd) appendBytes(record->comment, r.comment, r.commentEnd - r.comment);
    appendBytes(record->sequence, r.sequence, r.sequenceEnd - r.sequence);
    if (r.quality) appendBytes(record->quality, r.quality, r.qualityEnd - r.quality);
}

static bool readPlainFastqRecord(kestroFile *sf, kestroRecord *record, bool *ascii) {
    PlainRecord r;
    if (!findPlainFastqRecord(sf, &r)) return false;
    copyPlainRecord(record, r);
    passPlainRecord(sf, r, fastqInSeparator);
    *ascii = r.ascii;
    return true;
}

static bool readPlainFastaRecord(kestroFile *sf, kestroRecord *record) {
    PlainRecord r;
    if (!findPlainFastaRecord(sf, &r)) return false;
    copyPlainRecord(record, r);
    passPlainRecord(sf, r, fastaInName);
    return true;
}

kestroRecord *kestroReadFastq(kestroFile *sf, kestroRecord *record) {
    beginReadCall(sf);
    if (!beginRecord(sf, &record, kestroTypeFastq, "Cannot read fastq record from a fasta file.")) return NULL;
    ensureReadable(sf);
    bool ascii;
    if (sf->state == fastqInName && readPlainFastqRecord(sf, record, &ascii))
        return finishFastq(sf, record, ascii ? fastqWholeAscii : fastqWhole);
    bool consumedAny = false;
    int state = readHeaderBytes(sf, record, sf->state, '@', bitCr, &consumedAny);
    if (state == inputEnded && !consumedAny) return endOfInput(sf, record);
    if (state == inputEnded) return finishFastq(sf, record, fastqCutInHeader);
    if (state == fastqInSequence) {
        if (!readLines(sf, record->sequence, '+', 0)) return finishFastq(sf, record, fastqCutBeforeSeparator);
        sf->state = fastqInSeparator;
        state = readHeaderBytes(sf, record, fastqInSeparator, '@', bitCr, &consumedAny);
    }
    // '@' is also a quality value (Phred 31), so a quality line may begin
    // with it: such a line ends the record only once the quality is as long
    // as the sequence.
    if (state == fastqInQuality && readLines(sf, record->quality, '@', record->sequence->length))
        sf->state = fastqInName;
    return finishFastq(sf, record, fastqWhole);
}

kestroRecord *kestroRead(kestroFile *sf, kestroRecord *record) {
    beginReadCall(sf);
    Handle *h = handleOf(sf);
    if (!h->begun) firstRead(h);
    if (SplitReading *split = handleOf(sf)->split) return readSplitRecord(sf, split, record);
    if (sf->eof && sf->buffer.left == 0) return endOfInput(sf, record);
    if (sf->type == kestroTypeFasta) return kestroReadFasta(sf, record);
    if (sf->type == kestroTypeFastq) return kestroReadFastq(sf, record);
    return NULL;
}

static inline kestroBytes bytesOf(const char *begin, const char *end) {
    return begin < end ? kestroBytes{begin, (uint64_t)(end - begin)} : kestroBytes{nullptr, 0};
}

bool kestroReadView(kestroFile *sf, kestroRecordView *view) {
    beginReadCall(sf);
    requireGiven(view, "read", "record view");
    Handle *h = handleOf(sf);
    if (!h->begun) firstRead(h);
    if (h->split) return readSplitView(sf, h->split, view);
    return readUnsplitView(sf, view);
}

bool kestro_internal::readUnsplitView(kestroFile *sf, kestroRecordView *view) {
    Handle *h = handleOf(sf);
    // A record found where it lies is viewed there. Under the strict rules
    // a FASTQ sequence or quality must be ASCII: one that is not is left to
    // the record reader, which fails on it as it would on any record.
    bool plain = sf->state == fastqInName && sf->buffer.left > 0;
    PlainRecord r;
    if (plain && sf->type == kestroTypeFastq && findPlainFastqRecord(sf, &r) &&
        (h->rules != kestroRulesStrict || r.ascii)) {
        h->recordLine = h->lines + 1;
        passPlainRecord(sf, r, fastqInSeparator);
    } else if (plain && sf->type == kestroTypeFasta && findPlainFastaRecord(sf, &r)) {
        h->recordLine = h->lines + 1;
        passPlainRecord(sf, r, fastaInName);
    } else {
        // The reader of the handle's type; a handle of unknown type gives
        // nothing, as kestroRead does.
        const kestroRecord *record;
        if (sf->type == kestroTypeFasta)
            record = kestroReadFasta(sf, sf->record);
        else if (sf->type == kestroTypeFastq)
            record = kestroReadFastq(sf, sf->record);
        else
            record = sf->eof && sf->buffer.left == 0 ? endOfInput(sf, nullptr) : nullptr;
        if (!record) return false;
        *view = viewOfRecord(record);
        return true;
    }
    h->records++;
    *view = kestroRecordView{sf->type, bytesOf(r.name, r.nameEnd), bytesOf(r.comment, r.commentEnd),
                             bytesOf(r.sequence, r.sequenceEnd), bytesOf(r.quality, r.qualityEnd)};
    return true;
}

// ---------------------------------------------------------------------------
// Writers

// appendToBuffer with its common case inline: the bytes fit in the free
// room without filling it, so one copy and no flush.
static inline void putBytes(kestroFile *sf, const char *bytes, uint64_t count) {
    if (count < sf->buffer.capacity - sf->buffer.left) {
        memcpy(sf->buffer.data + sf->buffer.left, bytes, count);
        sf->buffer.left += count;
    } else {
        appendToBuffer(sf, bytes, count);
    }
}

static void appendString(kestroFile *sf, const kestroString *s) {
    if (s) putBytes(sf, s->data, s->length);
}

// Option fields are read as the bytes a C caller may have put there: any
// non-zero includeComment is true, any caseMode but lower and upper is as-is.
static bool includesComment(const kestroWriteOptions *options) {
    unsigned char flag;
    memcpy(&flag, &options->includeComment, 1);
    return flag != 0;
}

static void convertCase(kestroString *s, const kestroWriteOptions *options) {
    int32_t mode;
    memcpy(&mode, &options->caseMode, sizeof mode);
    if (!s || (mode != kestroCaseLower && mode != kestroCaseUpper)) return;
    char first = mode == kestroCaseLower ? 'A' : 'a';
    char *p = s->data, *end = p + s->length;
    for (; p < end; p++)
        if ((unsigned char)(*p - first) < 26) *p ^= 0x20;
}

static void writeHeader(kestroFile *sf, char marker, const kestroRecord *record,
                        const kestroWriteOptions *options) {
    putBytes(sf, &marker, 1);
    appendString(sf, record->name);
    if (includesComment(options) && record->comment && record->comment->length > 0) {
        putBytes(sf, " ", 1);
        appendString(sf, record->comment);
    }
    putBytes(sf, "\n", 1);
}

// A record has been written. gzip output is cut into blocks at record
// boundaries, so the record's bytes go to the compressor now, marked whole.
static inline void endRecord(kestroFile *sf) {
    Handle *h = handleOf(sf);
    h->written = true;
    h->recordsWritten++;
    if (!h->blockOut) return;
    if (sf->buffer.left > 0) blockOutputWrite(h->blockOut, sf->buffer.data, sf->buffer.left);
    sf->buffer.left = 0;
    blockOutputEndRecord(h->blockOut);
}

// The first record of a write handle: gzip output's default level depends
// on the format.
static void firstRecord(kestroFile *sf, bool fastq) {
    Handle *h = handleOf(sf);
    if (h->blockOut && !h->written) blockOutputFirstRecord(h->blockOut, fastq);
}

// What both writers check first: a handle open for writing and a record;
// under the strict rules, a record that reads back as written. The first
// record written gives the handle its type.
static void beginWriteCall(kestroFile *sf, const kestroRecord *record, const kestroWriteOptions *options,
                           bool fastq) {
    requireGiven(sf, "write", "file handle");
    requireGiven(record, "write", "record");
    ensureWriteable(sf);
    const Handle *h = handleOf(sf);
    if (h->rules == kestroRulesStrict)
        checkRecordWritable(record, fastq, fastq ? 0 : options->lineWidth, includesComment(options),
                            streamName(sf), h->recordsWritten + 1);
    if (sf->type == kestroTypeUnknown) {
        sf->type = fastq ? kestroTypeFastq : kestroTypeFasta;
        firstRecord(sf, fastq);
    }
}

void kestroWriteFasta(kestroFile *sf, kestroRecord *record, const kestroWriteOptions *options) {
    if (!options) options = &defaultWriteOptions;
    beginWriteCall(sf, record, options, false);
    writeHeader(sf, '>', record, options);
    convertCase(record->sequence, options);
    uint64_t remaining = record->sequence ? record->sequence->length : 0;
    const char *p = remaining ? record->sequence->data : NULL;
    uint64_t width = options->lineWidth;
    if (width == 0) width = remaining;
    while (remaining > 0) {
        uint64_t line = remaining < width ? remaining : width;
        putBytes(sf, p, line);
        putBytes(sf, "\n", 1);
        p += line;
        remaining -= line;
    }
    endRecord(sf);
}

void kestroWriteFastq(kestroFile *sf, kestroRecord *record, const kestroWriteOptions *options) {
    if (!options) options = &defaultWriteOptions;
    beginWriteCall(sf, record, options, true);
    writeHeader(sf, '@', record, options);
    convertCase(record->sequence, options);
    appendString(sf, record->sequence);
    putBytes(sf, "\n+\n", 3);
    appendString(sf, record->quality);
    putBytes(sf, "\n", 1);
    endRecord(sf);
}

void kestroWriteView(kestroFile *sf, const kestroRecordView *view, kestroFileType format,
                     const kestroWriteOptions *options) {
    requireGiven(sf, "write", "file handle");
    requireGiven(view, "write", "record");
    if (format != kestroTypeFasta && format != kestroTypeFastq)
        raiseError(kestroErrorMisuse, 0, NULL, "Cannot write a record as neither FASTA nor FASTQ.\n");
    if (!options) options = &defaultWriteOptions;
    // The writers change a sequence's letter case in place: the view's bytes
    // are not the caller's to change, so such a sequence goes through a copy.
    Handle *h = handleOf(sf);
    kestroBytes sequence = view->sequence;
    int32_t mode;
    memcpy(&mode, &options->caseMode, sizeof mode);
    if ((mode == kestroCaseLower || mode == kestroCaseUpper) && sequence.length > 0) {
        h->caseCopy.assign(sequence.data, sequence.length);
        sequence.data = h->caseCopy.data();
    }
    auto field = [](kestroBytes b) { return kestroString{b.length, b.length, const_cast<char *>(b.data ? b.data : "")}; };
    kestroString name = field(view->name), comment = field(view->comment), bases = field(sequence),
                 quality = field(view->quality);
    kestroRecord record = {view->type, &name, &comment, &bases, &quality};
    if (format == kestroTypeFastq)
        kestroWriteFastq(sf, &record, options);
    else
        kestroWriteFasta(sf, &record, options);
}
