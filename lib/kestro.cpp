// kestro: streaming FASTA/FASTQ reading and writing.
//
// Layout of this file: strings and records; the handle (open, fill, guess,
// reset, close, write buffer, streams); the two readers; the two writers.
// gzip input and output have engines of their own beside this file
// (gzip_input.cpp, bgzf_output.cpp); failures go through errors.cpp.
//
// The readers are resumable parsers over the handle's buffer. Headers and
// separator lines go through a small byte-wise state machine; sequence and
// quality lines, the bulk of every file, are found with memchr and copied
// into the record a whole line at a time. Where the buffer fills divide the
// input never changes the records read.

// The buffer invariants below are checked in every build, release included.
#undef NDEBUG
#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "kestro_private.h"

// Tests build the library a second time with buffers of a few bytes, so that
// every fill boundary falls inside headers, lines and CR LF pairs.
#ifndef KESTRO_READ_BUFFER_SIZE
#define KESTRO_READ_BUFFER_SIZE 16384
#endif
#ifndef KESTRO_STDIN_GROWTH
#define KESTRO_STDIN_GROWTH 16384
#endif
#define KESTRO_WRITE_BUFFER_SIZE 131072
// How far a stream is read ahead for its type before it counts as unknown.
#ifndef KESTRO_STREAM_GUESS_LIMIT
#define KESTRO_STREAM_GUESS_LIMIT (4u << 20)
#endif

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
    GzipInput *gzipIn = nullptr;   // gzip input (also file.file.gz)
    BgzfOutput *bgzfOut = nullptr; // gzip output (also file.file.gz)
    // A stream's bytes read ahead to guess its type, handed out first.
    char *ahead = nullptr;
    uint64_t aheadLength = 0, aheadOffset = 0;
    uint64_t bytesRead = 0;  // text handed to the readers
    bool written = false;    // a write handle has had a record
    bool begun = false;      // a read handle has been asked for a record
    kestroRules rules = kestroRulesDefault;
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

}  // namespace

// ---------------------------------------------------------------------------
// Strings and records

namespace kestro_internal {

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

}  // namespace kestro_internal

static void freeString(kestroString *s) {
    if (!s) return;
    free(s->data);
    free(s);
}

void kestroFreeRecord(kestroRecord *record) {
    if (!record) return;
    freeString(record->comment);
    freeString(record->name);
    freeString(record->sequence);
    freeString(record->quality);
    free(record);
}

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
    // damage by gzipInputEnded), so the read-ahead goes out alone: inflating
    // on in the same fill could raise damage and take those bytes with it.
    if (h->gzipIn) return done > 0 ? done : gzipInputRead(h->gzipIn, to, n);
    int64_t got = h->source.readFull(to + done, n - done);
    if (got < 0) failRead(&h->file, errno);
    return done + (uint64_t)got;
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
    if (h->isStream) {
        got = readStream(h, sf->buffer.data, sf->buffer.capacity);
    } else if (h->gzipIn) {
        got = gzipInputRead(h->gzipIn, sf->buffer.data, sf->buffer.capacity);
    } else {
        got = fread(sf->buffer.data, 1, sf->buffer.capacity, sf->file.plain);
        if (got < sf->buffer.capacity && ferror(sf->file.plain)) failRead(sf, errno);
    }
    // gzip input stops short of damage, which the next fill raises.
    sf->eof = got < sf->buffer.capacity && (!h->gzipIn || gzipInputEnded(h->gzipIn));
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
    if (h->bgzfOut) {
        if (count > 0) bgzfOutputWrite(h->bgzfOut, bytes, count);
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
    if (h->gzipIn) gzipInputClose(h->gzipIn);
    if (h->pathFd >= 0) close(h->pathFd);
    if (h->bgzfOut) {
        try {
            bgzfOutputClose(h->bgzfOut);  // frees itself before it reports
        } catch (...) {
        }
    } else if (sf->file.plain && !h->gzipIn && !h->isStream) {
        fclose(sf->file.plain);
    }
    free(sf->buffer.data);
    free(h->ahead);
    kestroFreeRecord(sf->record);
    freeSplitReading(h->split);
    delete h;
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

// Standard input cannot be rewound, so it is read whole into the buffer.
kestroFile *loadStdin(Handle *h) {
    kestroFile *sf = &h->file;
    sf->isStdin = true;
    sf->file.plain = stdin;
    if (!allocateBuffer(sf, KESTRO_STDIN_GROWTH)) {
        delete h;
        return NULL;
    }
    uint64_t held = 0;
    while (!feof(stdin)) {
        if (held == sf->buffer.capacity) {
            char *data = (char *)realloc(sf->buffer.data, sf->buffer.capacity + KESTRO_STDIN_GROWTH);
            if (!data) {
                free(sf->buffer.data);
                delete h;
                errno = ENOMEM;
                return NULL;
            }
            sf->buffer.data = data;
            sf->buffer.capacity += KESTRO_STDIN_GROWTH;
        }
        uint64_t room = sf->buffer.capacity - held;
        uint64_t want = room < KESTRO_STDIN_GROWTH ? room : KESTRO_STDIN_GROWTH;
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
    char magic[2] = {0, 0};
    ssize_t probed = pread(fd, magic, 2, 0);  // a read error shows at the first fill
    h->file.options->isGzipped = probed == 2 && isGzipMagic(magic, 2);
    if (h->file.options->isGzipped) {
        h->pathFd = fd;
        ByteSource source;
        source.fd = fd;
        source.seekable = true;
        h->gzipIn = gzipInputOpen(source, nullptr, 0, path, true);
        sf->file.gz = reinterpret_cast<struct gzFile_s *>(h->gzipIn);
        if (!h->gzipIn) {
            int errnum = errno;
            discardHandle(h);
            errno = errnum;
            return NULL;
        }
    } else {
        sf->file.plain = fdopen(fd, "r");
        if (!sf->file.plain) {
            int errnum = errno;
            close(fd);
            delete h;
            errno = errnum;
            return NULL;
        }
    }
    if (!allocateBuffer(sf, KESTRO_READ_BUFFER_SIZE)) {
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
        if (fd < 0) {
            int errnum = errno;
            delete h;
            errno = errnum;
            return NULL;
        }
        h->bgzfOut = bgzfOutputOpen(fd, true, path);
        if (!h->bgzfOut) {
            int errnum = errno;
            close(fd);
            delete h;
            errno = errnum;
            return NULL;
        }
        sf->file.gz = reinterpret_cast<struct gzFile_s *>(h->bgzfOut);
    } else {
        sf->file.plain = fopen(path, "w");
        if (!sf->file.plain) {
            int errnum = errno;
            delete h;
            errno = errnum;
            return NULL;
        }
    }
    if (!allocateBuffer(sf, KESTRO_WRITE_BUFFER_SIZE)) {
        discardHandle(h);
        errno = ENOMEM;
        return NULL;
    }
    return sf;
}

void rewindStream(kestroFile *sf) {
    Handle *h = handleOf(sf);
    if (h->gzipIn)
        gzipInputRewind(h->gzipIn);
    else
        fseek(sf->file.plain, 0, SEEK_SET);
    sf->eof = false;
    sf->state = 0;
    sf->buffer.offset = 0;
    sf->buffer.left = 0;
    h->bytesRead = 0;
}

// A stream handle on `source`: reads its first bytes to tell gzip from
// plain text, then reads ahead (inflating gzip) until a record marker shows
// the type, or the limit or the end is reached.
kestroFile *openStream(Handle *h, const ByteSource &source, const char *name, bool threaded) {
    kestroFile *sf = &h->file;
    try {
        h->name = name;
    } catch (...) {
        delete h;
        errno = ENOMEM;
        return NULL;
    }
    h->isStream = true;
    h->source = source;
    h->ownOptions = kestroOpenOptions{h->name.c_str(), false, seqOpenModeRead};
    sf->options = &h->ownOptions;
    if (!allocateBuffer(sf, KESTRO_READ_BUFFER_SIZE)) {
        delete h;
        return NULL;
    }
    try {
        char magic[2];
        int64_t got = h->source.readFull(magic, 2);
        if (got < 0) failRead(sf, errno);
        if (isGzipMagic(magic, (uint64_t)got)) {
            h->ownOptions.isGzipped = true;
            h->gzipIn = gzipInputOpen(h->source, magic, 2, h->name.c_str(), threaded);
            if (!h->gzipIn) {
                int errnum = errno;
                discardHandle(h);
                errno = errnum;
                return NULL;
            }
            sf->file.gz = reinterpret_cast<struct gzFile_s *>(h->gzipIn);
        } else if (got > 0) {
            h->ahead = (char *)malloc(2);
            if (!h->ahead) raiseError(kestroErrorMemory, ENOMEM, NULL, "Out of memory reading %s\n", name);
            memcpy(h->ahead, magic, (size_t)got);
            h->aheadLength = (uint64_t)got;
        }
        // Read ahead in growing steps, looking for the first marker.
        uint64_t scanned = 0;
        kestroFileType type = firstMarker(h->ahead, h->aheadLength);
        scanned = h->aheadLength;
        bool ended = false;
        while (type == kestroTypeUnknown && !ended && h->aheadLength < KESTRO_STREAM_GUESS_LIMIT) {
            uint64_t step = h->aheadLength < 65536 ? 65536 : h->aheadLength;
            if (h->aheadLength + step > KESTRO_STREAM_GUESS_LIMIT) step = KESTRO_STREAM_GUESS_LIMIT - h->aheadLength;
            char *grown = (char *)realloc(h->ahead, h->aheadLength + step);
            if (!grown) raiseError(kestroErrorMemory, ENOMEM, NULL, "Out of memory reading %s\n", name);
            h->ahead = grown;
            uint64_t got;
            if (h->gzipIn) {
                got = gzipInputRead(h->gzipIn, h->ahead + h->aheadLength, step);
            } else {
                int64_t n = h->source.readFull(h->ahead + h->aheadLength, step);
                if (n < 0) failRead(sf, errno);
                got = (uint64_t)n;
            }
            h->aheadLength += got;
            ended = got < step && (!h->gzipIn || gzipInputEnded(h->gzipIn));
            type = firstMarker(h->ahead + scanned, h->aheadLength - scanned);
            scanned = h->aheadLength;
        }
        sf->type = type;
        // An input without a marker is read no further: an endless one
        // cannot hang the caller or fill its memory.
        if (type == kestroTypeUnknown) {
            sf->eof = true;
            free(h->ahead);
            h->ahead = nullptr;
            h->aheadLength = 0;
        }
    } catch (...) {
        discardHandle(h);
        throw;
    }
    return sf;
}

}  // namespace

kestroFile *kestroOpen(kestroOpenOptions *options) {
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

kestroFile *kestroOpenWriteFd(int fd, bool gzip, const char *name) {
    Handle *h = newHandle(nullptr);
    if (!h) return NULL;
    kestroFile *sf = &h->file;
    try {
        h->name = name ? name : fd == 1 ? "stdout" : "stream";
    } catch (...) {
        delete h;
        errno = ENOMEM;
        return NULL;
    }
    h->ownOptions = kestroOpenOptions{h->name.c_str(), gzip, seqOpenModeWrite};
    sf->options = &h->ownOptions;
    if (gzip) {
        h->bgzfOut = bgzfOutputOpen(fd, false, h->name.c_str());
        if (!h->bgzfOut) {
            int errnum = errno;
            delete h;
            errno = errnum;
            return NULL;
        }
        sf->file.gz = reinterpret_cast<struct gzFile_s *>(h->bgzfOut);
    } else {
        // A stdio stream of its own on a duplicate, so that closing it
        // leaves the caller's descriptor open.
        int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        sf->file.plain = own < 0 ? NULL : fdopen(own, "w");
        if (!sf->file.plain) {
            int errnum = errno;
            if (own >= 0) close(own);
            delete h;
            errno = errnum;
            return NULL;
        }
    }
    if (!allocateBuffer(sf, KESTRO_WRITE_BUFFER_SIZE)) {
        discardHandle(h);
        errno = ENOMEM;
        return NULL;
    }
    return sf;
}

int kestroSetCompression(kestroFile *sf, int level, int threads) {
    Handle *h = sf ? handleOf(sf) : nullptr;
    if (!h || !h->bgzfOut || h->written || sf->buffer.left > 0) {
        errno = EINVAL;
        return -1;
    }
    return bgzfOutputConfigure(h->bgzfOut, level, threads) ? 0 : -1;  // errno set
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
    return 0;
}

namespace kestro_internal {

void attachSplitReading(kestroFile *sf, SplitReading *split) { handleOf(sf)->split = split; }
SplitReading *splitReadingOf(const kestroFile *sf) { return sf ? handleOf(sf)->split : nullptr; }

}  // namespace kestro_internal

uint64_t kestroBytesRead(const kestroFile *sf) {
    if (!sf) return 0;
    if (sf->isStdin) return sf->buffer.total - sf->buffer.left;
    return handleOf(sf)->bytesRead - sf->buffer.left;
}

uint64_t kestroCompressedBytesRead(const kestroFile *sf) {
    if (!sf) return 0;
    const Handle *h = handleOf(sf);
    if (h->gzipIn) return gzipInputCompressedOffset(h->gzipIn);
    return kestroBytesRead(sf);
}

kestroFileType kestroGuessType(kestroFile *sf) {
    if (sf->type != kestroTypeUnknown) return sf->type;
    // A stream's type was guessed from what it read ahead: it cannot be read
    // again from its start.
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
        return;
    }
    if (handleOf(sf)->isStream)
        raiseError(kestroErrorMisuse, 0, streamName(sf), "Cannot rewind %s: a stream can be read only once.\n",
                   streamName(sf));
    rewindStream(sf);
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
        if (h->bgzfOut) {
            BgzfOutput *out = h->bgzfOut;
            h->bgzfOut = nullptr;
            sf->file.gz = nullptr;
            try {
                bgzfOutputClose(out);  // frees itself before it reports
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

static kestroRecord *endOfInput(kestroFile *sf, kestroRecord *record) {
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
                takeHeaderRun(record->name, &p, end, bitSpace | bitLf, dropped);
                if (p < end) state = *p++ == ' ' ? fastqInComment : fastqInSequence;
                break;
            case fastqInComment:
                takeHeaderRun(record->comment, &p, end, bitLf, dropped);
                if (p < end) {
                    p++;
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
                if (lf) state = fastqInQuality;
                break;
            }
            default: {  // fastqSeekHeader
                const char *hit = (const char *)memchr(p, marker, end - p);
                p = hit ? hit + 1 : end;
                if (hit) state = fastqInName;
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

// What both readers do first. An exhausted handle frees the record given
// and yields null, whatever its type; a handle of another type is a
// misuse; then the record given is emptied, or a new one made. False means
// the reader returns null (the end of the input, or no memory for a record).
static bool beginRecord(kestroFile *sf, kestroRecord **record, kestroFileType type, const char *otherType) {
    if (sf->eof && sf->buffer.left == 0) {
        endOfInput(sf, *record);
        return false;
    }
    if (sf->type != type) raiseError(kestroErrorMisuse, 0, NULL, "%s\n", otherType);
    handleOf(sf)->begun = true;
    if (*record)
        clearRecord(*record, type);
    else
        *record = newRecord(type);
    // The handle holds the record from here on, so that a failure while it
    // is filled, unwound by an error handler, leaves it to kestroClose.
    if (*record) sf->record = *record;
    return *record != NULL;
}

kestroRecord *kestroReadFasta(kestroFile *sf, kestroRecord *record) {
    if (!beginRecord(sf, &record, kestroTypeFasta, "Cannot read fasta record from a fastq file.")) return NULL;
    bool consumedAny = false;
    int state = readHeaderBytes(sf, record, sf->state, '>', bitTab | bitCr, &consumedAny);
    if (state == inputEnded && !consumedAny) return endOfInput(sf, record);
    if (state == fastaInSequence && readLines(sf, record->sequence, '>', 0)) sf->state = fastaInName;
    return finishRecord(sf, record);
}

// The common FASTQ record: four lines that lie whole in the buffer, each
// sequence and quality on one line of equal length, no CR, and the next
// record's '@' (or the end of the input) right behind. It is taken with one
// memchr per line and one copy per field. Anything else returns false having
// consumed nothing, and the general reader below takes the record from its
// start, so both give the same record.
static bool readPlainFastqRecord(kestroFile *sf, kestroRecord *record) {
    const char *header = sf->buffer.data + sf->buffer.offset;
    const char *end = header + sf->buffer.left;
    const char *headerEnd = (const char *)memchr(header, '\n', end - header);
    if (!headerEnd) return false;
    const char *sequence = headerEnd + 1;
    const char *sequenceEnd = (const char *)memchr(sequence, '\n', end - sequence);
    if (!sequenceEnd) return false;
    const char *separator = sequenceEnd + 1;
    if (separator == end || *separator != '+') return false;
    // The separator line is nearly always a lone '+'.
    const char *separatorEnd = separator + 1 < end && separator[1] == '\n'
                                   ? separator + 1
                                   : (const char *)memchr(separator, '\n', end - separator);
    if (!separatorEnd) return false;
    const char *quality = separatorEnd + 1;
    const char *qualityEnd = (const char *)memchr(quality, '\n', end - quality);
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
    if (sequence[0] == '\r' || sequenceEnd[-1] == '\r' || quality[0] == '\r' || qualityEnd[-1] == '\r' ||
        memchr(header, '\r', headerEnd - header))
        return false;
    const char *space = (const char *)memchr(header, ' ', headerEnd - header);
    const char *nameEnd = space ? space : headerEnd;
    appendBytes(record->name, header, nameEnd - header);
    if (space) appendBytes(record->comment, space + 1, headerEnd - (space + 1));
    appendBytes(record->sequence, sequence, sequenceLength);
    appendBytes(record->quality, quality, qualityLength);
    if (next < end) {
        next++;  // the next record's '@'
        sf->state = fastqInName;
    } else {
        sf->state = fastqInSeparator;  // the record ended with the input
    }
    sf->buffer.left -= next - header;
    sf->buffer.offset = next - sf->buffer.data;
    return true;
}

kestroRecord *kestroReadFastq(kestroFile *sf, kestroRecord *record) {
    if (!beginRecord(sf, &record, kestroTypeFastq, "Cannot read fastq record from a fasta file.")) return NULL;
    ensureReadable(sf);
    if (sf->state == fastqInName && readPlainFastqRecord(sf, record)) return finishRecord(sf, record);
    bool consumedAny = false;
    int state = readHeaderBytes(sf, record, sf->state, '@', bitCr, &consumedAny);
    if (state == inputEnded && !consumedAny) return endOfInput(sf, record);
    if (state == fastqInSequence) {
        if (!readLines(sf, record->sequence, '+', 0)) return finishRecord(sf, record);
        sf->state = fastqInSeparator;
        state = readHeaderBytes(sf, record, fastqInSeparator, '@', bitCr, &consumedAny);
    }
    // '@' is also a quality value (Phred 31), so a quality line may begin
    // with it: such a line ends the record only once the quality is as long
    // as the sequence.
    if (state == fastqInQuality && readLines(sf, record->quality, '@', record->sequence->length))
        sf->state = fastqInName;
    return finishRecord(sf, record);
}

kestroRecord *kestroRead(kestroFile *sf, kestroRecord *record) {
    if (SplitReading *split = handleOf(sf)->split) return readSplitRecord(sf, split, record);
    if (sf->eof && sf->buffer.left == 0) return endOfInput(sf, record);
    if (sf->type == kestroTypeFasta) return kestroReadFasta(sf, record);
    if (sf->type == kestroTypeFastq) return kestroReadFastq(sf, record);
    return NULL;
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
    if (!h->bgzfOut) return;
    if (sf->buffer.left > 0) bgzfOutputWrite(h->bgzfOut, sf->buffer.data, sf->buffer.left);
    sf->buffer.left = 0;
    bgzfOutputEndRecord(h->bgzfOut);
}

// The first record of a write handle: gzip output's default level depends
// on the format.
static void firstRecord(kestroFile *sf, bool fastq) {
    Handle *h = handleOf(sf);
    if (h->bgzfOut && !h->written) bgzfOutputFirstRecord(h->bgzfOut, fastq);
}

void kestroWriteFasta(kestroFile *sf, kestroRecord *record, const kestroWriteOptions *options) {
    ensureWriteable(sf);
    if (!options) options = &defaultWriteOptions;
    if (sf->type == kestroTypeUnknown) {
        sf->type = kestroTypeFasta;
        firstRecord(sf, false);
    }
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
    ensureWriteable(sf);
    if (!options) options = &defaultWriteOptions;
    if (sf->type == kestroTypeUnknown) {
        sf->type = kestroTypeFastq;
        firstRecord(sf, true);
    }
    writeHeader(sf, '@', record, options);
    convertCase(record->sequence, options);
    appendString(sf, record->sequence);
    putBytes(sf, "\n+\n", 3);
    appendString(sf, record->quality);
    putBytes(sf, "\n", 1);
    endRecord(sf);
}
