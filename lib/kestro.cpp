// kestro: streaming FASTA/FASTQ reading and writing.
//
// Layout of this file: strings and records; the handle (open, fill, guess,
// reset, close, write buffer); the two readers; the two writers.
//
// The readers are resumable parsers over the handle's buffer. Headers and
// separator lines go through a small byte-wise state machine; sequence and
// quality lines, the bulk of every file, are found with memchr and copied
// into the record a whole line at a time. Where the buffer fills divide the
// input never changes the records read.

// The buffer invariants below are checked in every build, release included.
#undef NDEBUG
#include "kestro.h"

#include <assert.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <zlib.h>

// Tests build the library a second time with buffers of a few bytes, so that
// every fill boundary falls inside headers, lines and CR LF pairs.
#ifndef KESTRO_READ_BUFFER_SIZE
#define KESTRO_READ_BUFFER_SIZE 16384
#endif
#ifndef KESTRO_STDIN_GROWTH
#define KESTRO_STDIN_GROWTH 16384
#endif
#define KESTRO_WRITE_BUFFER_SIZE 131072

kestroOpenOptions __defaultStdinOptions = {NULL, false, seqOpenModeRead};
kestroOpenOptions __defaultStdoutOptions = {NULL, false, seqOpenModeWrite};

using namespace kestro_internal;

namespace {

const char *const openModeStr[] = {"r", "w"};
const char *const openModeStrGzip[] = {"rb", "wb"};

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

[[noreturn]] void fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    exit(1);
}

bool isWriting(const kestroFile *sf) { return sf->options->mode != seqOpenModeRead; }

const char *streamName(const kestroFile *sf) {
    if (sf->options->filename) return sf->options->filename;
    return sf->isStdin ? "stdin" : "stdout";
}

// zlib prefixes its messages with the path it was opened with; ours name the
// file themselves.
const char *gzReason(kestroFile *sf, int *errnum) {
    const char *message = gzerror(sf->file.gz, errnum);
    const char *path = sf->options->filename;
    size_t pathLength = path ? strlen(path) : 0;
    if (path && strncmp(message, path, pathLength) == 0 && message[pathLength] == ':' &&
        message[pathLength + 1] == ' ')
        message += pathLength + 2;
    return message;
}

[[noreturn]] void failWrite(kestroFile *sf, const char *reason) {
    fail("Failed to write %s: %s\n", streamName(sf), reason);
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
        fail("Out of memory: cannot hold a record field of %llu bytes\n",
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

namespace kestro_internal {

uint64_t fillBuffer(kestroFile *sf) {
    uint64_t got;
    if (sf->options->isGzipped) {
        int n = gzread(sf->file.gz, sf->buffer.data, (unsigned)sf->buffer.capacity);
        got = n < 0 ? 0 : (uint64_t)n;
        // A truncated or corrupt gzip file shows here as a short read with
        // an error set; it must not pass for the end of the input.
        if (got < sf->buffer.capacity) {
            int errnum;
            const char *reason = gzReason(sf, &errnum);
            if (errnum != Z_OK) fail("Failed to read %s: %s\n", streamName(sf), reason);
        }
    } else {
        got = fread(sf->buffer.data, 1, sf->buffer.capacity, sf->file.plain);
        if (got < sf->buffer.capacity && ferror(sf->file.plain))
            fail("Failed to read %s: %s\n", streamName(sf), strerror(errno));
    }
    if (got < sf->buffer.capacity) sf->eof = true;
    sf->buffer.left = got;
    sf->buffer.offset = 0;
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
    if (sf->options->mode == seqOpenModeWrite) fail("Cannot read from a file opened in write mode.\n");
}

void ensureWriteable(kestroFile *sf) {
    if (sf->options->mode == seqOpenModeRead) fail("Cannot write to a file opened in read mode.\n");
}

void freshDataToFile(kestroFile *sf) {
    const char *bytes = sf->buffer.data + sf->buffer.offset;
    uint64_t count = sf->buffer.left;
    if (sf->options->isGzipped) {
        if (count > 0 && gzwrite(sf->file.gz, bytes, (unsigned)count) != (int)count) {
            int errnum;
            failWrite(sf, gzReason(sf, &errnum));
        }
    } else if (fwrite(bytes, 1, count, sf->file.plain) != count) {
        failWrite(sf, strerror(errno));
    }
    sf->buffer.offset = 0;
    sf->buffer.left = 0;
    // Every block leaves the process at once when the output is a pipe.
    if (fflush(stdout) != 0 && sf->isStdout) failWrite(sf, strerror(errno));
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

// The type of the first record marker among n bytes; a marker counts
// anywhere, not only at the start of a line.
static kestroFileType firstMarker(const char *bytes, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        if (bytes[i] == '>') return kestroTypeFasta;
        if (bytes[i] == '@') return kestroTypeFastq;
    }
    return kestroTypeUnknown;
}

// Standard input cannot be rewound, so it is read whole into the buffer.
static kestroFile *loadStdin(kestroFile *sf) {
    sf->isStdin = true;
    sf->eof = false;
    sf->file.plain = stdin;
    sf->buffer.data = (char *)malloc(KESTRO_STDIN_GROWTH);
    if (!sf->buffer.data) {
        free(sf);
        return NULL;
    }
    sf->buffer.capacity = KESTRO_STDIN_GROWTH;
    sf->buffer.offset = 0;
    sf->buffer.left = KESTRO_STDIN_GROWTH;  // while loading: the free room
    sf->type = kestroTypeUnknown;
    sf->state = 0;
    sf->record = NULL;
    uint64_t held = 0;
    while (!feof(stdin)) {
        if (held == sf->buffer.capacity) {
            char *data = (char *)realloc(sf->buffer.data, sf->buffer.capacity + KESTRO_STDIN_GROWTH);
            if (!data) {
                free(sf->buffer.data);
                free(sf);
                return NULL;
            }
            sf->buffer.data = data;
            sf->buffer.capacity += KESTRO_STDIN_GROWTH;
        }
        uint64_t room = sf->buffer.capacity - held;
        uint64_t want = room < KESTRO_STDIN_GROWTH ? room : KESTRO_STDIN_GROWTH;
        uint64_t got = fread(sf->buffer.data + held, 1, want, stdin);
        held += got;
        sf->buffer.left = sf->buffer.capacity - held;
        // A read error sets no end-of-file indicator: without this test the
        // loop would never end, or a shortened input would pass for whole.
        if (got < want && ferror(stdin)) fail("Failed to read stdin: %s\n", strerror(errno));
    }
    const unsigned char *bytes = (const unsigned char *)sf->buffer.data;
    if (held >= 3 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
        free(sf->buffer.data);
        free(sf);
        fail("stdin is a gzip file, please use zcat or gunzip to decompress\n");
    }
    sf->eof = true;
    sf->buffer.left = held;
    sf->buffer.total = held;
    sf->type = firstMarker(sf->buffer.data, held);
    return sf;
}

// Closes the stream. Returns false when closing a written stream failed,
// which is where a full disk often shows first.
static bool closeStream(kestroFile *sf) {
    if (sf->options->isGzipped) return gzclose(sf->file.gz) == Z_OK;
    return fclose(sf->file.plain) == 0;
}

static void rewindStream(kestroFile *sf) {
    if (sf->options->isGzipped)
        gzseek(sf->file.gz, 0, SEEK_SET);
    else
        fseek(sf->file.plain, 0, SEEK_SET);
    sf->eof = false;
    sf->state = 0;
    sf->buffer.offset = 0;
    sf->buffer.left = 0;
}

kestroFile *kestroOpen(kestroOpenOptions *options) {
    const char *path = options->filename;
    bool writing = options->mode != seqOpenModeRead;
    if (path && !writing) {
        // A path is read from its start more than once (the gzip probe, the
        // type guess, a reset); a pipe would lose those first bytes unseen.
        struct stat info;
        if (stat(path, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)))
            fail("Cannot read %s: a pipe cannot be rewound; give its data on standard input.\n", path);
        FILE *probe = fopen(path, "r");
        if (!probe) fail("File %s does not exist.\n", path);
        fclose(probe);
    }
    if (!path) options->isGzipped = false;

    kestroFile *sf = (kestroFile *)calloc(1, sizeof *sf);
    if (!sf) return NULL;
    sf->options = options;

    if (!path && writing) {
        sf->isStdout = true;
        sf->file.plain = stdout;
    } else if (!path) {
        return loadStdin(sf);
    } else {
        if (!writing) {
            FILE *probe = fopen(path, "rb");
            if (!probe) {
                free(sf);
                return NULL;
            }
            unsigned char magic[2] = {0, 0};
            size_t ignored = fread(magic, 1, 2, probe);  // a read error shows at the first fill
            (void)ignored;
            fclose(probe);
            options->isGzipped = magic[0] == 0x1f && magic[1] == 0x8b;
        }
        if (options->isGzipped)
            sf->file.gz = gzopen(path, openModeStrGzip[writing]);
        else
            sf->file.plain = fopen(path, openModeStr[writing]);
        if (!sf->file.plain && !sf->file.gz) {
            free(sf);
            return NULL;
        }
    }

    uint64_t size = writing ? KESTRO_WRITE_BUFFER_SIZE : KESTRO_READ_BUFFER_SIZE;
    sf->buffer.data = (char *)malloc(size);
    if (!sf->buffer.data) {
        closeStream(sf);
        free(sf);
        return NULL;
    }
    sf->buffer.capacity = size;
    sf->buffer.offset = 0;
    sf->buffer.left = 0;
    sf->type = kestroTypeUnknown;
    sf->eof = false;
    sf->state = 0;
    sf->record = NULL;
    if (!writing) kestroGuessType(sf);
    return sf;
}

kestroFileType kestroGuessType(kestroFile *sf) {
    if (sf->type != kestroTypeUnknown) return sf->type;
    if (sf->options->mode != seqOpenModeRead) return kestroTypeUnknown;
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
    rewindStream(sf);
    kestroFreeRecord(sf->record);
    sf->record = NULL;
}

void kestroClose(kestroFile *sf) {
    if (!sf) return;
    bool writing = isWriting(sf);
    if (writing && sf->buffer.left > 0) freshDataToFile(sf);
    if (sf->file.plain && !closeStream(sf) && writing) failWrite(sf, strerror(errno));
    free(sf->buffer.data);
    kestroFreeRecord(sf->record);
    free(sf);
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
// and yields null, whatever its type; a handle of another type ends the
// process; then the record given is emptied, or a new one made. False means
// the reader returns null (the end of the input, or no memory for a record).
static bool beginRecord(kestroFile *sf, kestroRecord **record, kestroFileType type, const char *otherType) {
    if (sf->eof && sf->buffer.left == 0) {
        endOfInput(sf, *record);
        return false;
    }
    if (sf->type != type) fail("%s\n", otherType);
    if (*record) {
        clearRecord(*record, type);
        return true;
    }
    *record = newRecord(type);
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

void kestroWriteFasta(kestroFile *sf, kestroRecord *record, const kestroWriteOptions *options) {
    ensureWriteable(sf);
    if (!options) options = &defaultWriteOptions;
    if (sf->type == kestroTypeUnknown) sf->type = kestroTypeFasta;
    writeHeader(sf, '>', record, options);
    convertCase(record->sequence, options);
    uint64_t remaining = record->sequence ? record->sequence->length : 0;
    if (remaining == 0) return;
    const char *p = record->sequence->data;
    uint64_t width = options->lineWidth;
    if (width == 0) width = remaining;
    while (remaining > 0) {
        uint64_t line = remaining < width ? remaining : width;
        putBytes(sf, p, line);
        putBytes(sf, "\n", 1);
        p += line;
        remaining -= line;
    }
}

void kestroWriteFastq(kestroFile *sf, kestroRecord *record, const kestroWriteOptions *options) {
    ensureWriteable(sf);
    if (!options) options = &defaultWriteOptions;
    if (sf->type == kestroTypeUnknown) sf->type = kestroTypeFastq;
    writeHeader(sf, '@', record, options);
    convertCase(record->sequence, options);
    appendString(sf, record->sequence);
    putBytes(sf, "\n+\n", 3);
    appendString(sf, record->quality);
    putBytes(sf, "\n", 1);
}
