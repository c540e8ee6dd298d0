// kestro sample: a random subset of the records.

#include <stdlib.h>

#include <algorithm>
#include <random>

#include "cli.h"

namespace cli {

namespace {

const char sampleHelp[] =
    "Usage: kestro sample (-p FRACTION | -n COUNT) [OPTIONS] [FILE]\n"
    "\n"
    "Writes a random subset of the records of FILE (plain or compressed, a pipe;\n"
    "standard input when FILE is absent or '-'), in their input order and\n"
    "format. The same seed gives the same records.\n"
    "\n"
    "  -p FRACTION keeps each record with that probability (0 to 1), in one\n"
    "  pass over the input with nothing held. -n COUNT keeps COUNT records\n"
    "  drawn uniformly (all of them when there are fewer), by reservoir\n"
    "  sampling: memory holds at most COUNT records.\n"
    "\n"
    "Options:\n"
    "  -p, --proportion FRACTION  keep each record with probability FRACTION\n"
    "  -n, --number COUNT         keep COUNT records\n"
    "  -s, --seed SEED            seed of the random numbers (default 11)\n"
    "{output}\n"
    "{reading}\n"
    "\n"
    "Example:\n"
    "  kestro sample -p 0.1 -s 7 reads.fq.gz -o tenth.fq.gz\n";

// A record kept by the reservoir: its place in the input and a copy of its
// fields. A slot that is replaced reuses its strings' memory.
struct KeptRecord {
    // The sort in runSample goes by this number, counted from 0, to bring the kept records back
    // into input order.
    uint64_t index = 0;
    std::string name, comment, sequence, quality;
    bool hasQuality = false;

    // Copies the bytes out of the record, because runSample passes the same record back to
    // kestroRead for the next read. Bytes are taken by length, so a NUL inside a field does not
    // cut it short.
    void keep(uint64_t at, const kestroRecord *record) {
        index = at;
        name.assign(record->name->data, record->name->length);
        comment.assign(record->comment->data, record->comment->length);
        sequence.assign(record->sequence->data, record->sequence->length);
        hasQuality = record->quality != NULL;
        // When there is no quality, the string may still hold that of the slot's earlier record,
        // so hasQuality has to be asked before quality is used.
        if (hasQuality) quality.assign(record->quality->data, record->quality->length);
    }
};

// Borrows the string's memory without copying, so the result is good only while the string is
// neither changed, moved nor destroyed. The capacity counts the terminating NUL that std::string
// keeps after its bytes, and &s[0] is valid for an empty string too.
kestroString view(std::string &s) { return kestroString{s.size(), s.size() + 1, &s[0]}; }

// The mt19937_64 sequence is fixed by the C++ standard, and the conversions
// below are ours, so a seed gives the same records on every platform.
uint64_t below(std::mt19937_64 &random, uint64_t bound) {
    // The high 64 bits of the 128-bit product scale the draw down to 0 .. bound - 1. With bound 3,
    // a draw of 2^63 gives 3 * 2^63 / 2^64 = 1.5, cut to 1.
    return (uint64_t)(((unsigned __int128)random() * bound) >> 64);
}

}  // namespace

int runSample(int argc, char **argv) {
    std::vector<OptionDef> defs = {{'p', "proportion", true}, {'n', "number", true}, {'s', "seed", true}};
    defs.insert(defs.end(), std::begin(outputOptionDefs), std::end(outputOptionDefs));
    CommandLine line("sample", sampleHelp, defs, argc, argv);
    OutputSettings output;
    bool byFraction = false, byCount = false;
    double fraction = 0;
    uint64_t count = 0, seed = 11;
    for (int code; (code = line.next()) != -1;) {
        if (output.take(line, code)) continue;
        if (code == 'p') {
            std::string text = line.value();
            char *end = nullptr;
            // The whole text must be a number: an empty value or trailing characters are refused,
            // and the negated range test also catches NaN, which fails both comparisons.
            fraction = strtod(text.c_str(), &end);
            if (text.empty() || *end || !(fraction >= 0 && fraction <= 1))
                line.misuse("invalid fraction '" + text + "': must be 0 to 1");
            byFraction = true;
        } else if (code == 'n') {
            count = line.count("number of records");
            byCount = true;
        } else if (code == 's') {
            seed = line.count("seed");
        }
    }
    // The flags are equal when both options or neither was given.
    if (byFraction == byCount) line.misuse("give one of -p FRACTION and -n COUNT");
    Filter filter = openFilter(line, singleInput(line, output), output);
    kestroFile *in = filter.input->file;
    Output &out = *filter.output;
    std::mt19937_64 random(seed);
    kestroRecord *record = NULL;
    uint64_t records = 0;
    if (byFraction) {
        // A record is kept when a 64-bit draw falls below fraction * 2^64.
        bool all = fraction >= 1;
        // For 0.25 the threshold is 2^62, which a quarter of the draws fall below; for 0 it is 0,
        // which no draw falls below. For 1 the product would be 2^64, too large for uint64_t, so
        // `all` bypasses the comparison.
        uint64_t threshold = all ? 0 : (uint64_t)(fraction * 18446744073709551616.0);
        while ((record = kestroRead(in, record)) != NULL) {
            progressTick(filter.slot, in, ++records);
            if (all || random() < threshold) out.write(record, in->type);
        }
    } else {
        // Reservoir sampling: the first COUNT records fill it; record i
        // (from 0) then takes a random slot with probability COUNT / (i + 1).
        std::vector<KeptRecord> reservoir;
        while ((record = kestroRead(in, record)) != NULL) {
            uint64_t index = records;
            progressTick(filter.slot, in, ++records);
            if (index < count) {
                reservoir.emplace_back();
                reservoir.back().keep(index, record);
                continue;
            }
            // With COUNT 2, the third record has index 2 and draws 0, 1 or 2: 0 and 1 replace that
            // slot, 2 drops the record. With COUNT 0 the reservoir stays empty and each draw is
            // dropped, so reservoir[at] is not reached.
            uint64_t at = below(random, index + 1);
            if (at < count) reservoir[at].keep(index, record);
        }
        // Replacement leaves later records in earlier slots. The views are taken after this sort,
        // since sorting moves the strings they point into.
        std::sort(reservoir.begin(), reservoir.end(),
                  [](const KeptRecord &a, const KeptRecord &b) { return a.index < b.index; });
        for (KeptRecord &kept : reservoir) {
            kestroString name = view(kept.name), comment = view(kept.comment), sequence = view(kept.sequence),
                         quality = view(kept.quality);
            kestroRecord copy = {in->type, &name, &comment, &sequence, kept.hasQuality ? &quality : NULL};
            out.write(&copy, in->type);
        }
    }
    out.finish();
    return 0;
}

}  // namespace cli
