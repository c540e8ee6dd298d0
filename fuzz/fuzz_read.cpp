// libFuzzer target: arbitrary bytes opened and read as a plain file, as a
// gzip file, as a BGZF file, as standard input, and as views of records
// (kestroReadView, mixed with kestroRead). All must give the same
// records, a reset must give them again, and nothing may crash, leak or read
// out of bounds. The first input byte picks the reader, where the first
// pass stops and the BGZF block size; the rest is the content.
//
// Every call is one that the library accepts for the handle at hand, so the
// process never ends on misuse: kestroRead, or the format reader matching
// the handle's type. Content that the library refuses by design (gzip data
// on standard input) is not offered there.
//
// Bytes that begin with the magic of zstd, xz or bzip2 are read through
// those codecs: reading must end in records or a data failure.
//
// Bytes that begin with the gzip magic are gzip data: the content is what
// an independent reading of their members (zlib, with the same rules for
// what may follow a member) makes of them. Where that reading finds damage,
// the library must report it (through an error handler that throws) rather
// than read on or crash.
//
// Standard input: the content goes to a memory file that is put on fd 0,
// and `stdin` is pointed at a fresh stream on it. kestroClose closes that
// stream (the library closes standard input like any stream), which frees
// it, so each input gets a new one. This keeps the standard-input path in
// process at full fuzzing speed, without a fork per input.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestro.h"
#include "kestro_private.h"

namespace {

using Reader = kestroRecord *(*)(kestroFile *, kestroRecord *);

[[noreturn]] void broken(const char *what) {
    fprintf(stderr, "fuzz_read: %s\n", what);
    abort();
}

int memoryFile(const std::string &bytes) {
    int fd = memfd_create("kestro-fuzz", 0);
    if (fd < 0) broken("memfd_create failed");
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) broken("write failed");
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string gzipBytes(const std::string &bytes) {
    z_stream z = {};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) broken("deflateInit2 failed");
    std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
    z.next_in = (Bytef *)bytes.data();
    z.avail_in = bytes.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = out.size();
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) broken("deflate failed");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// BGZF: members of `block` bytes of text each, then the end-of-file block.
std::string bgzfBytes(const std::string &bytes, size_t block) {
    std::string out;
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; i++) out += (char)(v >> (8 * i));
    };
    for (size_t at = 0; at < bytes.size(); at += block) {
        std::string text = bytes.substr(at, block);
        z_stream z = {};
        if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) broken("deflateInit2 failed");
        std::string deflated(deflateBound(&z, text.size()) + 16, '\0');
        z.next_in = (Bytef *)text.data();
        z.avail_in = text.size();
        z.next_out = (Bytef *)&deflated[0];
        z.avail_out = deflated.size();
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) broken("deflate failed");
        deflated.resize(z.total_out);
        deflateEnd(&z);
        out += std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
        le(25 + deflated.size(), 2);
        out += deflated;
        le(crc32(0, (const Bytef *)text.data(), text.size()), 4);
        le(text.size(), 4);
    }
    return out + std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0\x03\0\0\0\0\0\0\0\0\0", 28);
}

// The text of gzip data by the rules the library reads it with: members in
// turn, each ended and checked by zlib; after a member the data ends, holds
// only zero bytes to its end, or goes on with a further member. False for
// anything the library refuses as damage (a broken or truncated member, or
// other data after one, which zlib's gzread would quietly drop).
bool gunzipMembers(const std::string &bytes, std::string &out) {
    z_stream z = {};
    if (inflateInit2(&z, 15 + 16) != Z_OK) broken("inflateInit2 failed");
    z.next_in = (Bytef *)bytes.data();
    z.avail_in = bytes.size();
    char block[4096];
    bool whole = false;
    for (;;) {
        z.next_out = (Bytef *)block;
        z.avail_out = sizeof block;
        int status = inflate(&z, Z_NO_FLUSH);
        out.append(block, sizeof block - z.avail_out);
        if (status == Z_OK) continue;
        if (status != Z_STREAM_END) break;  // damaged, or truncated (Z_BUF_ERROR)
        const unsigned char *rest = z.next_in;
        size_t left = z.avail_in;
        if (left >= 2 && rest[0] == 0x1f && rest[1] == 0x8b) {
            inflateReset(&z);
            continue;
        }
        whole = std::all_of(rest, rest + left, [](unsigned char c) { return c == 0; });
        break;
    }
    inflateEnd(&z);
    return whole;
}

// Failures come out of the library as this exception.
struct Failed {
    kestroErrorKind kind;
};

void throwFailure(const kestroError *error, void *) { throw Failed{error->kind}; }

std::string field(const kestroString *s) {
    if (!s) return "-";
    if (s->length >= s->capacity || s->data[s->length] != 0) broken("string not terminated inside its block");
    return std::to_string(s->length) + ":" + std::string(s->data, s->length);
}

std::string describe(const kestroRecord *r) {
    return field(r->name) + field(r->comment) + field(r->sequence) + field(r->quality) + "\n";
}

Reader readerFor(const kestroFile *sf, bool typed) {
    if (!typed || sf->type == kestroTypeUnknown) return kestroRead;
    return sf->type == kestroTypeFasta ? kestroReadFasta : kestroReadFastq;
}

// Reads up to `limit` records (all for -1), handing the record back each time.
std::vector<std::string> readPass(kestroFile *sf, Reader reader, int limit) {
    std::vector<std::string> out;
    kestroRecord *r = sf->record;
    while (limit < 0 || (int)out.size() < limit) {
        r = reader(sf, r);
        if (!r) {
            if (sf->record) broken("handle holds a record after the end");
            if (reader(sf, nullptr)) broken("exhausted handle gave a record");
            break;
        }
        if (sf->record != r) broken("handle does not hold the record returned");
        out.push_back(describe(r));
    }
    return out;
}

// A session: a first pass of `firstPass` records, a reset, a full pass, a
// reset, a full pass. Returns the full pass; the others must agree with it.
std::vector<std::string> session(kestroOpenOptions *options, bool typed, int firstPass) {
    kestroFile *sf = kestroOpen(options);
    if (!sf) broken("kestroOpen failed");
    // A failure thrown from a read leaves the handle to be closed here.
    struct Closer {
        kestroFile *&sf;
        ~Closer() { kestroClose(sf); }
    } closer{sf};
    Reader reader = readerFor(sf, typed);
    kestroFileType type = sf->type;
    std::vector<std::string> first = readPass(sf, reader, firstPass);
    // The type is decided once: asking again changes nothing (undecided,
    // the guess runs again and rewinds, which the reset below does anyway).
    if (kestroGuessType(sf) != type || sf->type != type) broken("the type changed");
    kestroReset(sf);
    std::vector<std::string> all = readPass(sf, reader, -1);
    kestroReset(sf);
    if (readPass(sf, reader, -1) != all) broken("a second reset read other records");
    if (first.size() > all.size() || !std::equal(first.begin(), first.end(), all.begin()))
        broken("records after a reset differ from those before");
    return all;
}

std::vector<std::string> readPath(const std::string &bytes, bool typed, int firstPass) {
    int fd = memoryFile(bytes);
    std::string path = procPath(fd);
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
    try {
        std::vector<std::string> records = session(&options, typed, firstPass);
        close(fd);
        return records;
    } catch (...) {
        close(fd);
        throw;
    }
}

std::string viewField(kestroBytes b) {
    if (b.length && !b.data) broken("view field without data");
    return std::to_string(b.length) + ":" + std::string(b.data ? b.data : "", b.length);
}

// Every record of a path as views, every third one read with kestroRead
// instead: the two kinds of read mix on one handle.
std::vector<std::string> readViews(const std::string &bytes) {
    int fd = memoryFile(bytes);
    std::string path = procPath(fd);
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
    kestroFile *sf = kestroOpen(&options);
    if (!sf) broken("kestroOpen failed");
    struct Closer {
        kestroFile *sf;
        int fd;
        ~Closer() {
            kestroClose(sf);
            close(fd);
        }
    } closer{sf, fd};
    std::vector<std::string> out;
    for (;;) {
        if (out.size() % 3 == 2) {
            kestroRecord *r = kestroRead(sf, sf->record);
            if (!r) break;
            out.push_back(describe(r));
            continue;
        }
        kestroRecordView view;
        if (!kestroReadView(sf, &view)) break;
        out.push_back(viewField(view.name) + viewField(view.comment) + viewField(view.sequence) +
                      (view.type == kestroTypeFastq ? viewField(view.quality) : "-") + "\n");
    }
    if (sf->record) broken("handle holds a record after the end of views");
    return out;
}

std::vector<std::string> readStdin(const std::string &bytes, bool typed, int firstPass) {
    int fd = memoryFile(bytes);  // fd 0 itself once the last handle closed it
    if (fd != 0) {
        if (dup2(fd, 0) < 0) broken("dup2 failed");
        close(fd);
    }
    stdin = fdopen(0, "r");  // closed again by kestroClose
    if (!stdin) broken("fdopen failed");
    return session(&__defaultStdinOptions, typed, firstPass);
}

}  // namespace

#ifdef KESTRO_FUZZ_READ_BUFFER
// fuzz_read_small: read buffers and standard-input growth steps of a few
// bytes, so that short inputs cross fill boundaries too.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kestro_internal::setReadBufferSizes(KESTRO_FUZZ_READ_BUFFER, KESTRO_FUZZ_READ_BUFFER);
    return 0;
}
#endif

bool isOtherCodec(const std::string &bytes) {
    kestro_internal::Codec codec = kestro_internal::codecOf((const unsigned char *)bytes.data(), bytes.size());
    return codec != kestro_internal::Codec::None && codec != kestro_internal::Codec::Gzip;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    bool typed = data[0] & 1;
    int firstPass = (data[0] >> 1) & 7;
    size_t bgzfBlock = (size_t)1 << (data[0] >> 4);  // 1 to 32768 bytes of text a member
    std::string bytes((const char *)data + 1, size - 1);
    kestroSetErrorHandler(throwFailure, nullptr);

    // zstd, xz or bzip2 data (as the first bytes say) is decoded by the
    // codecs' own libraries, the judges of it: here reading must end in
    // records or a data failure, with nothing crashing or leaking.
    if (isOtherCodec(bytes)) {
        try {
            readPath(bytes, typed, firstPass);
        } catch (const Failed &failure) {
            if (failure.kind != kestroErrorData) broken("damaged compressed data reported as another kind of failure");
        }
        return 0;
    }

    // The content: the bytes, or what their gzip members hold when they
    // begin with the gzip magic (a path is read through gzip then).
    std::string content = bytes;
    if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0x1f && (unsigned char)bytes[1] == 0x8b) {
        content.clear();
        if (!gunzipMembers(bytes, content)) {
            try {
                readPath(bytes, typed, firstPass);
            } catch (const Failed &failure) {
                if (failure.kind != kestroErrorData) broken("damaged gzip data reported as another kind of failure");
                return 0;
            }
            broken("damaged gzip data read without a failure");
        }
    }

    // Gzip data holding another codec's data: read as that codec by path.
    if (isOtherCodec(content)) return 0;
    std::vector<std::string> fromPath = readPath(bytes, typed, firstPass);
    if (readViews(bytes) != fromPath) broken("views and records differ");
    if (readPath(gzipBytes(content), typed, firstPass) != fromPath) broken("gzip file and path differ");
    if (bgzfBlock < content.size() / 64) bgzfBlock = content.size() / 64;  // a large content: at most 64 members
    if (readPath(bgzfBytes(content, bgzfBlock), typed, firstPass) != fromPath) broken("BGZF file and path differ");
    bool refusedOnStdin = content.size() >= 3 && (unsigned char)content[0] == 0x1f && (unsigned char)content[1] == 0x8b;
    if (!refusedOnStdin && readStdin(content, typed, firstPass) != fromPath) broken("standard input and path differ");
    return 0;
}
