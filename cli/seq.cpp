// kestro seq: records filtered and rewritten.

#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "cli.h"

namespace cli {

namespace {

// Reads records from one input, drops those outside the length or quality limits, rewrites the
// rest in place and writes them through one output. The option loop fills local settings, and the
// keep lambda in runSeq applies them to a record and tells whether it survives. When planParts
// yields parts, worker threads run keep and store the survivors in one HeldRecords per part, which
// are then written in file order. Otherwise a single loop reads, filters and writes. Case, line
// width and the header comment are left to the output's write options in both paths.
const char seqHelp[] =
    "Usage: kestro seq [OPTIONS] [FILE]\n"
    "\n"
    "Reads FASTA or FASTQ records from FILE (plain or compressed, a pipe; standard\n"
    "input when FILE is absent or '-') and writes them to standard output or to\n"
    "-o PATH. The output format is the input's, unless --fasta.\n"
    "\n"
    "Filters and changes, applied in this order:\n"
    "  -m, --min-len N        keep records of at least N bases\n"
    "  -M, --max-len N        keep records of at most N bases\n"
    "  -Q, --min-qual Q       keep FASTQ records whose mean quality (the mean of\n"
    "                         byte - 33 over the quality bytes) is at least Q;\n"
    "                         records without bases are dropped\n"
    "  -r, --reverse-complement\n"
    "                         reverse complement the sequence (IUPAC codes, U\n"
    "                         to A, case kept) and reverse the quality\n"
    "      --rna2dna          U to T, u to t\n"
    "  -i, --only-id          write the name alone on the header line (the same\n"
    "                         as --no-comment)\n"
    "\n"
    "Output:\n"
    "      --fasta            write FASTQ input as FASTA (the quality is dropped)\n"
    "  -w, --width N          FASTA lines of N bases; 0 (the default) writes each\n"
    "                         sequence on one line. FASTQ is never wrapped\n"
    "      --upper            write the sequence in upper case\n"
    "      --lower            write the sequence in lower case\n"
    "      --no-comment       write the name alone on the header line\n"
    "{output}\n"
    "  -j, --jobs N           read a plain, BGZF or framed zstd file in parts on N\n"
    "                         threads (default 1); the output is the same\n"
    "{reading}\n"
    "\n"
    "Example:\n"
    "  kestro seq -m 100 -Q 20 reads.fq.gz -o long_good.fq.gz\n";

// Codes for options without a letter. They share the switch in runSeq with the letter codes, so
// they must differ from every letter used there.
enum { optFasta = firstLongOnly, optUpper, optLower, optNoComment, optRnaToDna };

// Works in place, one pass per case, with memchr jumping from hit to hit; the length stays the
// same. A U in the last byte leaves p at end, where a search over zero bytes returns NULL and ends
// the loop.
void rnaToDna(kestroString *s) {
    for (char *p = s->data, *end = p + s->length; (p = (char *)memchr(p, 'U', end - p)) != NULL;) *p++ = 'T';
    for (char *p = s->data, *end = p + s->length; (p = (char *)memchr(p, 'u', end - p)) != NULL;) *p++ = 't';
}

// Records kept by a part read on a worker thread, held until they are
// written in turn: each field as its length and its bytes.
class HeldRecords {
  public:
    // The layout is name, comment, sequence, a flag byte, then the quality if the flag is 1. With
    // 8-byte lengths, a FASTA record "r1" without comment and with sequence ACGT takes 10 + 8 + 12
    // + 1 = 31 bytes. The bytes are copied, so the reader may reuse its record afterwards.
    void add(const kestroRecord *record) {
        put(record->name);
        put(record->comment);
        put(record->sequence);
        text_.push_back(record->quality ? 1 : 0);
        if (record->quality) put(record->quality);
    }
    // Hands each record to `write`, in order, as a record over the held bytes.
    template <typename Write>
    void each(Write write) {
        // One record and its fields are refilled for each call, and they point into text_. The
        // callback must not keep them, nor add to this object while it runs.
        kestroString fields[4];
        kestroRecord record = {kestroTypeFasta, &fields[0], &fields[1], &fields[2], nullptr};
        // No record count is stored: the walk ends when the offset reaches the end, so take must
        // read exactly what put wrote.
        for (size_t at = 0; at < text_.size();) {
            for (int i = 0; i < 3; i++) take(&fields[i], &at);
            bool quality = text_[at++] != 0;
            if (quality) take(&fields[3], &at);
            // The type is not stored either; it follows from the flag byte.
            record.type = quality ? kestroTypeFastq : kestroTypeFasta;
            record.quality = quality ? &fields[3] : nullptr;
            write(&record);
        }
    }

    // The held bytes' memory, to be used again by a later part (a fresh
    // block per part costs a page fault per page, and its growth a copy).
    std::string takeMemory() {
        // Cleared before the move, so the block handed on holds no old records for the next part
        // to append to.
        text_.clear();
        return std::move(text_);
    }
    void giveMemory(std::string memory) { text_ = std::move(memory); }

  private:
    // The length goes in as raw bytes of the machine's own order, which is enough because the same
    // process reads it back.
    void put(const kestroString *s) {
        uint64_t length = s->length;
        text_.append((const char *)&length, sizeof length);
        text_.append(s->data, s->length);
    }
    void take(kestroString *s, size_t *at) {
        // A length can start at any offset, so it is copied out rather than read through a pointer
        // that might be misaligned. The field must be as wide as the uint64_t that put stores.
        memcpy(&s->length, &text_[*at], sizeof s->length);
        *at += sizeof s->length;
        // An empty quality at the very end points at text_[size()], which std::string allows.
        // Otherwise the byte after a field belongs to what follows it, so nothing may be written
        // past the length.
        s->data = &text_[*at];
        s->capacity = s->length + 1;
        *at += s->length;
    }
    std::string text_;
};

}  // namespace

int runSeq(int argc, char **argv) {
    std::vector<OptionDef> defs = {
        {'m', "min-len", true},  {'M', "max-len", true},     {'Q', "min-qual", true},
        {'r', "reverse-complement", false}, {optRnaToDna, "rna2dna", false}, {'i', "only-id", false},
        {optFasta, "fasta", false}, {'w', "width", true},    {optUpper, "upper", false},
        {optLower, "lower", false}, {optNoComment, "no-comment", false}, {'j', "jobs", true},
    };
    defs.insert(defs.end(), std::begin(outputOptionDefs), std::end(outputOptionDefs));
    CommandLine line("seq", seqHelp, defs, argc, argv);
    OutputSettings output;
    bool toFasta = false, upper = false, lower = false, noComment = false, reverse = false, rna = false;
    // The defaults let every length through, so keep needs no test of whether -m or -M was given.
    uint64_t width = 0, minLength = 0, maxLength = UINT64_MAX;
    bool byQuality = false;
    Decimal minQuality;
    unsigned jobs = 1;
    for (int code; (code = line.next()) != -1;) {
        if (output.take(line, code)) continue;
        switch (code) {
        case 'm': minLength = line.count("minimum length"); break;
        case 'M': maxLength = line.count("maximum length"); break;
        case 'Q':
            minQuality = parseDecimal(line, "minimum quality");
            // A flag of its own, because -Q 0 still has an effect: it drops records without bases.
            byQuality = true;
            break;
        case 'r': reverse = true; break;
        case optRnaToDna: rna = true; break;
        case 'i':
        case optNoComment: noComment = true; break;
        case optFasta: toFasta = true; break;
        case 'w': width = line.count("line width"); break;
        case optUpper: upper = true; break;
        case optLower: lower = true; break;
        case 'j': jobs = (unsigned)line.intInRange("number of jobs", 1, 256); break;
        }
    }
    std::string file = singleInput(line, output);
    if (upper && lower) line.misuse("options '--upper' and '--lower' exclude each other");

    // With -Q, keep reads the quality without testing for null, so FASTA has to be refused here,
    // once the opened input tells its type.
    Filter filter = openFilter(line, file, output, [&](const Input &input) {
        if (byQuality && input.type() == kestroTypeFasta)
            failure("cannot filter " + input.name + " by quality (-Q): it is FASTA");
    });
    kestroFile *in = filter.input->file;

    kestroWriteOptions writeOptions = {width, !noComment,
                                       upper ? kestroCaseUpper : lower ? kestroCaseLower : kestroCaseAsIs};
    // Anything but FASTQ input without --fasta is written as FASTA.
    kestroFileType outType = in->type == kestroTypeFastq && !toFasta ? kestroTypeFastq : kestroTypeFasta;
    // Mean quality >= numerator / denominator, in integers:
    // sum(byte) * denominator >= (numerator + 33 * denominator) * bytes.
    unsigned __int128 qualityFloor = (unsigned __int128)minQuality.numerator + 33 * minQuality.denominator;
    // Filters and changes a record; false when it is dropped.
    auto keep = [&](kestroRecord *record) {
        // With parts, several threads run this at once. It only reads the captured settings and
        // changes nothing but the record passed in; keep it that way.
        uint64_t length = record->sequence->length;
        if (length < minLength || length > maxLength) return false;
        if (byQuality) {
            uint64_t n = record->quality->length;
            uint64_t sum = sumBytes((const uint8_t *)record->quality->data, n);
            // For a minimum of 205 / 10 the floor is 205 + 330 = 535. Four bytes summing to 214
            // give 2140 against 535 * 4 = 2140 and stay; a sum of 213 gives 2130 and is dropped.
            // Without the test for n == 0, an empty record would compare 0 with 0 and stay.
            if (n == 0 || (unsigned __int128)sum * minQuality.denominator < qualityFloor * n) return false;
        }
        if (reverse) {
            kestroReverseComplement(record->sequence->data, record->sequence->length);
            // The quality turns with the sequence, so that each byte still belongs to its base.
            if (record->quality) std::reverse(record->quality->data, record->quality->data + record->quality->length);
        }
        if (rna) rnaToDna(record->sequence);
        return true;
    };
    // jobs goes in by pointer, and its value after the call is what readParts gets. An empty plan
    // leads to the sequential loop below.
    std::vector<kestroSplit> splits = planParts(file, &jobs, true);
    if (!splits.empty()) {
        // Parts filtered on the threads, written here in file order through
        // the one output: the same bytes as a sequential run.
        std::vector<HeldRecords> parts(splits.size());
        std::vector<std::string> spare;  // memory of parts written, at most threads + 1 blocks
        // Guards spare alone, which readers and the writing step share. The entries of parts have
        // no lock: each relies on its reading being over before its writing starts.
        std::mutex spareLock;
        uint64_t records = 0;
        readParts(
            file, splits, jobs,
            [&](size_t i, kestroFile *part) {
                {
                    // The inner braces release the lock before the part is read; otherwise the
                    // threads would read one after another.
                    std::lock_guard<std::mutex> hold(spareLock);
                    if (!spare.empty()) {
                        parts[i].giveMemory(std::move(spare.back()));
                        spare.pop_back();
                    }
                }
                for (kestroRecord *record = NULL; (record = kestroRead(part, record)) != NULL;)
                    if (keep(record)) parts[i].add(record);
            },
            [&](size_t i) {
                parts[i].each([&](kestroRecord *record) {
                    filter.output->write(record, outType, &writeOptions);
                    records++;
                });
                // Taken before the lock, so the lock covers only the push.
                std::string memory = parts[i].takeMemory();
                std::lock_guard<std::mutex> hold(spareLock);
                spare.push_back(std::move(memory));
                // Progress is where the next part begins in the file. With parts starting at 0,
                // 400 and 800 in a file of 1200, it goes to 400, 800 and then 1200.
                filter.slot->bytes.store(i + 1 < splits.size() ? splits[i + 1].sourceOffset : filter.input->size,
                                         std::memory_order_relaxed);
                filter.slot->records.store(records, std::memory_order_relaxed);
            });
        filter.output->finish();
        return 0;
    }
    kestroRecord *record = NULL;
    uint64_t records = 0;
    while ((record = kestroRead(in, record)) != NULL) {
        // Counted before filtering, so dropped records move the progress too.
        progressTick(filter.slot, in, ++records);
        if (keep(record)) filter.output->write(record, outType, &writeOptions);
    }
    filter.output->finish();
    return 0;
}

}  // namespace cli
