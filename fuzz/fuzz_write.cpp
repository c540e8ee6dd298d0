// libFuzzer target: arbitrary records written with arbitrary options (any
// lineWidth, any byte in includeComment, any caseMode, missing strings),
// plain or gzip, then read back.
//
// The text written must be exactly the format's text for those records and
// options, the writer must leave each sequence in the case it was written
// in, and the text must read back as the records written wherever the
// format can carry them all (see carries() below for what it cannot).
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "kestro.h"

namespace {

[[noreturn]] void broken(const char *what) {
    fprintf(stderr, "fuzz_write: %s\n", what);
    abort();
}

using Field = std::optional<std::string>;  // nullopt: the record lacks the string

struct Input {
    Field name, comment, sequence, quality;
};

kestroString *makeString(const Field &f) {
    if (!f) return nullptr;
    kestroString *s = (kestroString *)malloc(sizeof *s);
    s->length = f->size();
    s->capacity = f->size() + 1;
    s->data = (char *)malloc(s->capacity);
    memcpy(s->data, f->data(), f->size());
    s->data[f->size()] = 0;
    return s;
}

std::string converted(const std::string &s, int32_t caseMode) {
    std::string out = s;
    for (char &c : out) {
        if (caseMode == kestroCaseLower && c >= 'A' && c <= 'Z') c += 32;
        if (caseMode == kestroCaseUpper && c >= 'a' && c <= 'z') c -= 32;
    }
    return out;
}

// The format's text, written out the plain way.
std::string expectedText(const std::vector<Input> &records, bool fastq, uint64_t width, bool comments,
                         int32_t caseMode) {
    std::string out;
    for (const Input &r : records) {
        out += fastq ? "@" : ">";
        out += r.name.value_or("");
        if (comments && r.comment && !r.comment->empty()) out += " " + *r.comment;
        out += "\n";
        std::string seq = converted(r.sequence.value_or(""), caseMode);
        if (fastq) {
            out += seq + "\n+\n" + r.quality.value_or("") + "\n";
            continue;
        }
        uint64_t step = width ? width : seq.size();
        for (uint64_t at = 0; at < seq.size(); at += step) out += seq.substr(at, step) + "\n";
    }
    return out;
}

bool has(const std::string &s, const char *bytes) { return s.find_first_of(bytes, 0, strlen(bytes)) != std::string::npos; }

// Whether reading the text gives back exactly this record. FASTA headers
// lose TAB and CR, FASTQ headers CR; the name ends at a space; no line may
// hold a LF; CR before a line's LF and CR (FASTA: and TAB) after a header or
// separator are dropped; a FASTA line starting with '>' or a FASTQ sequence
// line starting with '+' opens the next section; a FASTQ quality shorter
// than its sequence runs on into the next record's header, and a quality
// starting with '@' after an empty sequence is that next header.
bool carries(const Input &r, bool fastq, uint64_t width, bool comments, int32_t caseMode, bool last) {
    std::string name = r.name.value_or(""), comment = comments ? r.comment.value_or("") : "";
    std::string seq = converted(r.sequence.value_or(""), caseMode), qual = r.quality.value_or("");
    if (has(name, fastq ? " \n\r" : " \n\t\r") || has(comment, fastq ? "\n\r" : "\n\t\r")) return false;
    if (fastq) {
        for (const std::string &s : {seq, qual})
            if (has(s, "\n") || (!s.empty() && (s.front() == '\r' || s.back() == '\r'))) return false;
        if (!seq.empty() && seq[0] == '+') return false;
        if (seq.empty() && !qual.empty() && qual[0] == '@') return false;
        return last || qual.size() >= seq.size();
    }
    if (has(seq, "\n")) return false;
    if (!seq.empty() && (seq[0] == '\t' || seq[0] == '\r')) return false;
    uint64_t step = width ? width : seq.size();
    for (uint64_t at = 0; at < seq.size(); at += step) {
        std::string line = seq.substr(at, step);
        if (line.front() == '>' || line.back() == '\r') return false;
    }
    return true;
}

// gzip output is a series of members (BGZF blocks): each is inflated in
// turn, and nothing may follow the last.
std::string gunzip(const std::string &bytes) {
    z_stream z = {};
    if (inflateInit2(&z, 15 + 16) != Z_OK) broken("inflateInit2 failed");
    std::string out;
    char block[65536];
    z.next_in = (Bytef *)bytes.data();
    z.avail_in = bytes.size();
    int status;
    for (;;) {
        z.next_out = (Bytef *)block;
        z.avail_out = sizeof block;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(block, sizeof block - z.avail_out);
        if (status == Z_STREAM_END && z.avail_in > 0) {
            inflateReset(&z);
            continue;
        }
        if (status != Z_OK) break;
    }
    inflateEnd(&z);
    if (status != Z_STREAM_END || z.avail_in != 0) broken("the gzip output does not decompress");
    return out;
}

std::string contents(int fd) {
    std::string out;
    char block[65536];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, block, sizeof block, at)) > 0; at += n) out.append(block, n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    bool fastq = in.ConsumeBool();
    bool gzip = in.ConsumeBool();
    kestroWriteOptions options;
    options.lineWidth = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 80) : in.ConsumeIntegral<uint64_t>();
    // A C caller may leave any byte in includeComment and any value in
    // caseMode: store them as bytes.
    uint8_t include = in.ConsumeIntegral<uint8_t>();
    int32_t caseMode = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-1, 3) : in.ConsumeIntegral<int32_t>();
    memcpy(&options.includeComment, &include, 1);
    memcpy(&options.caseMode, &caseMode, sizeof caseMode);

    std::vector<Input> inputs;
    size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < count; i++) {
        Input r;
        uint8_t missing = in.ConsumeIntegral<uint8_t>();  // a set bit drops that string, rarely
        Field *fields[4] = {&r.name, &r.comment, &r.sequence, &r.quality};
        for (int f = 0; f < 4; f++) {
            std::string s = in.ConsumeRandomLengthString(4096);
            if ((missing & 0xf0) == 0xf0 && (missing >> f & 1)) continue;
            *fields[f] = s;
        }
        inputs.push_back(r);
    }

    int fd = memfd_create("kestro-fuzz-out", 0);
    if (fd < 0) broken("memfd_create failed");
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    kestroOpenOptions out = {path.c_str(), gzip, seqOpenModeWrite};
    kestroFile *sf = kestroOpen(&out);
    if (!sf) broken("kestroOpen for writing failed");
    std::vector<kestroRecord *> records;
    for (const Input &r : inputs) {
        kestroRecord *rec = (kestroRecord *)calloc(1, sizeof *rec);
        rec->type = fastq ? kestroTypeFastq : kestroTypeFasta;
        rec->name = makeString(r.name);
        rec->comment = makeString(r.comment);
        rec->sequence = makeString(r.sequence);
        rec->quality = makeString(r.quality);
        if (fastq)
            kestroWriteFastq(sf, rec, &options);
        else
            kestroWriteFasta(sf, rec, &options);
        records.push_back(rec);
    }
    kestroClose(sf);

    for (size_t i = 0; i < inputs.size(); i++) {
        const kestroString *seq = records[i]->sequence;
        if (seq && std::string(seq->data, seq->length) != converted(*inputs[i].sequence, caseMode))
            broken("the writer left the sequence in another case than it wrote");
        kestroFreeRecord(records[i]);
    }

    bool comments = include != 0;
    std::string written = contents(fd);
    if (gzip) written = gunzip(written);
    if (written != expectedText(inputs, fastq, options.lineWidth, comments, caseMode))
        broken("the text written is not the format's text");

    // Read back through the library; where the format carries every record,
    // they are the records written.
    kestroOpenOptions back = {path.c_str(), false, seqOpenModeRead};
    kestroFile *rf = kestroOpen(&back);
    if (!rf) broken("kestroOpen for reading failed");
    bool all = true;
    for (size_t i = 0; i < inputs.size(); i++)
        all = all && carries(inputs[i], fastq, options.lineWidth, comments, caseMode, i + 1 == inputs.size());
    size_t at = 0;
    kestroRecord *r = nullptr;
    while ((r = kestroRead(rf, r)) != nullptr) {
        if (all) {
            if (at >= inputs.size()) broken("more records read back than written");
            const Input &w = inputs[at];
            auto same = [](const kestroString *s, const std::string &v) {
                return s && std::string(s->data, s->length) == v;
            };
            if (!same(r->name, w.name.value_or("")) ||
                !same(r->comment, comments ? w.comment.value_or("") : "") ||
                !same(r->sequence, converted(w.sequence.value_or(""), caseMode)) ||
                (fastq ? !same(r->quality, w.quality.value_or("")) : r->quality != nullptr))
                broken("a record read back differs from the one written");
        }
        at++;
    }
    if (all && at != inputs.size()) broken("fewer records read back than written");
    kestroClose(rf);
    close(fd);
    return 0;
}
