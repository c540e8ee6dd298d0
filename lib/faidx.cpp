// kestro: random access to FASTA and FASTQ files by name and position,
// through a .fai index (and, for BGZF files, a .gzi index of block starts).
//
// The .fai is a text line per sequence: NAME, LENGTH, OFFSET (of the first
// base, in the uncompressed text), LINEBASES and LINEWIDTH (bases and bytes,
// terminator included, of every line but the last), and for FASTQ QUALOFFSET
// (of the first quality byte), separated by TABs. A base at position p then
// lies at OFFSET + p / LINEBASES * LINEWIDTH + p % LINEBASES, which is why
// every line of a record but its last must be equally wide. CR LF files
// index as they are: LINEWIDTH is LINEBASES + 2. A sequence of no bases has
// no line and is left out of the .fai (other readers divide by LINEBASES).
//
// The .gzi is a little-endian uint64 count, then that many pairs of uint64:
// the compressed and the uncompressed offset of each BGZF block after the
// first.
//
// Both are built in one pass over the file (a BGZF file is inflated block
// by block, its block starts recorded as they pass). The data is read
// through a range source: the file's own (pread), or a caller's (an object
// in a store, read by ranged requests), so every read asks for one span of
// bytes and a fetch asks for as few spans as it can. Fetches keep their
// state on the caller's stack: threads may fetch from one index at once,
// and a forked child may go on. BGZF fetches share a bounded cache of
// inflated blocks under a mutex.

#include <errno.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestro_private.h"

using namespace kestro_internal;

namespace {

const uint64_t defaultCacheBytes = 64ull << 20;
// The most bytes one read of a caller's source asks for: a fetch of many
// bases from a store takes few requests, in bounded memory.
const uint64_t sourceSpan = 4ull << 20;

// ---------------------------------------------------------------------------
// Small helpers

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

uint16_t little16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t little32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t little64(const unsigned char *p) { return (uint64_t)little32(p) | (uint64_t)little32(p + 4) << 32; }
void putLittle64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}

uint64_t hashName(std::string_view name) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    return h ^ (h >> 29);
}

// The BGZF block header at p (n bytes available): the block's whole
// compressed size, or 0 when it is no BGZF header.
uint32_t bgzfBlockSize(const unsigned char *p, size_t n) {
    if (n < bgzfHeaderSize || n < 12u + little16(p + 10)) return 0;
    int64_t field = bgzfBlockSizeField(p, n);
    return field < 0 ? 0 : (uint32_t)field + 1;
}

bool isGzipMagic(const unsigned char *p, size_t n) { return n >= 2 && p[0] == 0x1f && p[1] == 0x8b; }

struct DecompressorFree {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread, made on first use.
libdeflate_decompressor *threadDecompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor;
    if (!decompressor) decompressor.reset(libdeflate_alloc_decompressor());
    if (!decompressor) raiseError(kestroErrorMemory, ENOMEM, nullptr, "Out of memory for a BGZF decompressor\n");
    return decompressor.get();
}

// Inflates one whole BGZF block (`size` bytes at `block`) into `to` (room
// for bgzfBlockMax bytes); the inflated size. A damaged block is raised.
size_t inflateBlock(const unsigned char *block, size_t size, char *to, const char *path, uint64_t offset) {
    uint16_t extraLength = little16(block + 10);
    size_t dataStart = 12u + extraLength;
    uint32_t expected = little32(block + size - 4);
    size_t got = 0;
    if (size < dataStart + bgzfTrailerSize || expected > bgzfBlockMax ||
        libdeflate_deflate_decompress(threadDecompressor(), block + dataStart, size - dataStart - bgzfTrailerSize,
                                      to, bgzfBlockMax, &got) != LIBDEFLATE_SUCCESS ||
        got != expected || libdeflate_crc32(0, to, got) != little32(block + size - 8))
        raiseError(kestroErrorData, 0, path, "Failed to read %s: damaged BGZF block at byte %llu\n", path,
                   (unsigned long long)offset);
    return got;
}

std::string notBgzfMessage(const char *path) {
    return std::string("Cannot index ") + path + ": gzip that is not BGZF: rewrite it with `kestro seq -o " + path +
           ".bgz " + path + "` (BGZF)\n";
}

}  // namespace

// ---------------------------------------------------------------------------
// The index

struct kestroIndexEntry {
    uint64_t length;
    uint64_t offset;
    uint64_t nameStart;  // in the names arena; the name ends at its NUL
    uint32_t lineBases;
    uint32_t lineWidth;
};

namespace {

// An entry as held: 24 bytes, lengths and offsets in 48 bits (256 TiB), the
// names arena in 32 (4 GiB), so that an index of a million short sequences
// takes little more memory than its .fai text.
struct StoredEntry {
    uint32_t lengthLow, offsetLow, nameStart, lineBases, lineWidth;
    uint16_t lengthHigh, offsetHigh;
};
const uint64_t storedLimit = 1ull << 48;

}  // namespace

namespace {

// Inflated blocks by compressed offset, least recently used dropped first
// once their bytes pass the bound. Blocks are shared: one dropped while a
// thread copies from it lives until that thread lets go.
struct BlockCache {
    using Block = std::shared_ptr<const std::string>;
    std::mutex mutex;
    uint64_t capacity;
    uint64_t held = 0;
    std::list<std::pair<uint64_t, Block>> order;  // most recent first
    std::unordered_map<uint64_t, std::list<std::pair<uint64_t, Block>>::iterator> byOffset;
    unsigned generation;  // of forks: a child makes a cache of its own

    BlockCache(uint64_t bytes, unsigned forkGeneration) : capacity(bytes), generation(forkGeneration) {}

    Block find(uint64_t offset) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = byOffset.find(offset);
        if (found == byOffset.end()) return nullptr;
        order.splice(order.begin(), order, found->second);
        return found->second->second;
    }
    void add(uint64_t offset, const Block &block) {
        std::lock_guard<std::mutex> lock(mutex);
        if (capacity == 0 || byOffset.count(offset)) return;
        order.emplace_front(offset, block);
        byOffset[offset] = order.begin();
        held += block->size();
        while (held > capacity && !order.empty()) {
            held -= order.back().second->size();
            byOffset.erase(order.back().first);
            order.pop_back();
        }
    }
};

std::atomic<unsigned> forkGeneration{0};
void afterForkInChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }
std::once_flag forkHandlerOnce;

}  // namespace

struct kestroIndex {
    std::string path;
    kestroFileType type = kestroTypeFasta;
    int fd = -1;
    uint64_t fileSize = 0;
    kestroRangeSource source = {};  // the file's (readFileAt on fd), or the caller's
    bool callerSource = false;
    std::vector<StoredEntry> entries;
    std::vector<uint64_t> qualityOffsets;  // FASTQ only, one per entry
    std::string names;                     // NUL-terminated names, in file order
    std::vector<uint32_t> slots;           // open addressing: entry + 1, 0 empty; any size
    // BGZF: every block's compressed and uncompressed start, the first included.
    bool bgzf = false;
    std::vector<uint64_t> blockCompressed, blockUncompressed;
    std::atomic<BlockCache *> cache{nullptr};
    std::atomic<uint64_t> cacheBytes{defaultCacheBytes};

    ~kestroIndex() {
        if (fd >= 0) close(fd);
        delete cache.load();
    }

    kestroIndexEntry entry(size_t i) const {
        const StoredEntry &e = entries[i];
        return {(uint64_t)e.lengthHigh << 32 | e.lengthLow, (uint64_t)e.offsetHigh << 32 | e.offsetLow, e.nameStart,
                e.lineBases, e.lineWidth};
    }
    // False when a value does not fit what is stored.
    bool add(const kestroIndexEntry &e) {
        if (e.length >= storedLimit || e.offset >= storedLimit || e.nameStart > UINT32_MAX ||
            entries.size() >= UINT32_MAX - 1)
            return false;
        entries.push_back({(uint32_t)e.length, (uint32_t)e.offset, (uint32_t)e.nameStart, e.lineBases, e.lineWidth,
                           (uint16_t)(e.length >> 32), (uint16_t)(e.offset >> 32)});
        return true;
    }
    std::string_view name(size_t i) const {
        const char *start = names.data() + entries[i].nameStart;
        return std::string_view(start, strlen(start));
    }
    size_t slotOf(std::string_view name) const {
        return (size_t)(((unsigned __int128)hashName(name) * slots.size()) >> 64);
    }
    int64_t find(std::string_view name) const {
        if (slots.empty()) return -1;
        for (size_t at = slotOf(name);; at = at + 1 == slots.size() ? 0 : at + 1) {
            uint32_t slot = slots[at];
            if (slot == 0) return -1;
            if (this->name(slot - 1) == name) return slot - 1;
        }
    }
    // False when the name is there already.
    bool insert(size_t i) {
        std::string_view wanted = name(i);
        for (size_t at = slotOf(wanted);; at = at + 1 == slots.size() ? 0 : at + 1) {
            if (slots[at] == 0) {
                slots[at] = (uint32_t)(i + 1);
                return true;
            }
            if (name(slots[at] - 1) == wanted) return false;
        }
    }
};

namespace {

// Makes the name table; a duplicate name is raised, with the line of the
// index or of the file (`where` gives it for entry i).
template <typename Where>
void makeSlots(kestroIndex &index, const char *path, Where where) {
    // A quarter more slots than names: short probes, little memory.
    index.slots.assign(index.entries.size() + index.entries.size() / 4 + 16, 0);
    for (size_t i = 0; i < index.entries.size(); i++) {
        if (!index.insert(i)) {
            std::string name(index.name(i));
            raiseError(kestroErrorFormat, 0, path, "Cannot index %s: record %zu: %s: the name %s is there twice\n",
                       path, i + 1, where(i).c_str(), name.c_str());
        }
    }
}

// ---------------------------------------------------------------------------
// Building: lines in, entries out.

struct Builder {
    kestroIndex &index;
    const char *path;
    uint64_t lineNumber = 0;
    std::vector<uint64_t> headerLines;  // per entry, for messages
    enum State { BeforeRecord, Sequence, Quality } state = BeforeRecord;
    bool decided = false;
    // The record being read.
    bool open = false;
    std::string name;
    uint64_t headerLine = 0, recordNumber = 0;
    uint64_t offset = 0, length = 0, qualityOffset = 0, qualityLength = 0;
    uint64_t lineBases = 0, lineWidth = 0, lines = 0;
    bool shortLineSeen = false;

    Builder(kestroIndex &i, const char *p) : index(i), path(p) {}

    [[noreturn]] void fail(const char *what) {
        raiseError(kestroErrorFormat, 0, path, "Cannot index %s: record %llu (%s), line %llu: %s\n", path,
                   (unsigned long long)recordNumber, name.c_str(), (unsigned long long)lineNumber, what);
    }

    void finishRecord() {
        if (!open) return;
        open = false;
        if (index.type == kestroTypeFastq && state != BeforeRecord) {
            if (state == Sequence) fail("the record ends before its '+' line");
            if (qualityLength < length) fail("the quality is shorter than the sequence");
        }
        if (length == 0) return;  // no line to address: left out, as other readers expect
        if (lineBases > UINT32_MAX || lineWidth > UINT32_MAX) fail("a line too long to index");
        kestroIndexEntry entry = {length, offset, index.names.size(), (uint32_t)lineBases, (uint32_t)lineWidth};
        index.names.append(name);
        index.names.push_back('\0');
        if (!index.add(entry)) fail("a sequence or file too large to index");
        if (index.type == kestroTypeFastq) index.qualityOffsets.push_back(qualityOffset);
        headerLines.push_back(headerLine);
    }

    void startRecord(std::string_view line, uint64_t next) {
        finishRecord();
        size_t end = 1;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') end++;
        name.assign(line.substr(1, end - 1));
        recordNumber++;
        headerLine = lineNumber;
        open = true;
        offset = next;
        length = lineBases = lineWidth = lines = qualityLength = 0;
        shortLineSeen = false;
        if (name.empty()) fail("a header without a name");
        state = Sequence;
    }

    // A line of bases (or qualities, checked against the bases' layout).
    void layoutLine(uint64_t bases, uint64_t width, bool quality) {
        if (quality) {
            // Each quality line as wide as the sequence line beside it.
            uint64_t left = length - qualityLength;
            if (bases > left) fail("the quality is longer than the sequence");
            if (bases < left && (bases != lineBases || width != lineWidth))
                fail("quality lines laid out unlike the sequence lines: the index cannot address them");
            qualityLength += bases;
            return;
        }
        if (lines == 0) {
            lineBases = bases;
            lineWidth = width;
        } else if (bases > 0 && (shortLineSeen || bases > lineBases || (bases == lineBases && width != lineWidth))) {
            fail("lines of unequal width inside the record: the index cannot address it");
        }
        if (bases < lineBases || bases == 0) shortLineSeen = true;
        if (bases > 0) lines++;
        length += bases;
    }

    // One line, without its '\n'; `next` is the offset just past it.
    void line(std::string_view text, uint64_t next, bool /* terminated: the width is the same */) {
        lineNumber++;
        // As if every line ended in a newline: the last need not.
        uint64_t width = text.size() + 1;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (!decided) {
            if (text.empty()) return;
            if (text[0] == '>') index.type = kestroTypeFasta;
            else if (text[0] == '@') index.type = kestroTypeFastq;
            else
                raiseError(kestroErrorFormat, 0, path,
                           "Cannot index %s: line %llu: neither FASTA ('>') nor FASTQ ('@')\n", path,
                           (unsigned long long)lineNumber);
            decided = true;
        }
        if (index.type == kestroTypeFasta) {
            if (!text.empty() && text[0] == '>') return startRecord(text, next);
            if (!open) {
                if (text.empty()) return;
                raiseError(kestroErrorFormat, 0, path, "Cannot index %s: line %llu: text before the first header\n",
                           path, (unsigned long long)lineNumber);
            }
            return layoutLine(text.size(), width, false);
        }
        switch (state) {
        case BeforeRecord:
            if (text.empty()) return;
            if (text[0] != '@') fail("a FASTQ record that does not begin with '@'");
            return startRecord(text, next);
        case Sequence:
            if (!text.empty() && text[0] == '+') {
                state = Quality;
                qualityOffset = next;
                if (length == 0) {
                    // An empty quality line, or none at the end of the file.
                    state = BeforeRecord;
                    finishRecord();
                }
                return;
            }
            if (!text.empty() && text[0] == '@' && lines > 0) fail("the record ends before its '+' line");
            return layoutLine(text.size(), width, false);
        case Quality:
            layoutLine(text.size(), width, true);
            if (qualityLength == length) {
                state = BeforeRecord;
                finishRecord();
            }
            return;
        }
    }

    void end() {
        if (index.type == kestroTypeFastq && open && state == Sequence) fail("the file ends before the '+' line");
        if (index.type == kestroTypeFastq && open && state == Quality) fail("the file ends inside the quality");
        finishRecord();
    }
};

// Cuts text into lines for the builder, carrying a line cut by a chunk's end.
struct LineSplitter {
    Builder &builder;
    std::string carry;
    uint64_t position = 0;  // offset of the next byte fed

    void feed(const char *data, size_t n) {
        const char *p = data, *end = data + n;
        while (p < end) {
            const char *newline = (const char *)memchr(p, '\n', (size_t)(end - p));
            if (!newline) {
                carry.append(p, (size_t)(end - p));
                position += (uint64_t)(end - p);
                return;
            }
            size_t taken = (size_t)(newline - p) + 1;
            position += taken;
            if (carry.empty()) {
                builder.line(std::string_view(p, taken - 1), position, true);
            } else {
                carry.append(p, taken - 1);
                builder.line(carry, position, true);
                carry.clear();
            }
            p = newline + 1;
        }
    }
    void finish() {
        if (!carry.empty()) builder.line(carry, position, false);
        builder.end();
    }
};

const size_t readChunk = 4u << 20;

[[noreturn]] void readFailure(const char *path, int code) {
    raiseError(kestroErrorRead, code, path, "Failed to read %s: %s\n", path, strerror(code));
}

// Up to n bytes of the data at `offset`, fewer only at its end; a failure
// of the source is raised.
uint64_t readData(const kestroIndex &index, void *to, uint64_t n, uint64_t offset) {
    uint64_t done = 0;
    while (done < n) {
        int64_t got = readRange(index.source, (char *)to + done, n - done, offset + done);
        if (got < 0) readFailure(index.path.c_str(), errno);
        if (got == 0) break;
        done += (uint64_t)got;
    }
    return done;
}

void buildPlain(kestroIndex &index, LineSplitter &splitter) {
    std::unique_ptr<char[]> buffer(new char[readChunk]);
    for (uint64_t at = 0;;) {
        uint64_t got = readData(index, buffer.get(), readChunk, at);
        if (got == 0) break;
        splitter.feed(buffer.get(), (size_t)got);
        at += (uint64_t)got;
    }
}

void buildBgzf(kestroIndex &index, LineSplitter &splitter) {
    const char *path = index.path.c_str();
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[readChunk + bgzfBlockMax]);
    std::unique_ptr<char[]> text(new char[bgzfBlockMax]);
    uint64_t compressed = 0, uncompressed = 0;
    size_t have = 0, at = 0;  // bytes in buffer, and the next block's start in it
    bool endBlockSeen = false;
    for (;;) {
        if (have - at < bgzfBlockMax) {
            memmove(buffer.get(), buffer.get() + at, have - at);
            have -= at;
            at = 0;
            have += (size_t)readData(index, buffer.get() + have, readChunk, compressed + have);
        }
        if (at == have) break;
        uint32_t size = bgzfBlockSize(buffer.get() + at, have - at);
        if (size == 0 && (have - at < bgzfHeaderSize) && isGzipMagic(buffer.get() + at, have - at))
            raiseError(kestroErrorData, 0, path, "Failed to read %s: truncated BGZF file (a block cut short)\n", path);
        if (size == 0 && compressed == 0) raiseError(kestroErrorInput, 0, path, "%s", notBgzfMessage(path).c_str());
        if (size == 0)
            raiseError(kestroErrorData, 0, path, "Failed to read %s: not a BGZF block at byte %llu\n", path,
                       (unsigned long long)compressed);
        if (size > have - at)
            raiseError(kestroErrorData, 0, path, "Failed to read %s: truncated BGZF file (a block cut short)\n", path);
        size_t inflated = inflateBlock(buffer.get() + at, size, text.get(), path, compressed);
        endBlockSeen = inflated == 0;
        if (inflated > 0) {
            index.blockCompressed.push_back(compressed);
            index.blockUncompressed.push_back(uncompressed);
            splitter.feed(text.get(), inflated);
        }
        compressed += size;
        uncompressed += inflated;
        at += size;
    }
    if (!endBlockSeen)
        raiseError(kestroErrorData, 0, path, "Failed to read %s: truncated BGZF file (no end-of-file block)\n", path);
}

// The .fai text of an index.
std::string faiText(const kestroIndex &index) {
    std::string out;
    out.reserve(index.entries.size() * 48 + index.names.size());
    char numbers[128];
    for (size_t i = 0; i < index.entries.size(); i++) {
        const kestroIndexEntry e = index.entry(i);
        out.append(index.name(i));
        int n = snprintf(numbers, sizeof numbers, "\t%llu\t%llu\t%u\t%u", (unsigned long long)e.length,
                         (unsigned long long)e.offset, e.lineBases, e.lineWidth);
        out.append(numbers, (size_t)n);
        if (index.type == kestroTypeFastq) {
            n = snprintf(numbers, sizeof numbers, "\t%llu", (unsigned long long)index.qualityOffsets[i]);
            out.append(numbers, (size_t)n);
        }
        out.push_back('\n');
    }
    return out;
}

std::string gziBytes(const kestroIndex &index) {
    size_t count = index.blockCompressed.empty() ? 0 : index.blockCompressed.size() - 1;
    std::string out(8 + 16 * count, '\0');
    unsigned char *p = (unsigned char *)&out[0];
    putLittle64(p, count);
    for (size_t i = 0; i < count; i++) {
        putLittle64(p + 8 + 16 * i, index.blockCompressed[i + 1]);
        putLittle64(p + 16 + 16 * i, index.blockUncompressed[i + 1]);
    }
    return out;
}

// Writes bytes to path through a temporary file renamed over it, so that a
// reader never sees half an index. 0, or an errno value.
int writeWhole(const std::string &path, const std::string &bytes) {
    std::string temporary = path + ".tmpXXXXXX";
    int fd = mkstemp(&temporary[0]);
    if (fd < 0) return errno;
    fchmod(fd, 0644);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            int code = errno;
            close(fd);
            unlink(temporary.c_str());
            return code;
        }
        done += (size_t)put;
    }
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        int code = errno;
        unlink(temporary.c_str());
        return code;
    }
    return 0;
}

// Reads a whole small file; false with errno set.
bool readWhole(const std::string &path, std::string &out) {
    Fd file;
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return false;
    struct stat st;
    if (fstat(file.fd, &st) == 0 && st.st_size > 0) out.reserve((size_t)st.st_size);
    char chunk[65536];
    for (;;) {
        ssize_t got = read(file.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        out.append(chunk, (size_t)got);
    }
}

bool parseNumber(std::string_view field, uint64_t &value) {
    if (field.empty() || field.size() > 19) return false;
    value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (uint64_t)(c - '0');
    }
    return true;
}

// Parses .fai text into the index; an empty string, or what is wrong.
std::string parseFai(kestroIndex &index, const std::string &text, const std::string &faiPath) {
    // Sized once, from a first pass: nothing grown and left behind.
    size_t lineCount = 0, nameBytes = 0;
    for (size_t at = 0; at < text.size(); lineCount++) {
        size_t end = text.find('\n', at), tab = text.find('\t', at);
        if (end == std::string::npos) end = text.size();
        nameBytes += std::min(tab, end) - at + 1;
        at = end + 1;
    }
    index.entries.reserve(lineCount);
    index.names.reserve(nameBytes);
    size_t firstEnd = std::min(text.find('\n'), text.size());
    if (std::count(text.begin(), text.begin() + (ptrdiff_t)firstEnd, '\t') == 5) index.qualityOffsets.reserve(lineCount);
    int columns = 0;
    uint64_t lineNumber = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        lineNumber++;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        std::string_view fields[7];
        int n = 0;
        for (size_t start = 0; n < 7;) {
            size_t tab = line.find('\t', start);
            fields[n++] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        if (columns == 0) columns = n;
        uint64_t values[5] = {};
        bool ok = (n == 5 || n == 6) && n == columns && !fields[0].empty();
        for (int i = 1; ok && i < n; i++) ok = parseNumber(fields[i], values[i - 1]);
        ok = ok && values[2] > 0 && values[2] <= UINT32_MAX && values[3] > values[2] && values[3] <= UINT32_MAX;
        if (!ok) return faiPath + " line " + std::to_string(lineNumber) + " is not an index line";
        if (!index.add({values[0], values[1], index.names.size(), (uint32_t)values[2], (uint32_t)values[3]}))
            return faiPath + " line " + std::to_string(lineNumber) + " is beyond what can be indexed";
        index.names.append(fields[0]);
        index.names.push_back('\0');
        if (n == 6) index.qualityOffsets.push_back(values[4]);
    }
    index.type = columns == 6 ? kestroTypeFastq : kestroTypeFasta;
    return std::string();
}

// The uncompressed byte just past a record's last base (or quality).
uint64_t spanEnd(const kestroIndexEntry &e, uint64_t start) {
    uint64_t last = e.length - 1;
    return start + last / e.lineBases * e.lineWidth + last % e.lineBases + 1;
}

// Whether the index read fits the file: every record within its text.
bool fitsFile(const kestroIndex &index) {
    uint64_t textEnd = index.fileSize;
    if (index.bgzf) {
        if (index.blockCompressed.empty()) return index.entries.empty();
        if (index.blockCompressed.back() >= index.fileSize) return false;
        textEnd = index.blockUncompressed.back() + bgzfBlockMax;
    }
    for (size_t i = 0; i < index.entries.size(); i++) {
        const kestroIndexEntry e = index.entry(i);
        if (e.length == 0) continue;
        uint64_t end = spanEnd(e, e.offset);
        if (index.type == kestroTypeFastq) end = std::max(end, spanEnd(e, index.qualityOffsets[i]));
        if (end > textEnd) return false;
    }
    return true;
}

std::string parseGzi(kestroIndex &index, const std::string &bytes, const std::string &gziPath) {
    const unsigned char *p = (const unsigned char *)bytes.data();
    if (bytes.size() < 8) return gziPath + " is not a BGZF block index";
    uint64_t count = little64(p);
    if (count > (bytes.size() - 8) / 16 || bytes.size() != 8 + 16 * count)
        return gziPath + " is not a BGZF block index";
    index.blockCompressed.assign(1, 0);
    index.blockUncompressed.assign(1, 0);
    for (uint64_t i = 0; i < count; i++) {
        uint64_t c = little64(p + 8 + 16 * i), u = little64(p + 16 + 16 * i);
        if (c <= index.blockCompressed.back() || u < index.blockUncompressed.back())
            return gziPath + " is not a BGZF block index";
        index.blockCompressed.push_back(c);
        index.blockUncompressed.push_back(u);
    }
    return std::string();
}

bool newerOrSame(const struct stat &a, const struct stat &b) {
    return a.st_mtim.tv_sec > b.st_mtim.tv_sec ||
           (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec);
}

// Whether the data is plain text or BGZF; any other compression is refused.
void detectCodec(kestroIndex &index) {
    const char *path = index.path.c_str();
    unsigned char head[bgzfHeaderSize + 8];
    int64_t got = (int64_t)readData(index, head, sizeof head, 0);
    Codec codec = codecOf(head, (size_t)got);
    if (codec != Codec::None && codec != Codec::Gzip)
        raiseError(kestroErrorInput, 0, path,
                   "Cannot index %s: %s data cannot be read at random: rewrite it with `kestro seq -o %s.bgz %s` "
                   "(BGZF)\n",
                   path, codecName(codec), path, path);
    if (isGzipMagic(head, (size_t)got)) {
        if (bgzfBlockSize(head, (size_t)got) == 0) {
            if (got < (int64_t)bgzfHeaderSize)
                raiseError(kestroErrorData, 0, path, "Failed to read %s: truncated BGZF file (a block cut short)\n",
                           path);
            raiseError(kestroErrorInput, 0, path, "%s", notBgzfMessage(path).c_str());
        }
        index.bgzf = true;
    }
}

// Opens the data file: its descriptor, size, and whether it is BGZF.
void openData(kestroIndex &index) {
    const char *path = index.path.c_str();
    index.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (index.fd < 0 && errno == ENOENT) raiseError(kestroErrorNotFound, ENOENT, path, "File %s does not exist.\n", path);
    if (index.fd < 0) readFailure(path, errno);
    struct stat st;
    if (fstat(index.fd, &st) != 0) readFailure(path, errno);
    if (!S_ISREG(st.st_mode))
        raiseError(kestroErrorInput, 0, path, "Cannot index %s: not a regular file\n", path);
    index.fileSize = (uint64_t)st.st_size;
    index.source = kestroRangeSource{readFileAt, &index.fd, index.fileSize};
    detectCodec(index);
}

void build(kestroIndex &index) {
    Builder builder(index, index.path.c_str());
    LineSplitter splitter{builder, std::string(), 0};
    index.entries.clear();
    index.qualityOffsets.clear();
    index.names.clear();
    index.blockCompressed.clear();
    index.blockUncompressed.clear();
    if (index.bgzf)
        buildBgzf(index, splitter);
    else
        buildPlain(index, splitter);
    splitter.finish();
    index.entries.shrink_to_fit();
    index.names.shrink_to_fit();
    index.qualityOffsets.shrink_to_fit();
    makeSlots(index, index.path.c_str(), [&](size_t i) { return "line " + std::to_string(builder.headerLines[i]); });
}

std::string defaultPath(const char *given, const std::string &data, const char *suffix) {
    return given ? std::string(given) : data + suffix;
}

// Writes the index files; 0, or an errno value with *failed the path.
int save(const kestroIndex &index, const std::string &faiPath, const std::string &gziPath, std::string *failed) {
    int code = writeWhole(faiPath, faiText(index));
    *failed = faiPath;
    if (code == 0 && index.bgzf) {
        code = writeWhole(gziPath, gziBytes(index));
        *failed = gziPath;
    }
    return code;
}

kestroIndex *newIndex(const char *path) {
    if (!path) raiseError(kestroErrorMisuse, EINVAL, nullptr, "Cannot index: no path given\n");
    std::call_once(forkHandlerOnce, [] { pthread_atfork(nullptr, nullptr, afterForkInChild); });
    kestroIndex *index = new (std::nothrow) kestroIndex;
    if (!index) raiseError(kestroErrorMemory, ENOMEM, path, "Out of memory indexing %s\n", path);
    index->path = path;
    return index;
}

// Raises the failure after freeing the index (the handler may unwind).
struct IndexGuard {
    kestroIndex *index;
    ~IndexGuard() { delete index; }
    kestroIndex *release() { return std::exchange(index, nullptr); }
};

// ---------------------------------------------------------------------------
// Fetching

BlockCache *cacheOf(const kestroIndex &index) {
    kestroIndex &mutableIndex = const_cast<kestroIndex &>(index);
    unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    BlockCache *cache = mutableIndex.cache.load(std::memory_order_acquire);
    if (cache && cache->generation == generation) return cache;
    // None yet, or the parent's after a fork (whose mutex another thread of
    // the parent may have held): a fresh one. The parent's is left as it is.
    BlockCache *fresh = new BlockCache(mutableIndex.cacheBytes.load(), generation);
    if (mutableIndex.cache.compare_exchange_strong(cache, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return cache;
}

// The compressed end of block i as far as the index knows it: the next
// block's start (an empty block may lie between), or for the last block
// the most a block can take.
uint64_t blockLimit(const kestroIndex &index, size_t i) {
    if (i + 1 < index.blockCompressed.size()) return index.blockCompressed[i + 1];
    return std::min(index.fileSize, index.blockCompressed[i] + bgzfBlockMax);
}

// The inflated blocks from `first` on that text up to `textEnd` needs, as
// far as the first that is cached (or first alone, when it is): blocks not
// cached are read in one span of at most sourceSpan bytes (one request
// from a store) and added to the cache.
std::vector<BlockCache::Block> blocksFrom(const kestroIndex &index, size_t first, uint64_t textEnd) {
    BlockCache *cache = cacheOf(index);
    if (BlockCache::Block found = cache->find(index.blockCompressed[first])) return {found};
    const char *path = index.path.c_str();
    uint64_t start = index.blockCompressed[first];
    size_t last = first;
    while (last + 1 < index.blockCompressed.size() && index.blockUncompressed[last + 1] < textEnd &&
           blockLimit(index, last + 1) - start <= sourceSpan && !cache->find(index.blockCompressed[last + 1]))
        last++;
    uint64_t end = blockLimit(index, last);
    if (end <= start)
        raiseError(kestroErrorData, 0, path, "Failed to read %s: the file is shorter than its index says\n", path);
    std::unique_ptr<unsigned char[]> raw(new unsigned char[end - start]);
    uint64_t got = readData(index, raw.get(), end - start, start);
    std::vector<BlockCache::Block> blocks;
    for (size_t i = first; i <= last; i++) {
        uint64_t offset = index.blockCompressed[i];
        uint64_t within = offset - start;
        uint64_t room = within < got ? std::min(blockLimit(index, i), start + got) - offset : 0;
        uint32_t size = bgzfBlockSize(raw.get() + within, (size_t)room);
        if (size == 0 || size > room)
            raiseError(kestroErrorData, 0, path,
                       "Failed to read %s: truncated BGZF file (a block cut short at byte %llu)\n", path,
                       (unsigned long long)offset);
        auto text = std::make_shared<std::string>(bgzfBlockMax, '\0');
        text->resize(inflateBlock(raw.get() + within, size, &(*text)[0], path, offset));
        cache->add(offset, text);
        blocks.push_back(std::move(text));
    }
    return blocks;
}

// Copies n bytes of text from uncompressed offset `at`; a short file is raised.
void readText(const kestroIndex &index, uint64_t at, char *to, uint64_t n) {
    const char *path = index.path.c_str();
    if (!index.bgzf) {
        uint64_t most = index.callerSource ? sourceSpan : n;
        for (uint64_t done = 0; done < n;) {
            uint64_t take = std::min(most, n - done);
            if (readData(index, to + done, take, at + done) < take)
                raiseError(kestroErrorData, 0, path, "Failed to read %s: the file is shorter than its index says\n",
                           path);
            done += take;
        }
        return;
    }
    size_t block = (size_t)(std::upper_bound(index.blockUncompressed.begin(), index.blockUncompressed.end(), at) -
                            index.blockUncompressed.begin()) - 1;
    while (n > 0) {
        if (block >= index.blockCompressed.size())
            raiseError(kestroErrorData, 0, path, "Failed to read %s: the file is shorter than its index says\n", path);
        for (const BlockCache::Block &text : blocksFrom(index, block, at + n)) {
            uint64_t within = at - index.blockUncompressed[block];
            if (within >= text->size())
                raiseError(kestroErrorData, 0, path, "Failed to read %s: the file is shorter than its index says\n",
                           path);
            uint64_t take = std::min<uint64_t>(n, text->size() - within);
            memcpy(to, text->data() + within, take);
            to += take;
            at += take;
            n -= take;
            block++;
            if (n == 0) break;
        }
    }
}

// Bases [start, end) of a record laid out from `first` into `to`, skipping
// line ends; state on this stack only.
void fetchSpan(const kestroIndex &index, const kestroIndexEntry &e, uint64_t first, uint64_t start, uint64_t end,
               char *to) {
    if (start >= end) return;
    uint64_t at = first + start / e.lineBases * e.lineWidth + start % e.lineBases;
    uint64_t rawEnd = first + (end - 1) / e.lineBases * e.lineWidth + (end - 1) % e.lineBases + 1;
    uint64_t column = start % e.lineBases, left = end - start;
    if (e.lineBases == e.lineWidth || rawEnd - at == left) {  // no line end inside: straight in
        readText(index, at, to, left);
        return;
    }
    // A file's text passes through a small buffer; a caller's source is
    // asked for large spans (each a request to a store).
    char stackChunk[32768];
    std::unique_ptr<char[]> heapChunk;
    char *chunk = stackChunk;
    uint64_t chunkBytes = sizeof stackChunk;
    if (index.callerSource && rawEnd - at > chunkBytes) {
        chunkBytes = std::min(rawEnd - at, sourceSpan);
        heapChunk.reset(new char[chunkBytes]);
        chunk = heapChunk.get();
    }
    while (at < rawEnd) {
        uint64_t n = std::min<uint64_t>(chunkBytes, rawEnd - at);
        readText(index, at, chunk, n);
        at += n;
        for (uint64_t i = 0; i < n;) {
            if (column < e.lineBases) {
                uint64_t take = std::min({e.lineBases - column, n - i, left});
                memcpy(to, chunk + i, take);
                to += take;
                i += take;
                column += take;
                left -= take;
            } else {
                uint64_t skip = std::min(e.lineWidth - column, n - i);
                i += skip;
                column += skip;
                if (column == e.lineWidth) column = 0;
            }
        }
    }
}

kestroIndexEntry entryAt(const kestroIndex *index, uint64_t i, const char *call) {
    if (!index) raiseError(kestroErrorMisuse, EINVAL, nullptr, "%s: no index given\n", call);
    if (i >= index->entries.size())
        raiseError(kestroErrorMisuse, EINVAL, index->path.c_str(), "%s: %s has no record %llu (it has %zu)\n", call,
                   index->path.c_str(), (unsigned long long)i, index->entries.size());
    return index->entry(i);
}

uint64_t clampedLength(const kestroIndexEntry &e, uint64_t start, uint64_t end) {
    if (end > e.length) end = e.length;
    return start < end ? end - start : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The C API

int kestroIndexBuild(const char *path, const char *indexPath, const char *gziPath) {
    IndexGuard guard{newIndex(path)};
    kestroIndex &index = *guard.index;
    openData(index);
    build(index);
    std::string faiPath = defaultPath(indexPath, index.path, ".fai");
    std::string gzi = defaultPath(gziPath, index.path, ".gzi");
    std::string failed;
    int code = save(index, faiPath, gzi, &failed);
    if (code != 0)
        raiseError(kestroErrorWrite, code, failed.c_str(), "Failed to write %s: %s\n", failed.c_str(), strerror(code));
    return 0;
}

kestroIndex *kestroIndexOpen(const char *path, const char *indexPath, const char *gziPath) {
    IndexGuard guard{newIndex(path)};
    kestroIndex &index = *guard.index;
    openData(index);
    std::string faiPath = defaultPath(indexPath, index.path, ".fai");
    std::string gzi = defaultPath(gziPath, index.path, ".gzi");
    struct stat dataStat, faiStat, gziStat;
    fstat(index.fd, &dataStat);
    bool haveFai = stat(faiPath.c_str(), &faiStat) == 0;
    bool haveGzi = !index.bgzf || stat(gzi.c_str(), &gziStat) == 0;
    std::string problem;
    if (haveFai && haveGzi) {
        std::string text, bytes;
        if (!readWhole(faiPath, text)) readFailure(faiPath.c_str(), errno);
        if (index.bgzf && !readWhole(gzi, bytes)) readFailure(gzi.c_str(), errno);
        if (!newerOrSame(faiStat, dataStat) || (index.bgzf && !newerOrSame(gziStat, dataStat)))
            problem = "is older than " + index.path;
        if (problem.empty()) problem = parseFai(index, text, faiPath);
        if (problem.empty() && index.bgzf) problem = parseGzi(index, bytes, gzi);
        if (problem.empty() && !fitsFile(index)) problem = "does not match " + index.path;
        if (problem.empty()) {
            makeSlots(index, faiPath.c_str(), [](size_t i) { return "line " + std::to_string(i + 1); });
            return guard.release();
        }
    }
    // No index, or one that cannot serve: built afresh. A missing index that
    // cannot be written is used from memory; a stale one is not left beside
    // the file to mislead other readers unseen: that is an error.
    build(index);
    std::string failed;
    int code = save(index, faiPath, gzi, &failed);
    if (code != 0 && !problem.empty()) {
        std::string stale = (haveFai ? faiPath : gzi);
        raiseError(kestroErrorInput, 0, stale.c_str(), "Cannot use the index %s: it %s, and it cannot be rewritten: %s\n",
                   stale.c_str(), problem.c_str(), strerror(code));
    }
    return guard.release();
}

kestroIndex *kestroIndexOpenSource(const kestroRangeSource *source, const char *name, const char *fai,
                                   size_t faiLength, const char *gzi, size_t gziLength) {
    if (!source || !source->readAt)
        raiseError(kestroErrorMisuse, EINVAL, nullptr, "kestroIndexOpenSource: no range source given\n");
    IndexGuard guard{newIndex(name ? name : "stream")};
    kestroIndex &index = *guard.index;
    index.source = *source;
    index.callerSource = true;
    index.fileSize = source->size;
    detectCodec(index);
    const char *data = index.path.c_str();
    if (!fai) {  // built from one read of the whole data, kept in memory
        build(index);
        return guard.release();
    }
    if (index.bgzf && !gzi)
        raiseError(kestroErrorInput, 0, data,
                   "Cannot use the index of %s: it is BGZF, and its block index (.gzi) was not given\n", data);
    std::string faiName = index.path + ".fai", gziName = index.path + ".gzi";
    std::string problem = parseFai(index, std::string(fai, faiLength), faiName);
    if (problem.empty() && index.bgzf) problem = parseGzi(index, std::string(gzi, gziLength), gziName);
    if (problem.empty() && !fitsFile(index))
        problem = "it reaches past the end of the data (the index of another file, or of an older version)";
    if (!problem.empty())
        raiseError(kestroErrorInput, 0, data, "Cannot use the index of %s: %s\n", data, problem.c_str());
    makeSlots(index, faiName.c_str(), [](size_t i) { return "line " + std::to_string(i + 1); });
    return guard.release();
}

void kestroIndexClose(kestroIndex *index) { delete index; }

kestroFileType kestroIndexType(const kestroIndex *index) { return index ? index->type : kestroTypeUnknown; }

uint64_t kestroIndexCount(const kestroIndex *index) { return index ? index->entries.size() : 0; }

const char *kestroIndexName(const kestroIndex *index, uint64_t i) {
    const kestroIndexEntry &e = entryAt(index, i, "kestroIndexName");
    return index->names.data() + e.nameStart;
}

uint64_t kestroIndexLength(const kestroIndex *index, uint64_t i) {
    return entryAt(index, i, "kestroIndexLength").length;
}

int64_t kestroIndexFind(const kestroIndex *index, const char *name, uint64_t nameLength) {
    if (!index || !name) return -1;
    return index->find(std::string_view(name, nameLength));
}

uint64_t kestroIndexFetch(const kestroIndex *index, uint64_t i, uint64_t start, uint64_t end, char *buffer) {
    const kestroIndexEntry &e = entryAt(index, i, "kestroIndexFetch");
    uint64_t length = clampedLength(e, start, end);
    fetchSpan(*index, e, e.offset, start, start + length, buffer);
    return length;
}

uint64_t kestroIndexFetchQuality(const kestroIndex *index, uint64_t i, uint64_t start, uint64_t end,
                                 char *buffer) {
    const kestroIndexEntry &e = entryAt(index, i, "kestroIndexFetchQuality");
    if (index->type != kestroTypeFastq)
        raiseError(kestroErrorMisuse, EINVAL, index->path.c_str(), "kestroIndexFetchQuality: %s is not FASTQ\n",
                   index->path.c_str());
    uint64_t length = clampedLength(e, start, end);
    fetchSpan(*index, e, index->qualityOffsets[i], start, start + length, buffer);
    return length;
}

char *kestroIndexFetchString(const kestroIndex *index, uint64_t i, uint64_t start, uint64_t end,
                             uint64_t *length) {
    const kestroIndexEntry &e = entryAt(index, i, "kestroIndexFetchString");
    uint64_t n = clampedLength(e, start, end);
    char *text = (char *)malloc(n + 1);
    if (!text) raiseError(kestroErrorMemory, ENOMEM, index->path.c_str(), "Out of memory for %llu bases\n",
                          (unsigned long long)n);
    std::unique_ptr<char, decltype(&free)> owned(text, free);
    fetchSpan(*index, e, e.offset, start, start + n, text);
    text[n] = 0;
    if (length) *length = n;
    return owned.release();
}

kestroRecord *kestroIndexFetchRecord(const kestroIndex *index, uint64_t i, kestroRecord *record) {
    const kestroIndexEntry &e = entryAt(index, i, "kestroIndexFetchRecord");
    bool fastq = index->type == kestroTypeFastq;
    kestroRecord *made = nullptr;
    if (!record) record = made = newRecord(index->type);
    if (!record) raiseError(kestroErrorMemory, ENOMEM, index->path.c_str(), "Out of memory for a record\n");
    // A record made here is freed should a failure unwind past this call.
    struct RecordGuard {
        kestroRecord *record;
        ~RecordGuard() { kestroFreeRecord(record); }
    } guard{made};
    clearRecord(record, index->type);
    // The header line ends just before the first base: read back to the line
    // before it for the comment (the index holds the name only).
    std::string header;
    for (uint64_t end = e.offset; end > 0;) {
        uint64_t n = std::min<uint64_t>(end, 4096);
        std::string chunk(n, '\0');
        readText(*index, end - n, &chunk[0], n);
        header.insert(0, chunk);
        end -= n;
        size_t newline = header.find_last_of('\n', header.size() >= 2 ? header.size() - 2 : 0);
        if (header.size() >= 2 && newline != std::string::npos) {
            header.erase(0, newline + 1);
            break;
        }
    }
    while (!header.empty() && (header.back() == '\n' || header.back() == '\r')) header.pop_back();
    std::string_view name = index->name(i);
    size_t commentStart = 1 + name.size();
    while (commentStart < header.size() && (header[commentStart] == ' ' || header[commentStart] == '\t'))
        commentStart++;
    appendBytes(record->name, name.data(), name.size());
    if (commentStart < header.size())
        appendBytes(record->comment, header.data() + commentStart, header.size() - commentStart);
    std::string text(e.length, '\0');
    fetchSpan(*index, e, e.offset, 0, e.length, &text[0]);
    appendBytes(record->sequence, text.data(), text.size());
    if (fastq && record->quality) {
        fetchSpan(*index, e, index->qualityOffsets[i], 0, e.length, &text[0]);
        appendBytes(record->quality, text.data(), text.size());
    }
    guard.record = nullptr;
    return record;
}

int kestroIndexSetCacheSize(kestroIndex *index, uint64_t bytes) {
    if (!index) {
        errno = EINVAL;
        return -1;
    }
    index->cacheBytes.store(bytes);
    BlockCache *cache = cacheOf(*index);
    std::lock_guard<std::mutex> lock(cache->mutex);
    cache->capacity = bytes;
    while (cache->held > cache->capacity && !cache->order.empty()) {
        cache->held -= cache->order.back().second->size();
        cache->byOffset.erase(cache->order.back().first);
        cache->order.pop_back();
    }
    return 0;
}

int kestroIndexIsBgzf(const kestroIndex *index) { return index && index->bgzf ? 1 : 0; }

int kestroIndexParseRegion(const kestroIndex *index, const char *region, uint64_t regionLength, int64_t *sequence,
                           uint64_t *start, uint64_t *end) {
    if (!index || !region || !sequence || !start || !end) {
        errno = EINVAL;
        return -1;
    }
    std::string_view text(region, regionLength);
    int64_t whole = index->find(text);
    if (whole >= 0) {  // a name, even one with a colon in it
        *sequence = whole;
        *start = 0;
        *end = index->entry((size_t)whole).length;
        return 0;
    }
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        errno = ENOENT;
        return -1;
    }
    int64_t found = index->find(text.substr(0, colon));
    if (found < 0) {
        errno = ENOENT;
        return -1;
    }
    // BEG[-[END]], 1-based and inclusive, with commas allowed as separators of thousands.
    std::string_view range = text.substr(colon + 1);
    uint64_t numbers[2] = {0, 0};
    bool given[2] = {false, false};
    int which = 0;
    for (char c : range) {
        if (c == ',') continue;
        if (c == '-' && which == 0 && given[0]) {
            which = 1;
            continue;
        }
        if (c < '0' || c > '9' || numbers[which] > (UINT64_MAX - 9) / 10) {
            errno = EINVAL;
            return -1;
        }
        numbers[which] = numbers[which] * 10 + (uint64_t)(c - '0');
        given[which] = true;
    }
    uint64_t length = index->entry((size_t)found).length;
    if (!given[0] || numbers[0] == 0 || (given[1] && numbers[1] < numbers[0])) {
        errno = EINVAL;
        return -1;
    }
    *sequence = found;
    *start = numbers[0] - 1;
    *end = given[1] ? numbers[1] : length;
    return 0;
}

namespace {

// The complement of each byte: IUPAC nucleotide codes (U pairs with A),
// either case kept; any other byte is left as it is.
struct Complement {
    unsigned char of[256];
    Complement() {
        for (int c = 0; c < 256; c++) of[c] = (unsigned char)c;
        const char *pairs[] = {"AT", "TA", "UA", "CG", "GC", "RY", "YR", "KM", "MK", "BV", "VB", "DH", "HD",
                               "SS", "WW", "NN"};
        for (const char *pair : pairs) {
            of[(unsigned char)pair[0]] = (unsigned char)pair[1];
            of[(unsigned char)pair[0] | 0x20] = (unsigned char)pair[1] | 0x20;
        }
    }
};
const Complement complement;

}  // namespace

void kestroReverseComplement(char *bases, uint64_t length) {
    char *a = bases, *b = bases + length;
    while (a < b) {
        --b;
        char first = *a;
        *a++ = (char)complement.of[(unsigned char)*b];
        *b = (char)complement.of[(unsigned char)first];
    }
}
