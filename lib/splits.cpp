// kestro: one file read in splits (see kestro.h): planning them, and the
// split handle, a stream handle over the split's text whose kestroRead stops
// at the split's end after confirming where the next split begins.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "decoder.h"
#include "kestro_private.h"

using namespace kestro_internal;

namespace {

const uint64_t noRecord = UINT64_MAX;

// Splits of these kinds are the whole file, read by a handle of its own.
bool readsWhole(kestroSplitKind kind) { return kind == kestroSplitGzip || kind == kestroSplitWhole; }
const size_t chunkSize = 64 * 1024;

[[noreturn]] void failRead(const char *name, int errnum) {
    raiseError(kestroErrorRead, errnum, name, "Failed to read %s: %s\n", name, strerror(errnum));
}

int openForReading(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    int errnum = errno;
    if (errnum != ENOENT) failRead(path.c_str(), errnum);
    raiseError(kestroErrorNotFound, ENOENT, path.c_str(), "File %s does not exist.\n", path.c_str());
}

// ---------------------------------------------------------------------------
// The text of a file from a point on: plain bytes, or gzip members inflated
// by the library's gzip engine (which checks every member whole).

class TextSource {
public:
    TextSource(const kestroRangeSource &source, const std::string &name, bool compressed, uint64_t fileOffset,
               uint64_t textPosition)
        : source_(source), name_(name), fileOffset_(fileOffset), position_(textPosition) {
        if (!compressed) return;
        ByteSource bytes;
        bytes.readFunction = readFile;
        bytes.context = this;
        static const char noPrefix = 0;
        gzip_ = compressedInputOpen(bytes, &noPrefix, 0, name.c_str(), false);
        if (!gzip_) failRead(name.c_str(), errno);
    }
    ~TextSource() { compressedInputClose(gzip_); }
    TextSource(const TextSource &) = delete;
    TextSource &operator=(const TextSource &) = delete;

    // Up to n bytes of text (at least one unless at the end); 0 at the end;
    // -1 with errno when a plain file cannot be read (the gzip engine raises
    // its own failures).
    int64_t read(char *to, uint64_t n) {
        int64_t got;
        if (gzip_) {
            got = (int64_t)compressedInputRead(gzip_, to, n);
            // Nothing, short of the end: a failure, which the next call raises.
            if (got == 0 && !compressedInputEnded(gzip_))
                got = (int64_t)compressedInputRead(gzip_, to, n);
        } else {
            got = readRange(source_, to, n, fileOffset_);
            if (got > 0) fileOffset_ += (uint64_t)got;
        }
        if (got > 0) position_ += (uint64_t)got;
        return got;
    }
    // As read, raising a read error.
    uint64_t readOrFail(char *to, uint64_t n) {
        int64_t got = read(to, n);
        if (got < 0) failRead(name_.c_str(), errno);
        return (uint64_t)got;
    }
    uint64_t position() const { return position_; }

private:
    // The gzip engine's source: the file from fileOffset_ on.
    static int64_t readFile(void *context, void *to, uint64_t n) {
        auto *self = static_cast<TextSource *>(context);
        int64_t got = readRange(self->source_, to, n, self->fileOffset_);
        if (got > 0) self->fileOffset_ += (uint64_t)got;
        return got;
    }

    kestroRangeSource source_;
    std::string name_;
    uint64_t fileOffset_;
    uint64_t position_;
    CompressedInput *gzip_ = nullptr;
};

// The position and type of the first '>' or '@' of a text, wherever it
// stands (the library's rule for a file's type); noRecord without one.
void findFirstMarker(TextSource &text, uint64_t *position, kestroFileType *type) {
    std::vector<char> chunk(chunkSize);
    for (;;) {
        uint64_t at = text.position();
        uint64_t got = text.readOrFail(chunk.data(), chunk.size());
        if (got == 0) break;
        const char *fasta = (const char *)memchr(chunk.data(), '>', got);
        const char *fastq = (const char *)memchr(chunk.data(), '@', fasta ? fasta - chunk.data() : got);
        if (fastq || fasta) {
            *type = fastq ? kestroTypeFastq : kestroTypeFasta;
            *position = at + ((fastq ? fastq : fasta) - chunk.data());
            return;
        }
    }
    *position = noRecord;
    *type = kestroTypeUnknown;
}

// ---------------------------------------------------------------------------
// The rule, applied to text fed to it in order

class RecordStartFinder {
public:
    enum State { Looking, Found, None };

    // Looks for the first record start at or after `from` and before
    // `limit`.
    RecordStartFinder(kestroFileType type, uint64_t from, uint64_t limit)
        : fastq_(type == kestroTypeFastq), from_(from), limit_(limit), skipping_(from > 0),
          atLineStart_(from == 0) {}

    void setLimit(uint64_t limit) { limit_ = limit; }
    State state() const { return state_; }
    uint64_t found() const { return found_; }
    // The first text position that may still turn out to be the answer.
    uint64_t keepFrom() const {
        if (!fastq_) return fastaCandidate_ != noRecord ? fastaCandidate_ : position_;
        if (lineCount_ > 0) return lines_[0].start;
        return atLineStart_ || skipping_ ? position_ : lineStart_;
    }

    // The next n bytes of the text, at text position `position`; bytes
    // before from - 1 are passed over.
    State feed(const char *bytes, uint64_t n, uint64_t position) {
        if (state_ != Looking || n == 0) return state_;
        const char *p = bytes, *end = bytes + n;
        position_ = position + n;
        if (skipping_) {
            // Lines start after the first LF at or after from - 1.
            uint64_t skip = from_ - 1 > position ? from_ - 1 - position : 0;
            if (skip >= n) return state_;
            const char *lf = (const char *)memchr(p + skip, '\n', n - skip);
            if (!lf) return state_;
            position += lf + 1 - p;
            p = lf + 1;
            skipping_ = false;
            atLineStart_ = true;
        }
        if (fastq_) return feedFastq(p, end, position);
        return feedFasta(p, end, position);
    }

    // The text ends at `endPosition`.
    State finish(uint64_t endPosition) {
        if (state_ != Looking) return state_;
        if (fastq_ && !skipping_) {
            if (!atLineStart_) {
                lineEnded(lineLength_);  // at the end, a final CR stays in the line
            } else if (lineCount_ > 0) {
                lineStart_ = endPosition;  // the end stands for an empty last line
                lineFirst_ = -1;
                lineEnded(0);
            }
        }
        if (state_ == Looking) state_ = None;
        return state_;
    }

private:
    struct Line {
        uint64_t start;
        int first;
        uint64_t length;
    };

    State feedFasta(const char *p, const char *end, uint64_t position) {
        if (fastaCandidate_ != noRecord) return decide(Found, fastaCandidate_);  // a byte follows it
        while (p < end) {
            if (atLineStart_) {
                if (position >= limit_) return decide(None, noRecord);
                if (*p == '>') {
                    if (p + 1 < end) return decide(Found, position);
                    fastaCandidate_ = position;  // confirmed by any byte after it
                    return state_;
                }
                atLineStart_ = false;
            }
            const char *lf = (const char *)memchr(p, '\n', end - p);
            if (!lf) return state_;
            position += lf + 1 - p;
            p = lf + 1;
            atLineStart_ = true;
        }
        return state_;
    }

    State feedFastq(const char *p, const char *end, uint64_t position) {
        while (p < end) {
            if (atLineStart_) {
                lineStart_ = position;
                lineFirst_ = (unsigned char)*p;
                lineLength_ = 0;
                lineEndsInCr_ = false;
                atLineStart_ = false;
            }
            const char *lf = (const char *)memchr(p, '\n', end - p);
            if (!lf) {
                lineLength_ += end - p;
                lineEndsInCr_ = end[-1] == '\r';
                return state_;
            }
            uint64_t segment = lf - p;
            lineLength_ += segment;
            bool cr = segment > 0 ? lf[-1] == '\r' : lineEndsInCr_;
            lineEnded(lineLength_ - (cr ? 1 : 0));
            if (state_ != Looking) return state_;
            position += segment + 1;
            p = lf + 1;
            atLineStart_ = true;
        }
        return state_;
    }

    // A FASTQ line is complete: is the line three back a record start?
    void lineEnded(uint64_t length) {
        lines_[lineCount_++] = Line{lineStart_, lineFirst_, length};
        if (lineCount_ < 4) return;
        const Line &header = lines_[0], &sequence = lines_[1], &separator = lines_[2], &quality = lines_[3];
        if (header.start >= limit_) {
            decide(None, noRecord);
        } else if (header.first == '@' && separator.first == '+' && quality.length == sequence.length) {
            decide(Found, header.start);
        } else {
            lines_[0] = lines_[1];
            lines_[1] = lines_[2];
            lines_[2] = lines_[3];
            lineCount_ = 3;
        }
    }

    State decide(State state, uint64_t found) {
        state_ = state;
        found_ = found;
        return state_;
    }

    bool fastq_;
    uint64_t from_, limit_;
    bool skipping_;     // passing over text before the first line start
    bool atLineStart_;  // the next byte starts a line
    State state_ = Looking;
    uint64_t found_ = noRecord;
    uint64_t position_ = 0;  // after the last byte fed
    // FASTQ: the line being read, and up to three complete lines before it.
    uint64_t lineStart_ = 0;
    int lineFirst_ = -1;
    uint64_t lineLength_ = 0;
    bool lineEndsInCr_ = false;
    Line lines_[4];
    int lineCount_ = 0;
    // FASTA: a '>' starting a line at the end of the text so far.
    uint64_t fastaCandidate_ = noRecord;
};

// ---------------------------------------------------------------------------
// Planning

// Cuts a file of independent compressed units (BGZF blocks, zstd frames),
// given in order, into splits at unit starts, each beginning after about
// `targetBytes` of the file, the first holding the first record (text
// position `first`). A split is read from the last unit with text before
// its start, so that the byte before its start is read too.
class UnitCutter {
public:
    UnitCutter(uint64_t targetBytes, uint64_t first, std::vector<kestroSplit> &splits)
        : targetBytes_(targetBytes), splits_(splits) {
        current_.start = first;
        current_.first = true;
    }
    void add(uint64_t offset, uint64_t textLength) {
        if (offset - splitOffset_ >= targetBytes_ && text_ > current_.start && textLength > 0) {
            current_.end = text_;
            splits_.push_back(current_);
            current_ = kestroSplit{};
            current_.sourceOffset = textUnitOffset_;
            current_.sourceText = textUnitText_;
            current_.start = text_;
            splitOffset_ = offset;
        }
        if (textLength > 0) {
            textUnitOffset_ = offset;
            textUnitText_ = text_;
        }
        text_ += textLength;
    }
    void finish() {
        current_.end = text_;
        splits_.push_back(current_);
    }

private:
    uint64_t targetBytes_;
    std::vector<kestroSplit> &splits_;
    kestroSplit current_ = {};
    uint64_t text_ = 0, splitOffset_ = 0;
    // The last unit with text, and the text before it.
    uint64_t textUnitOffset_ = 0, textUnitText_ = 0;
};

// Splits of a BGZF file at block starts. False when the file is not BGZF
// throughout (a member without the BC field, data after the blocks, a block
// cut short): such a file is read whole, where the library finds and
// reports any damage.
bool planBgzf(const kestroRangeSource &fd, uint64_t size, const std::string &name, uint64_t targetBytes, uint64_t first,
              std::vector<kestroSplit> &splits) {
    UnitCutter cutter(targetBytes, first, splits);
    uint64_t offset = 0;
    // Only each block's header and its last four bytes (ISIZE) are read.
    std::vector<unsigned char> header(64);
    while (offset < size) {
        int64_t got = readRange(fd, header.data(), header.size(), offset);
        if (got < 0) failRead(name.c_str(), errno);
        if (got < 12) return false;
        uint64_t extraLength = header[10] | (uint64_t)header[11] << 8;
        if (12 + extraLength > header.size()) {
            header.resize(12 + extraLength);
            got = readRange(fd, header.data(), header.size(), offset);
            if (got < 0) failRead(name.c_str(), errno);
        }
        if ((uint64_t)got < 12 + extraLength) return false;
        int64_t blockSize = bgzfBlockSizeField(header.data(), header.data() + 12, extraLength);
        uint64_t blockLength = (uint64_t)blockSize + 1;
        if (blockSize < 0 || blockLength < 12 + extraLength + 8 || blockLength > size - offset) return false;
        unsigned char trailer[4];
        got = readRange(fd, trailer, 4, offset + blockLength - 4);
        if (got < 0) failRead(name.c_str(), errno);
        if (got < 4) return false;
        uint64_t textLength = trailer[0] | (uint64_t)trailer[1] << 8 | (uint64_t)trailer[2] << 16 |
                              (uint64_t)trailer[3] << 24;
        cutter.add(offset, textLength);
        offset += blockLength;
    }
    cutter.finish();
    // Cut at a block boundary, the file is probably truncated: it is read
    // whole, as one split, so that its handle warns or fails by its rules.
    unsigned char tail[28];
    if (size < 28 || readRange(fd, tail, 28, size - 28) != 28 || memcmp(tail, bgzfEndBlock, 28) != 0) return false;
    return true;
}

uint32_t littleEndian32(const unsigned char *p) {
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Splits of a zstd file at frame starts, where each frame is preceded by a
// skippable frame (magic 0x184D2A50) of four bytes holding the frame's
// compressed size, and the frame's header holds its text length: only
// those 12 + 18 bytes of each frame are read. False for any other zstd
// file, which is read whole.
bool planZstdFrames(const kestroRangeSource &fd, uint64_t size, const std::string &name, uint64_t targetBytes, uint64_t first,
                    std::vector<kestroSplit> &splits) {
    UnitCutter cutter(targetBytes, first, splits);
    uint64_t offset = 0;
    while (offset < size) {
        unsigned char head[12 + 18];
        int64_t got = readRange(fd, head, sizeof head, offset);
        if (got < 0) failRead(name.c_str(), errno);
        if (got < 12 + 4 || littleEndian32(head) != 0x184D2A50 || littleEndian32(head + 4) != 4) return false;
        uint64_t frameLength = littleEndian32(head + 8);
        if (frameLength > size - offset - 12) return false;
        uint64_t textLength = zstdFrameTextLength(head + 12, (size_t)got - 12);
        if (textLength == UINT64_MAX) return false;
        cutter.add(offset, textLength);
        offset += 12 + frameLength;
    }
    cutter.finish();
    return true;
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// The splits of the object `source` (named `path` in messages), every one
// with its kind and type.
std::vector<kestroSplit> planSource(const kestroRangeSource &fd, const std::string &path, uint64_t targetBytes) {
    if (targetBytes == 0) targetBytes = 1;
    uint64_t size = fd.size;
    unsigned char head[codecMagicLength];
    int64_t got = readRange(fd, head, sizeof head, 0);
    if (got < 0) failRead(path.c_str(), errno);
    Codec codec = codecOf(head, (size_t)got);
    refuseUnbuiltCodec(codec, path.c_str());
    uint64_t first;
    kestroFileType type;
    {
        TextSource text(fd, path, codec != Codec::None, 0, 0);
        findFirstMarker(text, &first, &type);
    }
    std::vector<kestroSplit> splits;
    kestroSplit whole = {};
    whole.first = true;
    whole.start = first == noRecord ? 0 : first;
    kestroSplitKind kind = kestroSplitPlain;
    if (codec != Codec::None) {
        // Without a record there is nothing to split.
        if (codec == Codec::Gzip && first != noRecord && planBgzf(fd, size, path, targetBytes, first, splits)) {
            kind = kestroSplitBgzf;
        } else if (codec == Codec::Zstd && first != noRecord &&
                   planZstdFrames(fd, size, path, targetBytes, first, splits)) {
            kind = kestroSplitZstd;
        } else {
            splits.clear();
            kind = codec == Codec::Gzip ? kestroSplitGzip : kestroSplitWhole;
            splits.push_back(whole);
        }
    } else {
        whole.end = size;
        if (first != noRecord) {
            // Boundaries every targetBytes, the first split holding the first record.
            for (uint64_t boundary = targetBytes; boundary < size; boundary += targetBytes) {
                if (boundary <= first) continue;
                whole.end = boundary;
                splits.push_back(whole);
                whole = kestroSplit{};
                whole.sourceOffset = whole.sourceText = boundary - 1;
                whole.start = boundary;
                whole.end = size;
            }
        }
        splits.push_back(whole);
    }
    for (kestroSplit &split : splits) {
        split.kind = kind;
        split.type = type;
    }
    return splits;
}

// The splits of the regular file `path`.
std::vector<kestroSplit> planFile(const std::string &path, uint64_t targetBytes) {
    int fd = openForReading(path);
    FdCloser closer{fd};
    struct stat info;
    if (fstat(fd, &info) != 0) failRead(path.c_str(), errno);
    if (!S_ISREG(info.st_mode))
        raiseError(kestroErrorInput, 0, path.c_str(), "Cannot read %s in splits: it is not a regular file\n",
                   path.c_str());
    return planSource(kestroRangeSource{readFileAt, &fd, (uint64_t)info.st_size}, path, targetBytes);
}

// ---------------------------------------------------------------------------
// Reading a split

// The split's text as the library's reader gets it, through a read function:
// first what finding the first record left over, then the source. What is
// handed out from the split's end on also goes to the rule (the tap), which
// finds where the next split begins.
struct SplitText {
    std::string name;
    TextSource source;
    std::vector<char> window;  // text read but not handed out, from position windowStart
    uint64_t windowStart = 0;
    uint64_t handed = 0;  // text position of the next byte to hand out
    RecordStartFinder tap;

    SplitText(const kestroRangeSource &object, const std::string &name, bool compressed, const kestroSplit &range)
        : name(name), source(object, name, compressed, range.sourceOffset, range.sourceText), handed(range.sourceText),
          tap(range.type, range.end, noRecord) {}

    // Reads up to the first record at or after `from` and before `limit`
    // and leaves the text there; its position, or noRecord without one.
    uint64_t seekFirstRecord(kestroFileType type, uint64_t from, uint64_t limit) {
        RecordStartFinder finder(type, from, limit);
        window.clear();
        windowStart = source.position();
        std::vector<char> chunk(chunkSize);
        for (;;) {
            // Only what may still be the answer is kept.
            uint64_t keep = std::min(finder.keepFrom(), source.position());
            if (keep > windowStart) {
                window.erase(window.begin(), window.begin() + (keep - windowStart));
                windowStart = keep;
            }
            uint64_t at = source.position();
            uint64_t got = source.readOrFail(chunk.data(), chunk.size());
            window.insert(window.end(), chunk.data(), chunk.data() + got);
            RecordStartFinder::State state = got ? finder.feed(chunk.data(), got, at) : finder.finish(at);
            if (state == RecordStartFinder::None) return noRecord;
            if (state == RecordStartFinder::Found) {
                window.erase(window.begin(), window.begin() + (finder.found() - windowStart));
                windowStart = handed = finder.found();
                return handed;
            }
        }
    }

    // The library's read function.
    static int64_t read(void *context, void *to, uint64_t n) {
        auto *self = static_cast<SplitText *>(context);
        char *out = static_cast<char *>(to);
        uint64_t done = 0;
        if (!self->window.empty()) {
            uint64_t offset = self->handed - self->windowStart;
            done = std::min<uint64_t>(n, self->window.size() - offset);
            memcpy(out, self->window.data() + offset, done);
            if (offset + done == self->window.size()) self->window.clear();
        }
        // The source only when the window gave nothing: it may raise damage
        // it stopped short of, which would take the window's bytes with it.
        if (done == 0) {
            int64_t got = self->source.read(out, n);
            if (got < 0) return -1;
            done = (uint64_t)got;
        }
        self->tap.feed(out, done, self->handed);
        self->handed += done;
        return (int64_t)done;
    }

    // Runs the tap on over the text after what the library took, until it
    // knows where the next split begins. That text stays in the window, not
    // handed out: should the split read on, the library gets it after all.
    void finishTap() {
        if (tap.state() != RecordStartFinder::Looking) return;
        if (window.empty()) {
            windowStart = handed;  // = source.position(): the window is what the source gave past it
        } else {
            uint64_t offset = handed - windowStart;
            tap.feed(window.data() + offset, window.size() - offset, handed);
        }
        std::vector<char> chunk(chunkSize);
        while (tap.state() == RecordStartFinder::Looking) {
            uint64_t at = source.position();
            int64_t got = source.read(chunk.data(), chunk.size());
            if (got < 0) failRead(name.c_str(), errno);
            if (got == 0) {
                tap.finish(at);
                break;
            }
            window.insert(window.end(), chunk.data(), chunk.data() + got);
            tap.feed(chunk.data(), (uint64_t)got, at);
        }
    }
};

std::string describePosition(uint64_t position, kestroSplitKind kind) {
    if (position == noRecord) return "the end of the text";
    return std::string(kind == kestroSplitPlain ? "byte " : "text byte ") + std::to_string(position);
}

int64_t readNothing(void *, void *, uint64_t) { return 0; }

// Reads a handle to its end by the strict rules, then closes it; a failure
// ends the call from inside.
void readStrictlyToEnd(kestroFile *sf) {
    struct Closer {
        kestroFile *sf;
        ~Closer() { kestroClose(sf); }
    } held{sf};
    if (!sf) return;
    kestroSetRules(sf, kestroRulesStrict);
    for (kestroRecord *record = NULL; (record = kestroRead(sf, record)) != NULL;) {
    }
}

// A caller's range source read from its start as a stream.
struct SequentialRead {
    kestroRangeSource source;
    uint64_t offset = 0;

    static int64_t read(void *context, void *to, uint64_t n) {
        auto *self = static_cast<SequentialRead *>(context);
        int64_t got = readRange(self->source, to, n, self->offset);
        if (got > 0) self->offset += (uint64_t)got;
        return got;
    }
};

}  // namespace

namespace kestro_internal {

// A split handle's state, owned by its handle. A file given by path is read
// through its own descriptor; an object through the caller's range source.
struct SplitReading {
    std::string path;
    bool callerSource = false;
    kestroRangeSource source = {};
    kestroSplit split;
    bool readOnWhenUnsure = false;
    bool done = false;    // the split's records have all been handed out
    bool readOn = false;  // its end could not be confirmed: it reads on to the end of the file
    int fd = -1;
    std::unique_ptr<SplitText> text;
    kestroOpenOptions options;  // a gzip file read whole by kestroOpen
    SequentialRead whole;       // an object read whole
    uint64_t base = 0;          // text position of the first byte the handle got
    uint64_t nextStart = 0;     // text position of the next record; noRecord at the end

    ~SplitReading() {
        text.reset();
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace kestro_internal

namespace {

// A handle on the whole file or object of `s`, read as a sequential read
// reads it: a file by kestroOpen, an object as a stream from its start.
kestroFile *openWhole(SplitReading *s, bool gzip) {
    if (s->callerSource) {
        s->whole = SequentialRead{s->source, 0};
        return kestroOpenReader(SequentialRead::read, &s->whole, s->path.c_str());
    }
    s->options = kestroOpenOptions{s->path.c_str(), gzip, seqOpenModeRead};
    return kestroOpen(&s->options);
}

// Strictly, a split whose end cannot be confirmed may sit before a record
// that breaks the rules (and so fools the rule): that record, as a
// sequential read meets it, is the verdict. The file read whole fails
// there; else the split's own failure follows.
void readWholeStrictly(const SplitReading *s) {
    SplitReading reading;
    reading.path = s->path;
    reading.callerSource = s->callerSource;
    reading.source = s->source;
    readStrictlyToEnd(openWhole(&reading, false));
}

kestroFile *openSplitOn(const std::string &path, const kestroRangeSource *source, const kestroSplit *split,
                        int flags);

}  // namespace

namespace kestro_internal {

void freeSplitReading(SplitReading *split) { delete split; }

void explainSplitFailure(const kestroFile *sf) {
    const SplitReading *s = splitReadingOf(sf);
    if (!s || s->split.first || readsWhole(s->split.kind)) return;
    std::string path = s->path;
    kestroSplit split = s->split;
    const kestroRangeSource *source = s->callerSource ? &s->source : nullptr;
    // The file's records before the split, read as a first split that ends
    // where this one begins: its end check fails when the split does not
    // begin at a record of the file (the boundary rule fooled by multi-line
    // FASTQ), and a record before it that breaks the rules fails with the
    // file's numbers.
    std::vector<kestroSplit> whole =
        source ? planSource(*source, path, UINT64_MAX / 4) : planFile(path, UINT64_MAX / 4);
    if (whole.size() == 1 && whole[0].kind == split.kind && whole[0].start < split.start) {
        kestroSplit before = whole[0];
        before.end = split.start;
        readStrictlyToEnd(openSplitOn(path, source, &before, 0));
    }
    // The split begins at a record: the file read whole fails where a
    // sequential read does.
    readWholeStrictly(s);
    raiseError(kestroErrorSplit, 0, path.c_str(),
               "Cannot read %s in splits: the split at %s does not begin at a record of the file (multi-line "
               "FASTQ cannot be split); read this file whole\n",
               path.c_str(), describePosition(split.start, split.kind).c_str());
}

}  // namespace kestro_internal

namespace {

// Confirms the split's end: the rule applied from it must find the record
// the reader has run on to (nextStart). Else the split reads on, or fails.
void checkEnd(SplitReading *s, bool strict) {
    RecordStartFinder &tap = s->text->tap;
    tap.setLimit(s->nextStart == noRecord ? noRecord : s->nextStart + 1);
    s->text->finishTap();
    uint64_t ruleStart = tap.state() == RecordStartFinder::Found ? tap.found() : noRecord;
    if (ruleStart == s->nextStart) return;
    if (s->readOnWhenUnsure) {
        s->readOn = true;
        return;
    }
    s->done = true;  // the handle gives nothing more
    if (strict) readWholeStrictly(s);
    raiseError(kestroErrorSplit, 0, s->path.c_str(),
               "Cannot read %s in splits: the records before %s run on to %s, but the next split would begin at "
               "%s (multi-line FASTQ cannot be split); read this file whole\n",
               s->path.c_str(), describePosition(s->split.end, s->split.kind).c_str(),
               describePosition(s->nextStart, s->split.kind).c_str(),
               describePosition(ruleStart, s->split.kind).c_str());
}

kestroRecord *readTyped(kestroFile *sf, kestroRecord *record) {
    if (sf->type == kestroTypeFasta) return kestroReadFasta(sf, record);
    if (sf->type == kestroTypeFastq) return kestroReadFastq(sf, record);
    return NULL;
}

kestroRecord *endOfSplit(kestroFile *sf, kestroRecord *record) {
    kestroFreeRecord(record);
    sf->record = NULL;
    return NULL;
}

}  // namespace

namespace kestro_internal {

}  // namespace kestro_internal

namespace {

// The split's next record by `readOne` (a record reader or a view reader:
// true with a record, false at the end of the text); false at the split's
// end.
template <class ReadOne>
bool readSplitNext(kestroFile *sf, SplitReading *s, ReadOne readOne) {
    if (s->done) return false;
    if (readsWhole(s->split.kind)) {
        s->done = !readOne();
        return !s->done;
    }
    if (s->nextStart >= s->split.end && !s->readOn) {
        checkEnd(s, readsStrictly(sf));
        if (!s->readOn) {
            s->done = true;
            return false;
        }
    }
    if (!readOne()) {
        s->done = true;
        // The text ended inside the split: the rule must find nothing after
        // its end either.
        s->nextStart = noRecord;
        if (!s->readOn) checkEnd(s, readsStrictly(sf));
        return false;
    }
    // The reader has taken the next record's marker, unless the text ended.
    if (sf->eof && sf->buffer.left == 0)
        s->nextStart = noRecord;
    else
        s->nextStart = s->base + kestroBytesRead(sf) - 1;
    return true;
}

}  // namespace

namespace kestro_internal {

kestroRecord *readSplitRecord(kestroFile *sf, SplitReading *s, kestroRecord *record) {
    // At the end the record is freed: by the reader at the end of the text,
    // here at the split's end.
    if (readSplitNext(sf, s, [&] { return (record = readTyped(sf, record)) != NULL; })) return record;
    return endOfSplit(sf, record);
}

bool readSplitView(kestroFile *sf, SplitReading *s, kestroRecordView *view) {
    if (readSplitNext(sf, s, [&] { return readUnsplitView(sf, view); })) return true;
    endOfSplit(sf, sf->record);
    return false;
}

}  // namespace kestro_internal

// ---------------------------------------------------------------------------
// The C API

namespace {
// A plan in memory of the caller's, freed by kestroFreeSplits.
kestroSplit *handedOut(const std::vector<kestroSplit> &splits, size_t *count) {
    kestroSplit *out = (kestroSplit *)malloc(splits.size() * sizeof *out);
    if (!out) {
        errno = ENOMEM;
        return NULL;
    }
    memcpy(out, splits.data(), splits.size() * sizeof *out);
    *count = splits.size();
    return out;
}
}  // namespace

kestroSplit *kestroPlanSplits(const char *path, uint64_t targetBytes, size_t *count) {
    if (!path || !count) {
        errno = EINVAL;
        return NULL;
    }
    return handedOut(planFile(path, targetBytes), count);
}

void kestroFreeSplits(kestroSplit *splits) { free(splits); }

namespace {

kestroFile *openSplitOn(const std::string &path, const kestroRangeSource *source, const kestroSplit *split,
                        int flags) {
    int32_t kind;
    if (split) memcpy(&kind, &split->kind, sizeof kind);
    if (!split || kind < kestroSplitPlain || kind > kestroSplitWhole || (flags & ~kestroSplitReadOnWhenUnsure) ||
        (source && !source->readAt)) {
        errno = EINVAL;
        return NULL;
    }
    std::unique_ptr<SplitReading> s(new (std::nothrow) SplitReading());
    if (!s) {
        errno = ENOMEM;
        return NULL;
    }
    s->path = path;
    s->callerSource = source != nullptr;
    if (source) s->source = *source;
    s->split = *split;
    s->readOnWhenUnsure = (flags & kestroSplitReadOnWhenUnsure) != 0;
    kestroFile *sf;
    if (split->type == kestroTypeUnknown) {  // no record in the file
        // Read whole, so that the rules the caller sets see its text.
        s->done = true;
        sf = openWhole(s.get(), false);
    } else if (readsWhole(split->kind)) {
        // Read whole, from its own descriptor (or the object's start).
        sf = openWhole(s.get(), split->kind == kestroSplitGzip);
    } else {
        if (!source) {
            s->fd = openForReading(s->path);
            s->source = kestroRangeSource{readFileAt, &s->fd, UINT64_MAX};
        }
        s->text.reset(new SplitText(s->source, s->path, split->kind != kestroSplitPlain, *split));
        if (split->first) {
            s->base = split->sourceText;
            s->nextStart = split->start;  // the first marker, where the reader starts
        } else {
            s->nextStart = s->base = s->text->seekFirstRecord(split->type, split->start, split->end);
        }
        if (s->base == noRecord) {  // no record starts in this split
            s->done = true;
            sf = kestroOpenReader(readNothing, nullptr, path.c_str());
        } else {
            sf = kestroOpenReader(SplitText::read, s->text.get(), path.c_str());
        }
    }
    if (!sf) return NULL;  // errno set
    // A text that does not begin with a record is typed at its first read,
    // by the rules the caller sets (the type found must be the planned one).
    bool lost = !s->done && sf->type != kestroTypeUnknown && sf->type != split->type;
    sf->type = split->type;
    attachSplitReading(sf, s.release());
    if (lost) {
        std::string name = path;
        kestroClose(sf);
        raiseError(kestroErrorSplit, 0, name.c_str(),
                   "Cannot read %s in splits: its first record is not of the type planned\n",
                   name.c_str());
    }
    return sf;
}

}  // namespace

kestroFile *kestroOpenSplit(const char *path, const kestroSplit *split, int flags) {
    if (!path) {
        errno = EINVAL;
        return NULL;
    }
    return openSplitOn(path, nullptr, split, flags);
}

kestroSplit *kestroPlanSplitsOfSource(const kestroRangeSource *source, const char *name, uint64_t targetBytes,
                                      size_t *count) {
    if (!source || !source->readAt || !count) {
        errno = EINVAL;
        return NULL;
    }
    return handedOut(planSource(*source, name ? name : "stream", targetBytes), count);
}

kestroFile *kestroOpenSplitOfSource(const kestroRangeSource *source, const char *name, const kestroSplit *split,
                                    int flags) {
    if (!source) {
        errno = EINVAL;
        return NULL;
    }
    return openSplitOn(name ? name : "stream", source, split, flags);
}

bool kestroSplitReadOn(const kestroFile *sf) {
    const SplitReading *s = splitReadingOf(sf);
    return s && s->readOn;
}

int kestroConfirmSplitStart(const char *path, const kestroSplit *split, uint64_t targetBytes) {
    if (!path || !split || split->first || targetBytes == 0) return 0;
    // Planned again, the file has the same splits.
    std::vector<kestroSplit> plan = planFile(path, targetBytes);
    size_t index = 0;
    while (index < plan.size() && plan[index].start != split->start) index++;
    if (index == plan.size()) return 0;
    while (index-- > 0) {
        struct Closer {
            kestroFile *sf;
            ~Closer() { kestroClose(sf); }
        } previous{kestroOpenSplit(path, &plan[index], 0)};
        if (!previous.sf) return 0;
        if (splitReadingOf(previous.sf)->done) continue;  // no record starts in it
        // Its last read checks its end: a kestroErrorSplit failure there.
        for (kestroRecord *record = NULL; (record = kestroRead(previous.sf, record)) != NULL;) {
        }
        return 0;
    }
    return 0;
}
