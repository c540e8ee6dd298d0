// kestro: the strict writing rule. A record is written only if reading the
// text back gives the same record: no field may hold a line break, the name
// no space or TAB (the reader would end the name there), and no sequence
// line may begin with what the reader takes for the line after it: '+' for
// a FASTQ sequence (the separator), '>' for a FASTA sequence line (a
// header). A FASTQ quality must be as long as its sequence, which is how
// the reader knows where a quality that runs over lines ends, and both are
// ASCII, one byte a base.

#include <stdio.h>
#include <string.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <string>

#include "kestro_private.h"

namespace kestro_internal {

namespace {

// Where the record is refused, for every message.
struct Refusal {
    const kestroRecord *record;
    const char *output;
    uint64_t number;

    // "...: WHAT at byte BYTE, WHY" (byte from 1; WHY may be empty).
    [[noreturn]] void raise(const std::string &what, uint64_t byte, const char *why = "") const {
        raiseError(kestroErrorRecord, 0, output, "Cannot write record %llu (%s) to %s: %s at byte %llu%s%s\n",
                   (unsigned long long)number, (record->name && record->name->length ? printableBytes(record->name->data, record->name->length) : std::string("no name")).c_str(), output, what.c_str(),
                   (unsigned long long)byte, *why ? ", " : "", why);
    }
};

// The first line break (LF or CR) in a field, refused with the field's
// name; byte positions count from 1.
void refuseLineBreaks(const Refusal &refusal, const kestroString *field, const char *what) {
    if (!field || field->length == 0) return;
    const char *data = field->data, *end = data + field->length;
    const char *lf = (const char *)memchr(data, '\n', field->length);
    const char *cr = (const char *)memchr(data, '\r', (lf ? lf : end) - data);
    if (!lf && !cr) return;
    refusal.raise(std::string("its ") + what + (cr ? " holds a carriage return" : " holds a line feed"),
                  (uint64_t)((cr ? cr : lf) - data) + 1);
}

uint64_t lengthOf(const kestroString *s) { return s ? s->length : 0; }

// Whether a field holds none of the bytes the rule refuses in it: LF and CR;
// in a name also space and TAB; in a FASTQ sequence or quality also bytes at
// or above 0x80. One pass, 16 bytes a step (the last step ending with the
// field); a field that is not clean is looked at again by the checks that
// name the byte and say why.
bool isClean(const kestroString *field, bool name, bool ascii) {
    uint64_t n = lengthOf(field);
    const unsigned char *p = (const unsigned char *)(n ? field->data : nullptr);
#ifdef __SSE2__
    if (n >= 16) {
        const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), space = _mm_set1_epi8(' '),
                      tab = _mm_set1_epi8('\t');
        __m128i found = _mm_setzero_si128();
        for (uint64_t i = 0;; i += 16) {
            __m128i v = _mm_loadu_si128((const __m128i *)(i + 16 <= n ? p + i : p + n - 16));
            __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr));
            if (name) hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)));
            if (ascii) hit = _mm_or_si128(hit, v);  // the sign bit of a byte at or above 0x80
            found = _mm_or_si128(found, hit);
            if (i + 16 >= n) break;
        }
        return _mm_movemask_epi8(found) == 0;
    }
#endif
    for (uint64_t i = 0; i < n; i++) {
        unsigned char c = p[i];
        if (c == '\n' || c == '\r' || (name && (c == ' ' || c == '\t')) || (ascii && c >= 0x80)) return false;
    }
    return true;
}

}  // namespace

void checkRecordWritable(const kestroRecord *record, bool fastq, uint64_t lineWidth, bool withComment,
                         const char *output, uint64_t number) {
    Refusal refusal{record, output, number};
    const kestroString *name = record->name;
    const kestroString *sequence = record->sequence;
    // Nearly every record holds none of the bytes refused: one pass over
    // each field says so, and the checks byte by byte are left out.
    bool clean = isClean(name, true, false) && (!withComment || isClean(record->comment, false, false)) &&
                 isClean(sequence, false, fastq) && (!fastq || isClean(record->quality, false, true));
    if (!clean) {
        refuseLineBreaks(refusal, name, "name");
        for (uint64_t i = 0; i < lengthOf(name); i++) {
            if (name->data[i] == ' ') refusal.raise("its name holds a space", i + 1, "which would end the name");
            if (name->data[i] == '\t') refusal.raise("its name holds a TAB", i + 1, "which would end the name");
        }
        if (withComment) refuseLineBreaks(refusal, record->comment, "comment");
        refuseLineBreaks(refusal, sequence, "sequence");
    }
    uint64_t length = lengthOf(sequence);
    if (fastq) {
        if (!clean) refuseLineBreaks(refusal, record->quality, "quality");
        if (length > 0 && sequence->data[0] == '+')
            refusal.raise("its sequence begins with '+'", 1, "which would read as the separator line");
        uint64_t qualityLength = lengthOf(record->quality);
        // Named by the first byte that one of the two has and the other lacks.
        if (qualityLength < length)
            refusal.raise("its quality (" + std::to_string(qualityLength) + " bytes) ends before its sequence",
                          qualityLength + 1);
        if (qualityLength > length)
            refusal.raise("its quality runs past its sequence (" + std::to_string(length) + " bytes)", length + 1);
        // One ASCII byte a base, as the strict reader wants it.
        if (clean) return;
        for (const kestroString *field : {sequence, (const kestroString *)record->quality})
            for (uint64_t i = 0; i < lengthOf(field); i++)
                if ((unsigned char)field->data[i] >= 0x80) {
                    char what[64];
                    snprintf(what, sizeof what, "its %s holds byte 0x%02x, which is not ASCII",
                             field == sequence ? "sequence" : "quality", (unsigned char)field->data[i]);
                    refusal.raise(what, i + 1);
                }
        return;
    }
    uint64_t step = lineWidth > 0 ? lineWidth : length;
    for (uint64_t at = 0; at < length; at += step)
        if (sequence->data[at] == '>')
            refusal.raise("its sequence has '>' at the start of a line", at + 1, "which would read as a header");
}

}  // namespace kestro_internal

void kestroCheckWritable(const kestroRecord *record, kestroFileType format, const kestroWriteOptions *options,
                         const char *output, uint64_t number) {
    if (!record) kestro_internal::raiseError(kestroErrorMisuse, 0, NULL, "Cannot check a record: none given.\n");
    bool fastq = format == kestroTypeFastq;
    uint64_t lineWidth = options && !fastq ? options->lineWidth : 0;
    bool withComment = true;
    if (options) {
        unsigned char flag;
        memcpy(&flag, &options->includeComment, 1);
        withComment = flag != 0;
    }
    kestro_internal::checkRecordWritable(record, fastq, lineWidth, withComment, output ? output : "stream", number);
}
