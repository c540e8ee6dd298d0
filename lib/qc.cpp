// kestro: the quality report's figures, gathered in one pass over records,
// and the three texts written from them: JSON, a self-contained HTML page
// with SVG plots, and the per-module text layout FastQC writes (which
// MultiQC reads).
//
// Memory: positions are counted in bins whose number grows with the
// logarithm of the longest read (qualities below position exactWindow one
// row per position, at most 1.5 MB); lengths by distinct length;
// duplication over at most qcTrackedLimit distinct sequence starts.
// Nothing grows with the number of records.

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kestro.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifndef KESTRO_VERSION
// Fallback for builds that pass no version. It is joined to its neighbours by literal
// concatenation in fastqcData and in the page footer, so a replacement has to be a quoted string
// literal too.
#define KESTRO_VERSION "unknown"
#endif

namespace {

// Phred+33 values 0..93 (bytes '!'..'~'); a byte below '!' counts as 0 and
// one above '~' as 93.
constexpr int qualityValues = 94;
// Per-base letter classes: A, C, G, T, N (either case), anything else.
constexpr int letterClasses = 6;
// Positions 1..100 are one bin each; beyond, a bin is a tenth of its decade
// wide (101-110, ..., 991-1000, 1001-1100, ...): 90 bins per decade.
constexpr uint64_t exactPositions = 100;
// Duplication is counted for the first this many distinct sequence starts.
constexpr size_t qcTrackedLimit = 100000;
// A sequence start: its first 50 bases (the whole sequence when shorter).
constexpr size_t trackedLength = 50;

// Both tables below use this pair. The sequences are written in upper case, and AdapterPrefixes
// folds them to lower case before a read is compared with them.
struct Adapter {
    const char *name;
    const char *sequence;
};
// Searched in every read (adapter content), in either letter case: the
// first 12 bases of each.
const Adapter adapters[] = {
    {"Illumina Universal Adapter", "AGATCGGAAGAG"},
    {"Illumina Small RNA 3' Adapter", "TGGAATTCTCGG"},
    {"Illumina Small RNA 5' Adapter", "GATCGTCGGACT"},
    {"Nextera Transposase Sequence", "CTGTCTCTTATA"},
};
// findAdapters keeps one bit per adapter in an unsigned mask, and adapterFirst keeps one column
// per adapter in each bin, so the order of the table fixes the column order in the three texts.
constexpr int adapterCount = sizeof adapters / sizeof adapters[0];
// The search splits an adapter into a five-letter prefix and an eight-byte word that starts at the
// fifth letter, which together cover exactly 12 letters. Another length would need a different
// split in AdapterPrefixes and findAdapters.
constexpr uint32_t adapterLength = 12;
constexpr uint32_t adapterCodeMask = (1u << (2 * adapterLength)) - 1;

// Matched against overrepresented sequences (a shared stretch of 20 bases,
// or the whole of a shorter sequence).
const Adapter knownSequences[] = {
    {"TruSeq Adapter, Index read side", "AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC"},
    {"TruSeq Adapter, Universal read side", "AGATCGGAAGAGCGTCGTGTAGGGAAAGAGTGT"},
    {"Illumina Small RNA 3' Adapter", "TGGAATTCTCGGGTGCCAAGGAACTCCAGTCAC"},
    {"Illumina Small RNA 5' Adapter", "GTTCAGAGTTCTACAGTCCGACGATC"},
    {"Nextera Transposase Read 1", "TCGTCGGCAGCGTCAGATGTGTATAAGAGACAG"},
    {"Nextera Transposase Read 2", "GTCTCGTGGGCTCGGAGATGTGTATAAGAGACAG"},
    {"Nextera Transposase reverse complement", "CTGTCTCTTATACACATCTCCGAGCCCACGAGAC"},
    {"Illumina PCR Primer", "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT"},
    {"Illumina Paired End PCR Primer 2", "CAAGCAGAAGACGGCATACGAGATCGGTCTCGGCATTCCTGCTGAACCGCTCTTCCGATCT"},
    {"Poly-A", "AAAAAAAAAAAAAAAAAAAAAAAAA"},
    {"Poly-G", "GGGGGGGGGGGGGGGGGGGGGGGGG"},
};

struct LetterTable {
    uint8_t of[256];
    LetterTable() {
        memset(of, 5, sizeof of);
        const char *letters = "ACGTN";
        for (int i = 0; i < 5; i++) {
            of[(uint8_t)letters[i]] = (uint8_t)i;
            of[(uint8_t)letters[i] + 32] = (uint8_t)i;
        }
    }
};
const LetterTable letterTable;

// Clamping form of the Phred conversion, for quality bytes that may lie outside '!'..'~'. Since
// its results stay within 0..93, they can index a row of qualityValues counters without a further
// check.
struct PhredTable {
    uint8_t of[256];
    PhredTable() {
        // Byte 32 gives 0, byte 33 ('!') gives 0, byte 73 ('I') gives 40, and bytes 126 and 127
        // both give 93.
        for (int b = 0; b < 256; b++) of[b] = (uint8_t)(b < 33 ? 0 : b - 33 > 93 ? 93 : b - 33);
    }
};
const PhredTable phredTable;

// Each adapter as 2 bits per letter (A 0, C 1, G 2, T 3), first letter highest.
// endingIn[last four letters' code]: the adapters that end so, a cheap
// first test at every letter.
struct AdapterCodes {
    uint32_t of[adapterCount];
    uint8_t endingIn[256] = {};
    AdapterCodes() {
        for (int a = 0; a < adapterCount; a++) {
            of[a] = 0;
            for (uint32_t i = 0; i < adapterLength; i++)
                of[a] = (of[a] << 2) | letterTable.of[(uint8_t)adapters[a].sequence[i]];
            endingIn[of[a] & 0xFF] |= (uint8_t)(1u << a);
        }
    }
};
const AdapterCodes adapterCodes;

// The bin of 0-based position p, and a bin's first and last positions
// (1-based, inclusive).
size_t binOf(uint64_t p) {
    // The 0-based positions 0..99 are their own bin numbers, so position 99 is bin 99 and position
    // 100 opens the first wide bin, number 100.
    if (p < exactPositions) return (size_t)p;
    uint64_t decade = 100, digits = 2;
    while (p >= decade * 10) decade *= 10, digits++;
    // For p = 1234 the loop stops at decade 1000 with digits 3, so the bin is 100 + 90 * 1 + 234 /
    // 100 = 192. Its range from binRange is 1201-1300, which holds the 1-based position 1235.
    return (size_t)(exactPositions + 90 * (digits - 2) + (p - decade) / (decade / 10));
}
// Inverse of binOf, but in 1-based positions. The 1-based last position is at the same time the
// 0-based end just past the bin, and countLetters and countQualities rely on that when they use it
// as an exclusive stop.
void binRange(size_t bin, uint64_t *first, uint64_t *last) {
    if (bin < exactPositions) {
        *first = *last = bin + 1;
        return;
    }
    uint64_t decade = 100;
    size_t rest = bin - exactPositions;
    while (rest >= 90) decade *= 10, rest -= 90;
    // Bin 192 leaves rest = 92, which the loop turns into decade 1000 and rest 2. The width is
    // then 100, the first position 1000 + 2 * 100 + 1 = 1201 and the last 1300.
    uint64_t width = decade / 10;
    *first = decade + rest * width + 1;
    *last = *first + width - 1;
}

}  // namespace

namespace {

// Positions below this are counted one by one in 8-bit counters per letter
// class, added into the binned 64-bit tables every 255 reads: sixteen
// positions take one vector add per class, where a counter per letter in
// memory costs a load and a store for each. A multiple of 16, and at most
// 16 * 255 so that a read's per-lane GC tallies cannot overflow.
constexpr size_t exactWindow = 2048;
// A read adds at most one to an 8-bit pending counter, so after 255 reads a counter may stand at
// its highest value. countLetters settles the counters at that point, before a further read could
// wrap one to 0.
constexpr uint32_t pendingReadsLimit = 255;
// Blocks of 16 letters read at most this far from their first letter (the
// adapter test: four more letters, and eight from the fifth of the last
// lane); within this of the end of a read they are read from a zero-filled
// copy of its last letters, where a zero byte matches no letter but "other".
constexpr size_t blockReach = 32;

// binOf looked up in advance for the positions below exactWindow, since addPending needs the bin
// of each such position for every letter class. The highest bin stored is 200, so 16 bits are
// ample.
struct PositionBins {
    uint16_t of[exactWindow];
    PositionBins() {
        for (size_t p = 0; p < exactWindow; p++) of[p] = (uint16_t)binOf(p);
    }
};
const PositionBins positionBins;
// Bin 200, which covers positions 2001-2100. The window ends at 2048, inside this bin, so its
// counts come from two places: the single-position rows before the boundary and the first wide row
// after it. Code that goes from rows to bins has to add them up, not assign.
const size_t firstWideBin = binOf(exactWindow);

// Position 2500 lies in bin 205, so its row is 2048 + 205 - 200 = 2053. countQualities works out
// the same row with its own expression for the wide bins, so the two must be changed together.
size_t qualityRow(uint64_t p) { return p < exactWindow ? (size_t)p : exactWindow + binOf(p) - firstWideBin; }
// Several rows can map to one bin: rows 150 to 159 all give bin 105, and row 2048 gives bin 200,
// as rows 2000 to 2047 do.
size_t binOfQualityRow(size_t row) { return row < exactWindow ? positionBins.of[row] : firstWideBin + row - exactWindow; }

// Sixteen unsigned 8-bit lanes. Arithmetic on them wraps modulo 256, which the counting code uses:
// subtracting a mask lane of 0xFF adds one to a counter lane.
typedef uint8_t Bytes __attribute__((vector_size(16)));

// The copy through memcpy lets a block start at any address, as the blocks of a read and the bytes
// k letters further on do.
Bytes loadBytes(const uint8_t *at) {
    Bytes v;
    memcpy(&v, at, sizeof v);
    return v;
}
void storeBytes(uint8_t *at, Bytes v) { memcpy(at, &v, sizeof v); }
Bytes splat(uint8_t b) { return Bytes{} + b; }
// All 0xFF where equal, else 0.
Bytes equal(Bytes a, Bytes b) { return (Bytes)(a == b); }
// Lanes below `count` (at most 16) all 0xFF.
Bytes lanesBelow(size_t count) {
    // A count of 5 sets lanes 0 to 4, a count of 16 sets all of them, and a count of 0 sets none.
    const Bytes lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return (Bytes)(lane < splat((uint8_t)count));
}
uint64_t laneSum(Bytes v) {
    uint64_t w[2];
    memcpy(w, &v, sizeof w);
    // Even and odd bytes of both words are added in four 16-bit fields, each at most 4 * 255 =
    // 1020, so no field carries into its neighbour.
    uint64_t pairs = (w[0] & 0x00FF00FF00FF00FFull) + ((w[0] >> 8) & 0x00FF00FF00FF00FFull) +
                     (w[1] & 0x00FF00FF00FF00FFull) + ((w[1] >> 8) & 0x00FF00FF00FF00FFull);
    // The multiplication gathers the four fields in the top one, and the shift brings it down. The
    // total is at most 16 * 255 = 4080, which fits the 16 bits.
    return (pairs * 0x0001000100010001ull) >> 48;
}

// The letter classes of 16 letters (either case: a letter's bit 0x20 is its
// case), each lane 0xFF in the mask of its class; `valid` the lanes that hold
// letters.
struct ClassMasks {
    // The first five masks are not cut by `valid`. Callers must either supply zero bytes past the
    // end of the letters, which match none of the five, or apply `valid` themselves, as
    // countBinSpan does.
    Bytes of[letterClasses];
    ClassMasks(Bytes letters, Bytes valid) {
        // Setting bit 0x20 makes 'A' and 'a' equal, so one comparison covers both cases. A zero
        // byte becomes 0x20, which is none of the five letters.
        Bytes lower = letters | splat(0x20);
        of[0] = equal(lower, splat('a'));
        of[1] = equal(lower, splat('c'));
        of[2] = equal(lower, splat('g'));
        of[3] = equal(lower, splat('t'));
        of[4] = equal(lower, splat('n'));
        // A byte that matched none of the five letters is "other", and so would be the zeros past
        // the end of a read. Without `valid` here they would be counted as letters.
        of[5] = ~(of[0] | of[1] | of[2] | of[3] | of[4]) & valid;
    }
};

// Slots of the tracked starts' table: the index of a start plus one in the
// low 17 bits (0: empty), 15 bits of its hash above. At most 3/4 full but
// at the largest size (512 KB, which a core's second-level cache holds),
// which holds all qcTrackedLimit starts at about 0.76.
constexpr size_t firstSlotCount = 1024, slotLimit = 1 << 17;
// The index plus one reaches 100000 at most, below 2^17 = 131072, so it fits in these bits and
// never runs into the tag above it.
constexpr int slotIndexBits = 17;
constexpr uint32_t slotIndexMask = (1u << slotIndexBits) - 1;
static_assert(qcTrackedLimit < slotIndexMask && qcTrackedLimit < slotLimit * 4 / 5, "tracked starts fit the slots");
// The tag is the top 15 bits of the hash, while the home slot comes from at most the 17 lowest.
// Starts that collide on a slot therefore still tend to differ in their tags, which saves text
// comparisons.
uint32_t slotTag(uint64_t hash) { return (uint32_t)(hash >> 32) & ~slotIndexMask; }

uint64_t hashStart(const uint8_t *s, size_t n) {
    // Mixing the length into the seed separates short starts that become the same word after zero
    // filling, such as one that ends in zero bytes and its shorter form.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    auto mix = [&h](uint64_t word) {
        h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
    };
    if (n >= 8) {
        size_t i = 0;
        // The strict comparison leaves at least one byte for the final word. With 50 letters the
        // loop reads offsets 0 to 47 in six words and the last word covers 42 to 49; with 8
        // letters the loop does not run at all.
        for (; i + 8 < n; i += 8) {
            uint64_t word;
            memcpy(&word, s + i, 8);
            mix(word);
        }
        uint64_t last;  // the last 8 bytes, overlapping the word before
        memcpy(&last, s + n - 8, 8);
        mix(last);
    } else {
        // Starts shorter than 8 letters, the empty one included, are copied into a zeroed word, so
        // nothing is read past their end.
        uint64_t word = 0;
        memcpy(&word, s, n);
        mix(word);
    }
    // A last multiplication carries the low bits upwards, so the high bits that slotTag takes
    // depend on the whole start.
    return h * 0x94D049BB133111EBull;
}

}  // namespace

// The state holds integer counts and no averages, which is what lets kestroQcMerge add two of them
// exactly. Ratios, percentiles and marks are derived later by computeFigures, which leaves the
// state as it is, so reads can still be added after a report is written.
struct kestroQc {
    bool fastq = false;
    uint64_t records = 0;
    uint64_t bases = 0;
    // Starts at the largest value so that the first read replaces it, and so that merging a state
    // without reads changes nothing. computeFigures copies it to the report only when there are
    // records.
    uint64_t minLength = UINT64_MAX;
    uint64_t maxLength = 0;
    // Kept apart from maxLength because the quality's length is taken from the record separately
    // from the sequence's, and it clips the last range of the quality section.
    uint64_t maxQualityLength = 0;
    // [row][qualityValues]: a row per position below exactWindow (so that
    // the positions of a bin, one after the other, do not wait on the same
    // counters), then a row per bin (qualityRow); binned by qualityByBin.
    std::vector<uint64_t> qualityCounts;
    // A total taken from this table alone would miss the reads not yet settled; letterTotals gives
    // the full figures.
    std::vector<uint64_t> letterCounts;   // [bin][letterClasses], less what `pending` holds
    std::vector<uint64_t> adapterFirst;   // [bin][adapterCount]: reads whose first hit starts here
    std::array<uint64_t, qualityValues> meanQuality{};  // reads by floor(mean Phred)
    // A read adds exactly 2^20 units in total across these entries, so their sum divided by gcUnit
    // equals gcReads.
    std::array<uint64_t, 101> gcWeight{};  // reads by GC%, spread (units of 2^-20 read)
    uint64_t gcReads = 0;
    // The ascending order of the map is used by computeFigures: N50 walks it from the longest
    // length down, and the quartiles walk it from the shortest up.
    std::map<uint64_t, uint64_t> lengths;
    uint64_t lastLength = UINT64_MAX;  // the length of the last read, and its entry in `lengths`
    // Spares a map lookup when reads of one length follow each other. The pointer stays good while
    // other lengths are inserted, because a std::map does not move its entries.
    uint64_t *lastLengthCount = nullptr;
    // Letter classes of the last reads at positions below exactWindow:
    // [letterClasses][exactWindow], the first pendingLength positions used.
    std::vector<uint8_t> pending;
    uint32_t pendingReads = 0;
    // Counters at or past this position are zero in every class, which lets settlePending clear
    // just the used part of each row.
    size_t pendingLength = 0;
    // Tracked starts, in the order first seen: the text of start i at
    // i * trackedLength, its length and its count; found by `slots`.
    std::vector<char> startText;
    // One byte is enough, since a start is at most trackedLength = 50 letters long.
    std::vector<uint8_t> startLength;
    std::vector<uint64_t> startCount;
    std::vector<uint32_t> slots;
    // Reads whose start is tracked. Once the limit is reached, reads with a new start are left
    // out, so this can be smaller than `records`; the duplication percentages use it as their
    // base.
    uint64_t trackedReads = 0;

    kestroQc() = default;
    kestroQc(const kestroQc &) = delete;  // lastLengthCount points into its own `lengths`
    kestroQc &operator=(const kestroQc &) = delete;

    // Must run before countLetters, which writes through plain pointers without a size check. The
    // bin is the outer index, so growing appends new rows and leaves existing counts where they
    // are. Both tables grow together, and their bin counts agree for that reason.
    void ensureBins(size_t bins) {
        if (letterCounts.size() < bins * letterClasses) {
            letterCounts.resize(bins * letterClasses, 0);
            adapterFirst.resize(bins * adapterCount, 0);
        }
    }
    // Same precondition for countQualities: the row of the read's last quality has to exist before
    // counting starts.
    void ensureQualityRows(size_t rows) {
        if (qualityCounts.size() < rows * qualityValues) qualityCounts.resize(rows * qualityValues, 0);
    }
    size_t bins() const { return letterCounts.size() / letterClasses; }
    size_t qualityRows() const { return qualityCounts.size() / qualityValues; }
    size_t trackedDistinct() const { return startCount.size(); }
    // The view points into startText and is invalid once countTracked adds a new start, since that
    // may move the text.
    std::string_view trackedStart(size_t i) const {
        return std::string_view(startText.data() + i * trackedLength, startLength[i]);
    }
};

namespace {

// The letters of a read, 16 and their reach at a time.
struct ReadLetters {
    // The letters are borrowed, so the caller's buffer has to outlive this object. Blocks near the
    // end come from `tail`, which keeps a 16-byte load from running past the buffer.
    const uint8_t *s;
    uint64_t length;
    uint64_t tailStart;  // where `tail` begins: the last blockReach letters, then zeros
    uint8_t tail[3 * blockReach] = {};
    ReadLetters(const uint8_t *letters, uint64_t n)
        : s(letters), length(n), tailStart(n > blockReach ? n - blockReach : 0) {
        // For a read of 100 letters tailStart is 68 and letters 68 to 99 are copied. A block at 96
        // is then read from tail + 28: four letters followed by zeros.
        memcpy(tail, s + tailStart, n - tailStart);
    }
    // The letters from p on, readable for blockReach bytes.
    const uint8_t *at(uint64_t p) const { return p + blockReach <= length ? s + p : tail + (p - tailStart); }
};

// Adds the pending letter counts into `counts` ([bin][letterClasses]).
void addPending(const kestroQc *qc, uint64_t *counts) {
    for (int c = 0; c < letterClasses; c++) {
        const uint8_t *row = qc->pending.data() + c * exactWindow;
        // `counts` must already have a row for the bin of the last pending position.
        // kestroQcAddView ensures this before it counts, and kestroQcMerge grows the target to the
        // source's bins first.
        for (size_t p = 0; p < qc->pendingLength; p++) counts[positionBins.of[p] * letterClasses + c] += row[p];
    }
}
// The counters are added to the wide table before they are cleared, and pendingLength is reset
// last because both steps use it as their bound.
void settlePending(kestroQc *qc) {
    addPending(qc, qc->letterCounts.data());
    for (int c = 0; c < letterClasses; c++) memset(qc->pending.data() + c * exactWindow, 0, qc->pendingLength);
    qc->pendingLength = 0;
    qc->pendingReads = 0;
}

// The letter counts with the pending ones added.
std::vector<uint64_t> letterTotals(const kestroQc *qc) {
    // Works on a copy, so a report can be made from a const state without settling it.
    std::vector<uint64_t> counts = qc->letterCounts;
    if (qc->pendingLength > 0) addPending(qc, counts.data());
    return counts;
}

// A read of `gc` G or C among `acgt` A, C, G or T stands for the GC% from
// half a base below to half a base above 100 * gc / acgt (within -0.5 to
// 100.5), spread over the whole percents that interval overlaps, in
// proportion: so reads of any length fill the percents evenly, where
// rounding would leave percents that no length-150 read can reach nearly
// empty. In units of 2^-20 read (exact integers, the same in any order of
// merging), the rounding remainder to the last percent. Coordinates are in
// 1/(2 * acgt) of a percent: the read spans [100(2gc-1), 100(2gc+1)),
// percent p spans [(2p-1)acgt, (2p+1)acgt).
constexpr uint64_t gcUnit = 1 << 20;
void spreadGc(kestroQc *qc, uint64_t gc, uint64_t acgt) {
    int64_t n = (int64_t)acgt;
    // One G or C among four bases gives n = 4, low = 100 * (2 - 1) = 100 and high = 100 * (2 + 1)
    // = 300, which stands for 12.5% to 37.5%. The clamp to -n matters when gc is 0, where the
    // interval would otherwise begin below -0.5%.
    int64_t low = std::max<int64_t>(100 * (2 * (int64_t)gc - 1), -n);
    int64_t high = std::min<int64_t>(100 * (2 * (int64_t)gc + 1), 201 * n);
    int64_t width = high - low;
    // low is at least -n, so the sum is not negative and the division rounds down to the percent
    // that contains low. In the example (100 + 4) / 8 = 13, whose span begins at 25 * 4 = 100.
    int64_t first = (low + n) / (2 * n);
    uint64_t given = 0;
    for (int64_t p = first; p <= 100 && (2 * p - 1) * n < high; p++) {
        int64_t overlap = std::min(high, (2 * p + 1) * n) - std::max(low, (2 * p - 1) * n);
        bool last = p == 100 || (2 * p + 1) * n >= high;
        // The example covers percents 13 to 37, each overlapping by 8 of 200 units. The first 24
        // get 8 * 2^20 / 200 = 41943, and percent 37 gets the remaining 41944. An overlap is at
        // most 200, so the product is far from overflowing.
        uint64_t share = last ? gcUnit - given : (uint64_t)overlap * gcUnit / (uint64_t)width;
        qc->gcWeight[p] += share;
        given += share;
    }
    qc->gcReads++;
}

void growSlots(kestroQc *qc) {
    // The size stays a power of two, because a hash is reduced to a slot with `count - 1` as a
    // mask.
    size_t count = qc->slots.empty() ? firstSlotCount : 2 * qc->slots.size();
    std::vector<uint32_t> slots(count, 0);
    for (size_t i = 0; i < qc->trackedDistinct(); i++) {
        std::string_view start = qc->trackedStart(i);
        // The hash is computed again from the stored text, as a slot keeps just 15 of its bits and
        // those do not give the home slot in the larger table.
        uint64_t h = hashStart((const uint8_t *)start.data(), start.size());
        size_t at = (size_t)h & (count - 1);
        while (slots[at]) at = (at + 1) & (count - 1);
        slots[at] = slotTag(h) | (uint32_t)(i + 1);
    }
    qc->slots.swap(slots);
}

// Counts `times` reads of `start` if it is tracked or there is room to track
// it (qcTrackedLimit distinct starts). Open addressing, linear probing.
void countTracked(kestroQc *qc, std::string_view start, uint64_t times) {
    if (qc->slots.empty()) growSlots(qc);
    uint64_t h = hashStart((const uint8_t *)start.data(), start.size());
    uint32_t tag = slotTag(h);
    size_t mask = qc->slots.size() - 1;
    size_t at = (size_t)h & mask;
    // An empty slot ends the search and is also where a new start goes. The table keeps free slots
    // even with qcTrackedLimit starts in it, so the probe ends. Starts are not removed, so a gap
    // cannot hide one placed further along.
    for (uint32_t slot; (slot = qc->slots[at]) != 0; at = (at + 1) & mask) {
        size_t i = (slot & slotIndexMask) - 1;
        // The tag rejects nearly every other start without touching its text. Equal tags prove
        // nothing, so the text comparison decides.
        if ((slot & ~slotIndexMask) == tag && qc->trackedStart(i) == start) {
            qc->startCount[i] += times;
            qc->trackedReads += times;
            return;
        }
    }
    size_t distinct = qc->trackedDistinct();
    // Starts already tracked are still counted after the limit is reached, since they return from
    // the loop above. A new one is dropped and does not enter trackedReads.
    if (distinct >= qcTrackedLimit) return;
    qc->startText.resize((distinct + 1) * trackedLength);
    memcpy(qc->startText.data() + distinct * trackedLength, start.data(), start.size());
    qc->startLength.push_back((uint8_t)start.size());
    qc->startCount.push_back(times);
    qc->trackedReads += times;
    qc->slots[at] = tag | (uint32_t)(distinct + 1);
    // With 1024 slots the 769th start triggers growth, as 4 * 769 = 3076 exceeds 3 * 1024 = 3072.
    // At slotLimit the table is left to fill further, up to 100000 of 131072 slots.
    if (4 * (distinct + 1) > 3 * qc->slots.size() && qc->slots.size() < slotLimit) growSlots(qc);
}

// The first start of each adapter in the read: 16 starts at a time are
// tested on their first five letters, the few that pass on the other seven.
constexpr int prefixLetters = 5;
// The two parts overlap in the fifth letter: `letter` holds letters 1 to 5 and `rest` letters 5 to
// 12, so that the second test is one comparison of eight bytes.
struct AdapterPrefixes {
    Bytes letter[adapterCount][prefixLetters];  // each letter in every lane, in lower case
    uint64_t rest[adapterCount];                // letters 5-12 in lower case
    AdapterPrefixes() {
        for (int a = 0; a < adapterCount; a++) {
            char lower[adapterLength];
            for (uint32_t i = 0; i < adapterLength; i++) lower[i] = (char)(adapters[a].sequence[i] | 0x20);
            for (int k = 0; k < prefixLetters; k++) letter[a][k] = splat((uint8_t)lower[k]);
            memcpy(&rest[a], lower + 4, 8);
        }
    }
};
const AdapterPrefixes adapterPrefixes;

// Bit i set where lane i is 0xFF (the lanes of `mask` are 0 or 0xFF).
unsigned laneBits(Bytes mask) {
#if defined(__SSE2__)
    // Takes the top bit of every lane, so the mask may hold nothing but 0 and 0xFF; then one bit
    // stands for the whole lane.
    return (unsigned)_mm_movemask_epi8((__m128i)mask);
#else
    uint64_t words[2];
    memcpy(words, &mask, sizeof words);
    unsigned bits = 0;
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < 8; i++) bits |= (unsigned)((words[w] >> (8 * i)) & 1) << (8 * w + i);
    return bits;
#endif
}

void findAdapters(kestroQc *qc, const ReadLetters &read) {
    // Bit a is set while adapter a has not been found in this read. Clearing it at the first hit
    // means a read adds at most one to an adapter's counts, which keeps the cumulative percentage
    // at or below 100.
    unsigned left = (1u << adapterCount) - 1;
    // A start past length - adapterLength reaches into the zeros, which
    // match no adapter letter.
    for (uint64_t p = 0; p + adapterLength <= read.length; p += 16) {
        const uint8_t *t = read.at(p);
        Bytes lower[prefixLetters];
        // Lane i of lower[k] holds letter p + i + k. Comparing lower[k] with the adapter's letter
        // k in every lane therefore tests sixteen starts at once.
        for (int k = 0; k < prefixLetters; k++) lower[k] = loadBytes(t + k) | splat(0x20);
        Bytes hits[adapterCount], any = {};
        for (int a = 0; a < adapterCount; a++) {
            const Bytes *l = adapterPrefixes.letter[a];
            hits[a] = equal(lower[0], l[0]);
            for (int k = 1; k < prefixLetters; k++) hits[a] &= equal(lower[k], l[k]);
            any |= hits[a];
        }
        // In an ordinary block no start passes the five-letter test, so this is the usual way
        // through the loop.
        if (!laneBits(any)) continue;
        for (int a = 0; a < adapterCount; a++) {
            if (!(left & (1u << a))) continue;
            // `lanes &= lanes - 1` clears the lowest set bit, so lanes are tried from left to
            // right and the first full match is the earliest start in the block.
            for (unsigned lanes = laneBits(hits[a]); lanes; lanes &= lanes - 1) {
                unsigned lane = (unsigned)__builtin_ctz(lanes);
                uint64_t rest;
                // From the last lane this reads bytes 19 to 26 of the block, within the blockReach
                // bytes that ReadLetters makes readable.
                memcpy(&rest, t + lane + 4, 8);
                if ((rest | 0x2020202020202020ull) == adapterPrefixes.rest[a]) {
                    qc->adapterFirst[binOf(p + lane) * adapterCount + a]++;
                    left &= ~(1u << a);
                    break;
                }
            }
        }
        if (!left) break;
    }
}

// Letter classes at positions [from, to) of `t`, all in `bin`, and the read's
// G or C and A, C, G or T among them.
void countBinSpan(kestroQc *qc, const ReadLetters &read, uint64_t from, uint64_t to, size_t bin, uint64_t *gc,
                  uint64_t *acgt) {
    // The row must exist already: there is no growth here, and the pointer is kept over the whole
    // span.
    uint64_t *row = qc->letterCounts.data() + bin * letterClasses;
    while (from < to) {
        // At most 255 blocks before the 8-bit lanes are added up.
        uint64_t stop = std::min<uint64_t>(to, from + 16 * 255);
        // A lane gains at most one per block, so 255 blocks, or 4080 letters, are the most it can
        // take before the sums go into the 64-bit row.
        Bytes tally[letterClasses] = {}, gcTally = {}, acgtTally = {};
        for (; from < stop; from += 16) {
            // The lanes past `stop` hold the next bin's letters.
            Bytes valid = lanesBelow(std::min<uint64_t>(16, stop - from));
            ClassMasks m(loadBytes(read.at(from)), valid);
            // A true lane is 0xFF, that is -1, so subtracting the mask counts up by one. The `&
            // valid` is needed because letters past `stop` are real ones of the next bin, which
            // would otherwise be counted twice.
            for (int c = 0; c < letterClasses; c++) tally[c] -= m.of[c] & valid;
            gcTally -= (m.of[1] | m.of[2]) & valid;
            acgtTally -= (m.of[0] | m.of[1] | m.of[2] | m.of[3]) & valid;
        }
        // The last step of 16 may have gone past `stop`. Setting `from` back makes the next round
        // begin at the first letter not yet counted.
        from = stop;
        for (int c = 0; c < letterClasses; c++) row[c] += laneSum(tally[c]);
        *gc += laneSum(gcTally);
        *acgt += laneSum(acgtTally);
    }
}

// Expects a length above 0 and bins already grown to the last position. Adapters are searched
// first, then letters are counted in two ranges: below exactWindow into the 8-bit counters, and
// beyond it bin by bin into the 64-bit table.
void countLetters(kestroQc *qc, const uint8_t *s, uint64_t length) {
    ReadLetters read(s, length);
    findAdapters(qc, read);

    // Positions below exactWindow into the pending counters.
    if (qc->pending.empty()) qc->pending.assign(letterClasses * exactWindow, 0);
    uint64_t exact = std::min<uint64_t>(length, exactWindow);
    // Separate tallies for this one read, since the pending counters mix up to 255 reads. A lane
    // sees at most 2048 / 16 = 128 blocks here, so the 8 bits are enough.
    Bytes gcTally = {}, acgtTally = {};
    for (uint64_t p = 0; p < exact; p += 16) {
        ClassMasks m(loadBytes(read.at(p)), lanesBelow(std::min<uint64_t>(16, exact - p)));
        for (int c = 0; c < letterClasses; c++) {
            uint8_t *at = qc->pending.data() + c * exactWindow + p;
            // A full block is written back even for a shorter end. exactWindow is a multiple of
            // 16, so the write stays within the class's row, and lanes past the end of the read
            // add zero.
            storeBytes(at, loadBytes(at) - m.of[c]);
        }
        gcTally -= m.of[1] | m.of[2];
        acgtTally -= m.of[0] | m.of[1] | m.of[2] | m.of[3];
    }
    uint64_t gc = laneSum(gcTally), acgt = laneSum(acgtTally);
    qc->pendingLength = std::max<size_t>(qc->pendingLength, exact);

    // Beyond, a bin at a time.
    for (uint64_t p = exact; p < length;) {
        size_t bin = binOf(p);
        uint64_t first, last;
        binRange(bin, &first, &last);
        // `last` serves as the 0-based exclusive end. A read of 2150 letters is counted here in
        // the spans 2048 to 2099 (bin 200) and 2100 to 2149 (bin 201).
        uint64_t stop = std::min(length, last);
        countBinSpan(qc, read, p, stop, bin, &gc, &acgt);
        p = stop;
    }
    // A read without A, C, G or T has no GC share. It is left out of gcReads, which also avoids a
    // division by zero in spreadGc.
    if (acgt > 0) spreadGc(qc, gc, acgt);
    if (++qc->pendingReads == pendingReadsLimit) settlePending(qc);
}

// The sum of the bytes of 16 lanes.
uint64_t byteSum(Bytes v) {
#if defined(__SSE2__)
    // The distance of each byte to zero is the byte itself, so the instruction yields the sums of
    // the lower and the upper eight lanes, which the next line adds.
    __m128i sums = _mm_sad_epu8((__m128i)v, _mm_setzero_si128());
    return (uint64_t)_mm_cvtsi128_si64(sums) + (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
#else
    return laneSum(v);
#endif
}

// The sum of the Phred values when every quality byte is '!'..'~' (as the
// readers give them), where a value is its byte less 33 and no table need
// clamp it; else -1.
int64_t plainPhredSum(const uint8_t *q, uint64_t length) {
    Bytes outside = {};
    uint64_t sum = 0, p = 0;
    for (; p + 16 <= length; p += 16) {
        // Bytes below '!' wrap to large values, for example 32 - 33 gives 255. The one unsigned
        // comparison with 93 thus finds bytes on either side of the range.
        Bytes v = loadBytes(q + p) - splat('!');
        outside |= (Bytes)(v > splat(qualityValues - 1));
        sum += byteSum(v);
    }
    bool tailOutside = false;
    for (; p < length; p++) {
        uint8_t v = (uint8_t)(q[p] - '!');
        tailOutside |= v > qualityValues - 1;
        sum += v;
    }
    // Bytes out of range are collected and tested once at the end, which keeps branches out of the
    // loops. The sum holds wrapped values in that case, so it is thrown away and the caller takes
    // the clamping path.
    return laneBits(outside) || tailOutside ? -1 : (int64_t)sum;
}

// Expects a length above 0 and rows grown up to the row of the last quality. The first pass
// decides between two ways of counting: unclamped bytes with the sum already known, or the table
// lookup that clamps and sums as it goes.
void countQualities(kestroQc *qc, const uint8_t *q, uint64_t length) {
    uint64_t *counts = qc->qualityCounts.data();
    uint64_t sum = 0, p = 0;
    uint64_t exact = std::min<uint64_t>(length, exactWindow);
    int64_t plainSum = plainPhredSum(q, length);
    if (plainSum >= 0) {
        sum = (uint64_t)plainSum;
        // Four positions on one row pointer, each byte's offset from it a
        // constant (of its position) plus the byte.
        for (; p + 4 <= exact; p += 4) {
            uint64_t *row = counts + p * qualityValues;
            uint8_t b0 = q[p], b1 = q[p + 1], b2 = q[p + 2], b3 = q[p + 3];
            row[b0 - '!']++;
            // `row` belongs to position p. The counter of position p + 1 lies qualityValues
            // further on, so a byte 'I' (73) here goes to offset 73 + 94 - 33 = 134, which is
            // value 40 of the second row.
            row[b1 + (qualityValues - '!')]++;
            row[b2 + (2 * qualityValues - '!')]++;
            row[b3 + (3 * qualityValues - '!')]++;
        }
        for (; p < exact; p++) counts[p * qualityValues + q[p] - '!']++;
    } else {
        for (; p < exact; p++) {
            uint8_t phred = phredTable.of[q[p]];
            counts[p * qualityValues + phred]++;
            sum += phred;
        }
    }
    while (p < length) {
        size_t bin = binOf(p);
        uint64_t first, last;
        binRange(bin, &first, &last);
        uint64_t stop = std::min(length, last);
        // The same row that qualityRow gives for the positions of this bin, computed once per bin.
        uint64_t *row = counts + (exactWindow + bin - firstWideBin) * qualityValues;
        // When plainSum is known it already covers the whole read, so this branch must not add to
        // `sum`. The table lookup gives the plain value here, as no byte needs clamping.
        if (plainSum >= 0)
            for (; p < stop; p++) row[phredTable.of[q[p]]]++;
        else
            for (; p < stop; p++) {
                uint8_t phred = phredTable.of[q[p]];
                row[phred]++;
                sum += phred;
            }
    }
    // Integer division takes the floor: qualities 30 and 31 give 61 / 2 = 30. The mean cannot
    // exceed 93, so the index stays inside the array.
    qc->meanQuality[sum / length]++;
}

// The quality counts by bin: [bin][qualityValues].
std::vector<uint64_t> qualityByBin(const kestroQc *qc) {
    size_t rows = qc->qualityRows();
    // The last row lies in the highest bin, so its bin plus one is the number of bins. Without
    // rows the result is empty, and the quality section then has no positions.
    std::vector<uint64_t> counts(rows ? (binOfQualityRow(rows - 1) + 1) * qualityValues : 0, 0);
    for (size_t r = 0; r < rows; r++) {
        // Added rather than copied, because up to 100 single-position rows, and around the end of
        // the window a wide row as well, share one bin.
        uint64_t *into = counts.data() + binOfQualityRow(r) * qualityValues;
        const uint64_t *from = qc->qualityCounts.data() + r * qualityValues;
        for (int v = 0; v < qualityValues; v++) into[v] += from[v];
    }
    return counts;
}

}  // namespace

kestroQc *kestroQcNew(void) {
    // The count tables start empty and grow with the reads, so a new state is small. Failure is
    // reported as a null pointer with errno set to ENOMEM.
    kestroQc *qc = new (std::nothrow) kestroQc;
    if (!qc) errno = ENOMEM;
    return qc;
}

void kestroQcFree(kestroQc *qc) { delete qc; }

// Wraps the record's buffers in a view without copying them. `name` and `sequence` must not be
// null, as both are dereferenced; a FASTQ record without a quality buffer is counted as FASTA.
void kestroQcAdd(kestroQc *qc, const kestroRecord *record) {
    kestroRecordView view = {record->type, {record->name->data, record->name->length}, {nullptr, 0},
                             {record->sequence->data, record->sequence->length}, {nullptr, 0}};
    if (record->type == kestroTypeFastq && record->quality)
        view.quality = kestroBytes{record->quality->data, record->quality->length};
    else
        view.type = kestroTypeFasta;
    kestroQcAddView(qc, &view);
}

// Updates the totals for one record, then grows a table before the function that writes into it
// runs. Nothing refers to the record's memory afterwards: the sequence start is copied when it is
// tracked.
void kestroQcAddView(kestroQc *qc, const kestroRecordView *record) {
    const uint8_t *s = (const uint8_t *)record->sequence.data;
    uint64_t length = record->sequence.length;
    qc->records++;
    qc->bases += length;
    qc->minLength = std::min(qc->minLength, length);
    qc->maxLength = std::max(qc->maxLength, length);
    // The initial lastLength of UINT64_MAX differs from any real length, so the first read takes
    // this branch and lastLengthCount is set before it is used below.
    if (length != qc->lastLength) {
        qc->lastLengthCount = &qc->lengths[length];
        qc->lastLength = length;
    }
    ++*qc->lastLengthCount;

    // An empty read has no last position, and `length - 1` would wrap. It still counts in records
    // and lengths, and as the empty start in the duplication figures.
    if (length > 0) {
        qc->ensureBins(binOf(length - 1) + 1);
        countLetters(qc, s, length);
    }
    countTracked(qc, std::string_view((const char *)s, std::min<uint64_t>(length, trackedLength)), 1);

    if (record->type == kestroTypeFastq) {
        // One FASTQ record is enough to turn on the quality sections; FASTA records added to the
        // same state simply contribute nothing to them.
        qc->fastq = true;
        uint64_t qualityLength = record->quality.length;
        qc->maxQualityLength = std::max(qc->maxQualityLength, qualityLength);
        if (qualityLength > 0) {
            qc->ensureQualityRows(qualityRow(qualityLength - 1) + 1);
            countQualities(qc, (const uint8_t *)record->quality.data, qualityLength);
        }
    }
}

// Adds `from` to `into` and leaves `from` unchanged. The counts come out the same in any order of
// merging, except the tracked starts: once `into` holds qcTrackedLimit of them, new ones from
// `from` are dropped, so the order then decides which are kept.
void kestroQcMerge(kestroQc *into, const kestroQc *from) {
    into->fastq = into->fastq || from->fastq;
    into->records += from->records;
    into->bases += from->bases;
    into->minLength = std::min(into->minLength, from->minLength);
    into->maxLength = std::max(into->maxLength, from->maxLength);
    into->maxQualityLength = std::max(into->maxQualityLength, from->maxQualityLength);
    // Growing comes first, because the loops below index `into` with the sizes of `from`.
    into->ensureBins(from->bins());
    into->ensureQualityRows(from->qualityRows());
    // The pending counts of `from` go straight into the 64-bit table. Added to the 8-bit counters
    // of `into`, they could overflow them. What `into` itself has pending stays there.
    if (from->pendingLength > 0) addPending(from, into->letterCounts.data());
    for (size_t i = 0; i < from->letterCounts.size(); i++) into->letterCounts[i] += from->letterCounts[i];
    for (size_t i = 0; i < from->adapterFirst.size(); i++) into->adapterFirst[i] += from->adapterFirst[i];
    for (size_t i = 0; i < from->qualityCounts.size(); i++) into->qualityCounts[i] += from->qualityCounts[i];
    for (int i = 0; i < qualityValues; i++) into->meanQuality[i] += from->meanQuality[i];
    for (int i = 0; i <= 100; i++) into->gcWeight[i] += from->gcWeight[i];
    into->gcReads += from->gcReads;
    for (const auto &entry : from->lengths) into->lengths[entry.first] += entry.second;
    for (size_t i = 0; i < from->trackedDistinct(); i++)
        countTracked(into, from->trackedStart(i), from->startCount[i]);
}

// ---------------------------------------------------------------------------
// The figures, computed from the counts once for all three texts.

namespace {

// The order matters: `worse` compares the values, and markNames is indexed by them.
enum Mark { markPass, markWarn, markFail };
const char *const markNames[] = {"pass", "warn", "fail"};

// `percent` is the share of all reads, not just the tracked ones. `source` is empty when no known
// sequence matched.
struct Overrepresented {
    std::string sequence;
    uint64_t count;
    double percent;
    std::string source;
};

// Duplication levels: 1-9 copies each, then ranges.
const char *const duplicationLabels[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9",
                                         ">10", ">50", ">100", ">500", ">1k", ">5k", ">10k+"};
constexpr int duplicationLevels = 16;
// Needs at least one copy, which holds for a tracked start. 3 copies give level 2, 10 give level 9
// (labelled ">10"), 75 give level 10 (">50") and 10000 give level 15.
int duplicationLevel(uint64_t copies) {
    if (copies < 10) return (int)copies - 1;
    const uint64_t starts[] = {10, 50, 100, 500, 1000, 5000, 10000};
    int level = 9;
    for (int i = 1; i < 7; i++)
        if (copies >= starts[i]) level = 9 + i;
    return level;
}

// Everything the three texts print, so that they agree on figures and marks. NaN stands for a
// value that does not exist, such as the GC% of a set without A, C, G or T, and each writer has
// its own way to show it.
struct Figures {
    std::string name;
    bool fastq = false;
    bool hasRecords = false;
    // summary (as kestro stats -a)
    uint64_t records = 0, bases = 0, minLength = 0, maxLength = 0, n50 = 0, l50 = 0, nBases = 0;
    double avgLength = 0, q1 = 0, q2 = 0, q3 = 0;
    double gc = NAN, meanQuality = NAN, q20 = NAN, q30 = NAN;
    // positions (1-based, inclusive), for the per-position sections
    std::vector<uint64_t> binFirst, binLast;
    std::vector<uint64_t> qualityFirst, qualityLast;
    std::vector<double> qMean;
    std::vector<int> qMedian, qLower, qUpper, q10, q90;
    std::vector<uint64_t> meanQualityCounts;  // 0 .. highest mean seen
    std::vector<double> letterPercent[5];     // A C G T over ACGT; N over all letters
    std::vector<double> gcCounts;             // 0..100, reads spread over percents
    std::vector<double> gcNormal;
    double gcMean = NAN, gcSd = NAN, gcDeviation = NAN;
    std::vector<std::pair<uint64_t, uint64_t>> lengths;
    double dupDistinct[duplicationLevels] = {}, dupTotal[duplicationLevels] = {};
    double dedupPercent = NAN;
    uint64_t trackedDistinct = 0, trackedReads = 0;
    std::vector<Overrepresented> overrepresented;
    std::vector<double> adapterPercent[adapterCount];
    // marks
    Mark perBaseQuality = markPass, perSequenceQuality = markPass, perBaseContent = markPass, gcContent = markPass,
         nContent = markPass, lengthDistribution = markPass, duplication = markPass, overrepresentedMark = markPass,
         adapterContent = markPass;
};

// The smallest value whose cumulative count reaches `percent` of `total`
// (at least the first value).
int percentile(const uint64_t *counts, int values, uint64_t total, int percent) {
    // Rounds the rank up: the 25th percentile of 10 values needs (250 + 99) / 100 = 3, the third
    // smallest. The minimum of 1 keeps a small total from stopping at a value with no counts.
    uint64_t need = std::max<uint64_t>(1, (total * (uint64_t)percent + 99) / 100);
    uint64_t seen = 0;
    for (int v = 0; v < values; v++) {
        seen += counts[v];
        if (seen >= need) return v;
    }
    return values - 1;
}

std::string matchKnown(const std::string &sequence) {
    for (const Adapter &known : knownSequences) {
        std::string_view k(known.sequence);
        // A start shorter than 20 bases has no stretch of 20 to share, so it has to lie whole
        // inside a known sequence. For longer ones, each window of 20 bases of the known sequence
        // is looked for. The first table entry that matches gives the name.
        if (sequence.size() < 20) {
            if (k.find(sequence) != std::string_view::npos) return known.name;
            continue;
        }
        for (size_t i = 0; i + 20 <= k.size(); i++)
            if (sequence.find(k.substr(i, 20)) != std::string::npos) return known.name;
    }
    return "";
}

Mark worse(Mark a, Mark b) { return a > b ? a : b; }
// Both limits are exclusive, so a value exactly at `warn` still passes and one exactly at `fail`
// only warns.
Mark markAbove(double value, double warn, double fail) {
    return value > fail ? markFail : value > warn ? markWarn : markPass;
}

// Reads the state without changing it. The order within matters: the marks at the end are worked
// out from the per-position vectors, the GC deviation and the overrepresented list filled before
// them.
Figures computeFigures(const kestroQc *qc, const char *name) {
    Figures f;
    f.name = name ? name : "";
    f.fastq = qc->fastq;
    f.records = qc->records;
    f.bases = qc->bases;
    f.hasRecords = qc->records > 0;

    // Summary.
    std::vector<uint64_t> letterCounts = letterTotals(qc);
    uint64_t letters[letterClasses] = {};
    size_t bins = qc->bins();
    for (size_t b = 0; b < bins; b++)
        for (int l = 0; l < letterClasses; l++) letters[l] += letterCounts[b * letterClasses + l];
    uint64_t acgt = letters[0] + letters[1] + letters[2] + letters[3];
    // N and other letters are left out of the base, so a read set full of N keeps the GC% of its
    // known bases.
    if (acgt > 0) f.gc = 100.0 * (double)(letters[1] + letters[2]) / (double)acgt;
    f.nBases = letters[4];
    if (f.hasRecords) {
        f.minLength = qc->minLength;
        f.maxLength = qc->maxLength;
        f.avgLength = (double)qc->bases / (double)qc->records;
        // N50 and L50: from the longest record down, where half the bases are reached.
        uint64_t held = 0, count = 0;
        // Take lengths 100, 60, 60 and 20, with 240 bases. After the 100 twice the held bases are
        // 200, below 240, so the walk goes on; with the two of 60 it is 440, so N50 is 60.
        for (auto it = qc->lengths.rbegin(); it != qc->lengths.rend(); ++it) {
            uint64_t length = it->first, n = it->second;
            if (2 * (held + length * n) < qc->bases) {
                held += length * n;
                count += n;
                continue;
            }
            // The smallest number of records of this length that reaches half the bases, rounded
            // up. In the example (240 - 200 + 119) / 120 = 1, so L50 is 1 + 1 = 2. A length of 0
            // gets here just when there are no bases, and must not be divided by.
            uint64_t needed = length == 0 ? 1 : (qc->bases - 2 * held + 2 * length - 1) / (2 * length);
            f.n50 = length;
            f.l50 = count + std::max<uint64_t>(needed, 1);
            break;
        }
        // Quartiles: the median, and the medians of the lower and upper
        // halves, which share the middle record when the count is odd.
        auto ranked = [&](uint64_t rank) {
            // The record with this 0-based rank in ascending order of length, found by adding up
            // the counts without listing the records.
            uint64_t seen = 0;
            for (const auto &entry : qc->lengths) {
                seen += entry.second;
                if (rank < seen) return (double)entry.first;
            }
            return 0.0;
        };
        auto median = [&](uint64_t first, uint64_t n) {
            if (n % 2) return ranked(first + n / 2);
            return (ranked(first + n / 2 - 1) + ranked(first + n / 2)) / 2;
        };
        // With 5 records half is 3: Q1 is the median of ranks 0 to 2, Q3 that of ranks 2 to 4, and
        // both halves contain rank 2. With 4 records the halves are ranks 0-1 and 2-3, and each
        // quartile is a mean of two lengths.
        uint64_t n = qc->records, half = (n + 1) / 2;
        f.q1 = median(0, half);
        f.q2 = median(0, n);
        f.q3 = median(n - half, half);
    }
    for (const auto &entry : qc->lengths) f.lengths.push_back(entry);

    // Per-position letters and adapters.
    for (size_t b = 0; b < bins; b++) {
        uint64_t first, last;
        binRange(b, &first, &last);
        // The last bin usually reaches past the longest read. With reads of at most 155 bases the
        // range 151-160 is reported as 151-155.
        last = std::min(last, qc->maxLength);
        f.binFirst.push_back(first);
        f.binLast.push_back(last);
        const uint64_t *row = &letterCounts[b * letterClasses];
        uint64_t rowAcgt = row[0] + row[1] + row[2] + row[3];
        uint64_t all = rowAcgt + row[4] + row[5];
        for (int l = 0; l < 4; l++) f.letterPercent[l].push_back(rowAcgt ? 100.0 * (double)row[l] / (double)rowAcgt : 0);
        f.letterPercent[4].push_back(all ? 100.0 * (double)row[4] / (double)all : 0);
    }
    for (int a = 0; a < adapterCount; a++) {
        // Sums up the bins from the start of the read, so the value at a bin is the share of reads
        // in which the adapter has begun there or earlier. Bins exist only after a read was added,
        // so the division by `records` is not by zero.
        uint64_t seen = 0;
        for (size_t b = 0; b < bins; b++) {
            seen += qc->adapterFirst[b * adapterCount + a];
            f.adapterPercent[a].push_back(100.0 * (double)seen / (double)qc->records);
        }
    }

    // Quality.
    if (f.fastq) {
        uint64_t phredSum = 0, phredBytes = 0, above20 = 0, above30 = 0;
        // The rows are brought to bins first, so that the percentiles are taken over all bases of
        // a bin, not averaged from per-position ones.
        std::vector<uint64_t> qualityCounts = qualityByBin(qc);
        for (size_t b = 0; b < qualityCounts.size() / qualityValues; b++) {
            const uint64_t *row = &qualityCounts[b * qualityValues];
            uint64_t total = 0, sum = 0;
            for (int v = 0; v < qualityValues; v++) {
                total += row[v];
                sum += row[v] * (uint64_t)v;
                if (v >= 20) above20 += row[v];
                if (v >= 30) above30 += row[v];
            }
            phredSum += sum;
            phredBytes += total;
            uint64_t first, last;
            binRange(b, &first, &last);
            f.qualityFirst.push_back(first);
            f.qualityLast.push_back(std::min(last, qc->maxQualityLength));
            f.qMean.push_back(total ? (double)sum / (double)total : 0);
            f.qMedian.push_back(percentile(row, qualityValues, total, 50));
            f.qLower.push_back(percentile(row, qualityValues, total, 25));
            f.qUpper.push_back(percentile(row, qualityValues, total, 75));
            f.q10.push_back(percentile(row, qualityValues, total, 10));
            f.q90.push_back(percentile(row, qualityValues, total, 90));
        }
        if (phredBytes > 0) {
            f.meanQuality = (double)phredSum / (double)phredBytes;
            f.q20 = 100.0 * (double)above20 / (double)phredBytes;
            f.q30 = 100.0 * (double)above30 / (double)phredBytes;
        }
        // The list is cut after the highest mean that occurs, and index equals mean quality, so
        // zeros in between are kept.
        int highest = 0;
        for (int v = 0; v < qualityValues; v++)
            if (qc->meanQuality[v]) highest = v;
        f.meanQualityCounts.assign(qc->meanQuality.begin(), qc->meanQuality.begin() + highest + 1);
    }

    // GC% against a normal of the same mean and deviation, over whole
    // percents (each the probability between its half-percent edges).
    for (int g = 0; g <= 100; g++) f.gcCounts.push_back((double)qc->gcWeight[g] / (double)gcUnit);
    uint64_t gcReads = qc->gcReads;
    double gcSum = 0;
    for (int g = 0; g <= 100; g++) gcSum += (double)g * f.gcCounts[g];
    f.gcNormal.assign(101, 0.0);
    if (gcReads > 0) {
        // The percents are weighted by the spread reads, whose total equals gcReads, so this is an
        // ordinary weighted mean.
        f.gcMean = gcSum / (double)gcReads;
        double squares = 0;
        for (int g = 0; g <= 100; g++) squares += (g - f.gcMean) * (g - f.gcMean) * (double)f.gcCounts[g];
        f.gcSd = sqrt(squares / (double)gcReads);
        double deviation = 0;
        for (int g = 0; g <= 100; g++) {
            double expected;
            if (f.gcSd > 0) {
                auto cdf = [&](double x) { return 0.5 * erfc(-(x - f.gcMean) / (f.gcSd * sqrt(2.0))); };
                // The normal curve's share between g - 0.5 and g + 0.5, scaled to reads. The edges
                // match the interval that spreadGc assigns to a percent.
                expected = (double)gcReads * (cdf(g + 0.5) - cdf(g - 0.5));
            } else {
                // With no spread at all the curve has no width, so the whole expectation is put on
                // the percent of the mean, and the division by the deviation is avoided.
                expected = g == (int)lround(f.gcMean) ? (double)gcReads : 0;
            }
            f.gcNormal[g] = expected;
            deviation += fabs((double)f.gcCounts[g] - expected);
        }
        // Reads too many at one percent and too few at another both count, so the figure can
        // exceed 100 and is at most 200.
        f.gcDeviation = 100.0 * deviation / (double)gcReads;
    }

    // Duplication, over the tracked sequence starts.
    f.trackedDistinct = qc->trackedDistinct();
    f.trackedReads = qc->trackedReads;
    if (f.trackedReads > 0) {
        uint64_t distinct[duplicationLevels] = {}, reads[duplicationLevels] = {};
        for (uint64_t count : qc->startCount) {
            int level = duplicationLevel(count);
            distinct[level]++;
            reads[level] += count;
        }
        for (int l = 0; l < duplicationLevels; l++) {
            f.dupDistinct[l] = 100.0 * (double)distinct[l] / (double)f.trackedDistinct;
            f.dupTotal[l] = 100.0 * (double)reads[l] / (double)f.trackedReads;
        }
        // The number of distinct starts over the reads that have them: 4 starts over 10 tracked
        // reads give 40, and the duplication mark is then based on 60.
        f.dedupPercent = 100.0 * (double)f.trackedDistinct / (double)f.trackedReads;
        // Overrepresented: a start held by more than 0.1% of all reads.
        for (size_t i = 0; i < qc->trackedDistinct(); i++) {
            uint64_t count = qc->startCount[i];
            // The comparison is in integers, so the limit of 0.1% is exact: of 10000 reads a start
            // needs at least 11.
            if (count * 1000 <= qc->records) continue;
            std::string sequence(qc->trackedStart(i));
            f.overrepresented.push_back({sequence, count, 100.0 * (double)count / (double)qc->records,
                                         matchKnown(sequence)});
        }
        // Ties are ordered by the sequence, which makes the list independent of the order in which
        // starts were first seen. Sorting has to come before the cut to 50, or frequent starts
        // could be lost.
        std::sort(f.overrepresented.begin(), f.overrepresented.end(), [](const auto &a, const auto &b) {
            return a.count != b.count ? a.count > b.count : a.sequence < b.sequence;
        });
        if (f.overrepresented.size() > 50) f.overrepresented.resize(50);
    }

    // Marks.
    for (size_t b = 0; b < f.qMedian.size(); b++) {
        // Failing is tested before warning, since values under the fail limits are under the warn
        // limits too. The section takes the worst mark of its positions.
        Mark m = f.qLower[b] < 5 || f.qMedian[b] < 20    ? markFail
                 : f.qLower[b] < 10 || f.qMedian[b] < 25 ? markWarn
                                                         : markPass;
        f.perBaseQuality = worse(f.perBaseQuality, m);
    }
    if (!f.meanQualityCounts.empty()) {
        // The most frequent mean quality. On a tie max_element returns the first, so the lower
        // quality decides the mark.
        int mode = (int)(std::max_element(f.meanQualityCounts.begin(), f.meanQualityCounts.end()) -
                         f.meanQualityCounts.begin());
        f.perSequenceQuality = mode < 20 ? markFail : mode < 27 ? markWarn : markPass;
    }
    for (size_t b = 0; b < bins; b++) {
        // In this table's order 0 is A, 1 is C, 2 is G and 3 is T, so these are the gaps between
        // the paired bases A and T, and G and C. The larger gap gives the position's mark.
        double at = fabs(f.letterPercent[0][b] - f.letterPercent[3][b]);
        double gc = fabs(f.letterPercent[1][b] - f.letterPercent[2][b]);
        f.perBaseContent = worse(f.perBaseContent, markAbove(std::max(at, gc), 10, 20));
        f.nContent = worse(f.nContent, markAbove(f.letterPercent[4][b], 5, 20));
    }
    if (gcReads > 0) f.gcContent = markAbove(f.gcDeviation, 15, 30);
    if (f.hasRecords)
        f.lengthDistribution = qc->lengths.count(0) ? markFail : qc->lengths.size() > 1 ? markWarn : markPass;
    if (f.trackedReads > 0) f.duplication = markAbove(100.0 - f.dedupPercent, 20, 50);
    for (const Overrepresented &o : f.overrepresented) f.overrepresentedMark = worse(f.overrepresentedMark, markAbove(o.percent, 0.1, 1));
    for (int a = 0; a < adapterCount; a++)
        for (double v : f.adapterPercent[a]) f.adapterContent = worse(f.adapterContent, markAbove(v, 5, 10));
    return f;
}

// ---------------------------------------------------------------------------
// Text helpers

std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Output past 127 characters is cut off. It is meant for numbers and short fixed markup; names,
// sequences and joined paths are appended to the string outside it.
std::string printed(const char *format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string integer(uint64_t n) { return printed("%llu", (unsigned long long)n); }
// Figures in JSON keep 10 significant digits; NaN (a value that does not
// exist) is null.
std::string real(double v) { return isnan(v) ? "null" : printed("%.10g", v); }

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and fall
    // under the control characters. Such bytes are passed through unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += (char)c;
        else if (c < 0x20)
            out += printed("\\u%04x", c);
        else
            out += (char)c;
    }
    return out + "\"";
}

template <typename T, typename Format>
std::string jsonArray(const std::vector<T> &values, Format format) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); i++) {
        if (i) out += ",";
        out += format(values[i]);
    }
    return out + "]";
}
std::string jsonIntegers(const std::vector<uint64_t> &v) { return jsonArray(v, integer); }
std::string jsonInts(const std::vector<int> &v) {
    return jsonArray(v, [](int x) { return printed("%d", x); });
}
std::string jsonReals(const std::vector<double> &v) { return jsonArray(v, real); }

// The copy is allocated with malloc, includes the terminating zero and belongs to the caller. On
// failure the result is null with errno set to ENOMEM.
char *handOut(const std::string &text) {
    char *out = (char *)malloc(text.size() + 1);
    if (!out) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

const char *const letterNames[] = {"A", "C", "G", "T", "N"};

// Builds the object by hand in a fixed key order. Keys stay present when a figure does not exist:
// it is written as null, and the status of a quality section without FASTQ data as "none".
std::string figuresJson(const Figures &f) {
    std::string j = "{\n";
    j += " \"sample\": " + jsonString(f.name) + ",\n";
    j += " \"format\": " + std::string(!f.hasRecords ? "null" : f.fastq ? "\"FASTQ\"" : "\"FASTA\"") + ",\n";
    j += " \"summary\": {\"records\": " + integer(f.records) + ", \"bases\": " + integer(f.bases);
    if (f.hasRecords) {
        j += ", \"min_len\": " + integer(f.minLength) + ", \"avg_len\": " + real(f.avgLength) +
             ", \"max_len\": " + integer(f.maxLength) + ", \"N50\": " + integer(f.n50) + ", \"Q1\": " + real(f.q1) +
             ", \"Q2\": " + real(f.q2) + ", \"Q3\": " + real(f.q3) + ", \"L50\": " + integer(f.l50);
    } else {
        j += ", \"min_len\": null, \"avg_len\": null, \"max_len\": null, \"N50\": null, \"Q1\": null, \"Q2\": null, "
             "\"Q3\": null, \"L50\": null";
    }
    j += ", \"GC%\": " + real(f.gc) + ", \"mean_qual\": " + real(f.meanQuality) + ", \"N_bases\": " +
         integer(f.nBases) + ", \"Q20%\": " + real(f.q20) + ", \"Q30%\": " + real(f.q30) + "},\n";
    j += " \"status\": {\"per_base_quality\": " + jsonString(f.fastq ? markNames[f.perBaseQuality] : "none") +
         ", \"per_sequence_quality\": " + jsonString(f.fastq ? markNames[f.perSequenceQuality] : "none") +
         ", \"per_base_content\": " + jsonString(markNames[f.perBaseContent]) +
         ", \"per_sequence_gc\": " + jsonString(markNames[f.gcContent]) +
         ", \"per_base_n\": " + jsonString(markNames[f.nContent]) +
         ", \"length_distribution\": " + jsonString(markNames[f.lengthDistribution]) +
         ", \"duplication\": " + jsonString(markNames[f.duplication]) +
         ", \"overrepresented\": " + jsonString(markNames[f.overrepresentedMark]) +
         ", \"adapter_content\": " + jsonString(markNames[f.adapterContent]) + "},\n";
    if (f.fastq) {
        j += " \"per_base_quality\": {\"first\": " + jsonIntegers(f.qualityFirst) + ", \"last\": " +
             jsonIntegers(f.qualityLast) + ", \"mean\": " + jsonReals(f.qMean) + ", \"median\": " +
             jsonInts(f.qMedian) + ", \"lower_quartile\": " + jsonInts(f.qLower) + ", \"upper_quartile\": " +
             jsonInts(f.qUpper) + ", \"p10\": " + jsonInts(f.q10) + ", \"p90\": " + jsonInts(f.q90) + "},\n";
        j += " \"per_sequence_quality\": {\"counts\": " + jsonIntegers(f.meanQualityCounts) + "},\n";
    } else {
        j += " \"per_base_quality\": null,\n \"per_sequence_quality\": null,\n";
    }
    j += " \"per_base_content\": {\"first\": " + jsonIntegers(f.binFirst) + ", \"last\": " + jsonIntegers(f.binLast);
    // Stops before N, which has another base (all letters instead of A+C+G+T) and is written under
    // per_base_n.
    for (int l = 0; l < 4; l++) j += std::string(", \"") + letterNames[l] + "\": " + jsonReals(f.letterPercent[l]);
    j += "},\n";
    j += " \"per_sequence_gc\": {\"counts\": " + jsonReals(f.gcCounts) + ", \"normal\": " + jsonReals(f.gcNormal) +
         ", \"mean\": " + real(f.gcMean) + ", \"sd\": " + real(f.gcSd) + ", \"deviation\": " + real(f.gcDeviation) +
         "},\n";
    j += " \"per_base_n\": {\"first\": " + jsonIntegers(f.binFirst) + ", \"last\": " + jsonIntegers(f.binLast) +
         ", \"N\": " + jsonReals(f.letterPercent[4]) + "},\n";
    std::vector<uint64_t> lengthValues, lengthCounts;
    for (const auto &entry : f.lengths) lengthValues.push_back(entry.first), lengthCounts.push_back(entry.second);
    j += " \"length_distribution\": {\"lengths\": " + jsonIntegers(lengthValues) + ", \"counts\": " +
         jsonIntegers(lengthCounts) + "},\n";
    // jsonArray takes a vector, so the fixed labels are copied into one. The two percentage arrays
    // written beside them follow the same level order.
    std::vector<std::string> labels(std::begin(duplicationLabels), std::end(duplicationLabels));
    j += " \"duplication\": {\"levels\": " +
         jsonArray(labels, [](const std::string &s) { return jsonString(s); }) + ", \"percent_of_distinct\": " +
         jsonReals(std::vector<double>(f.dupDistinct, f.dupDistinct + duplicationLevels)) +
         ", \"percent_of_total\": " + jsonReals(std::vector<double>(f.dupTotal, f.dupTotal + duplicationLevels)) +
         ", \"deduplicated_percent\": " + real(f.dedupPercent) + ", \"tracked_distinct\": " +
         integer(f.trackedDistinct) + ", \"tracked_reads\": " + integer(f.trackedReads) +
         ", \"tracked_limit\": " + integer(qcTrackedLimit) + ", \"start_length\": " + integer(trackedLength) + "},\n";
    j += " \"overrepresented\": " + jsonArray(f.overrepresented, [](const Overrepresented &o) {
             return "{\"sequence\": " + jsonString(o.sequence) + ", \"count\": " + integer(o.count) +
                    ", \"percent\": " + real(o.percent) + ", \"source\": " + jsonString(o.source) + "}";
         }) + ",\n";
    j += " \"adapter_content\": {\"first\": " + jsonIntegers(f.binFirst) + ", \"last\": " + jsonIntegers(f.binLast) +
         ", \"adapters\": {";
    for (int a = 0; a < adapterCount; a++)
        j += std::string(a ? ", " : "") + jsonString(adapters[a].name) + ": " + jsonReals(f.adapterPercent[a]);
    j += "}}\n}\n";
    return j;
}

// ---------------------------------------------------------------------------
// FastQC's per-module layout: ">>Module\tmark", a "#" header line of
// TAB-separated column names, the rows, ">>END_MODULE".

std::string baseLabel(uint64_t first, uint64_t last);

// The label of bin b of bins that start at first[b] and end at last[b].
std::string binLabel(const std::vector<uint64_t> &first, const std::vector<uint64_t> &last, size_t b) {
    return baseLabel(first[b], last[b]);
}

// A range of one position is written as a single number: 7 to 7 gives "7", 101 to 110 gives
// "101-110".
std::string baseLabel(uint64_t first, uint64_t last) {
    return first == last ? integer(first) : integer(first) + "-" + integer(last);
}

std::string fastqcData(const Figures &f) {
    std::string t = "##FastQC\t" KESTRO_VERSION "\n";
    // Opens a module and writes its header line. Each call has to be followed by the rows and then
    // `end`, since nothing else closes the module.
    auto module = [&](const char *title, Mark mark, const char *header) {
        t += std::string(">>") + title + "\t" + markNames[mark] + "\n#" + header + "\n";
    };
    auto end = [&] { t += ">>END_MODULE\n"; };
    module("Basic Statistics", markPass, "Measure\tValue");
    t += "Filename\t" + f.name + "\n";
    t += std::string("File type\t") + (f.fastq ? "Conventional base calls" : "Sequences without qualities") + "\n";
    t += "Encoding\tSanger / Illumina 1.9\n";
    t += "Total Sequences\t" + integer(f.records) + "\n";
    t += "Sequences flagged as poor quality\t0\n";
    t += "Sequence length\t" + (f.hasRecords ? baseLabel(f.minLength, f.maxLength) : std::string("0")) + "\n";
    t += "%GC\t" + (isnan(f.gc) ? std::string("0") : printed("%.0f", f.gc)) + "\n";
    end();
    if (f.fastq) {
        module("Per base sequence quality", f.perBaseQuality,
               "Base\tMean\tMedian\tLower Quartile\tUpper Quartile\t10th Percentile\t90th Percentile");
        for (size_t b = 0; b < f.qMean.size(); b++)
            t += baseLabel(f.qualityFirst[b], f.qualityLast[b]) + "\t" + printed("%.4f", f.qMean[b]) + "\t" +
                 printed("%d\t%d\t%d\t%d\t%d", f.qMedian[b], f.qLower[b], f.qUpper[b], f.q10[b], f.q90[b]) + "\n";
        end();
        module("Per sequence quality scores", f.perSequenceQuality, "Quality\tCount");
        for (size_t v = 0; v < f.meanQualityCounts.size(); v++)
            if (f.meanQualityCounts[v]) t += printed("%zu\t", v) + integer(f.meanQualityCounts[v]) + "\n";
        end();
    }
    // The columns are in the order G, A, T, C, so the rows below pick letter indices 2, 0, 3 and
    // 1.
    module("Per base sequence content", f.perBaseContent, "Base\tG\tA\tT\tC");
    for (size_t b = 0; b < f.binFirst.size(); b++)
        t += baseLabel(f.binFirst[b], f.binLast[b]) + printed("\t%.4f\t%.4f\t%.4f\t%.4f\n", f.letterPercent[2][b],
                                                              f.letterPercent[0][b], f.letterPercent[3][b],
                                                              f.letterPercent[1][b]);
    end();
    module("Per sequence GC content", f.gcContent, "GC Content\tCount");
    for (int g = 0; g <= 100; g++) t += printed("%d\t%.4f\n", g, f.gcCounts[g]);
    end();
    module("Per base N content", f.nContent, "Base\tN-Count");
    for (size_t b = 0; b < f.binFirst.size(); b++)
        t += baseLabel(f.binFirst[b], f.binLast[b]) + printed("\t%.4f\n", f.letterPercent[4][b]);
    end();
    module("Sequence Length Distribution", f.lengthDistribution, "Length\tCount");
    for (const auto &entry : f.lengths) t += integer(entry.first) + "\t" + integer(entry.second) + "\n";
    end();
    module("Sequence Duplication Levels", f.duplication, "Total Deduplicated Percentage\t");
    // The header passed above ends in a tab and `module` has added a line break. Removing that
    // break puts the percentage on the same line as its title.
    t.pop_back();  // the header line carries the value
    t += isnan(f.dedupPercent) ? "100" : printed("%.4f", f.dedupPercent);
    t += "\n#Duplication Level\tPercentage of deduplicated\tPercentage of total\n";
    for (int l = 0; l < duplicationLevels; l++)
        t += std::string(duplicationLabels[l]) + printed("\t%.4f\t%.4f\n", f.dupDistinct[l], f.dupTotal[l]);
    end();
    module("Overrepresented sequences", f.overrepresentedMark, "Sequence\tCount\tPercentage\tPossible Source");
    for (const Overrepresented &o : f.overrepresented)
        t += o.sequence + "\t" + integer(o.count) + printed("\t%.4f\t", o.percent) +
             (o.source.empty() ? "No Hit" : o.source) + "\n";
    end();
    std::string header = "Position";
    for (const Adapter &a : adapters) header += std::string("\t") + a.name;
    module("Adapter Content", f.adapterContent, header.c_str());
    for (size_t b = 0; b < f.binFirst.size(); b++) {
        t += baseLabel(f.binFirst[b], f.binLast[b]);
        for (int a = 0; a < adapterCount; a++) t += printed("\t%.4f", f.adapterPercent[a][b]);
        t += "\n";
    }
    end();
    return t;
}

// ---------------------------------------------------------------------------
// The HTML page: one section per figure, each an inline SVG (drawn here,
// scaled by its viewBox) with its numbers in a table beside it. Colours
// come from the page's CSS, light or dark by the reader's preference.

std::string html(std::string_view s) {
    // Covers element text and attributes in double quotes, the one kind of quoting this page's
    // markup uses around inserted text.
    std::string out;
    for (char c : s) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// Round tick steps (1, 2 or 5 times a power of ten) for [low, high].
std::vector<double> ticks(double low, double high, int wanted) {
    std::vector<double> out;
    // Written as a negated comparison so that a NaN bound also ends here; otherwise the step would
    // be zero or NaN.
    if (!(high > low)) return {low};
    double raw = (high - low) / wanted, power = pow(10, floor(log10(raw)));
    // For 0 to 100 with 8 wanted, raw is 12.5 and power 10; the ratio 1.25 is under 1.5, so the
    // step is 10 and eleven ticks result. `wanted` is thus a guide, not a limit.
    double step = raw / power < 1.5 ? power : raw / power < 3.5 ? 2 * power : raw / power < 7.5 ? 5 * power : 10 * power;
    // The small tolerance keeps the top tick when repeated addition has gone slightly past it, and
    // turns a near-zero remainder into a plain 0.
    for (double v = ceil(low / step) * step; v <= high + step * 1e-9; v += step) out.push_back(fabs(v) < step * 1e-9 ? 0 : v);
    return out;
}

std::string number(double v) {
    if (fabs(v) >= 1e6) return printed("%.3gM", v / 1e6);
    if (fabs(v) >= 1e4) return printed("%.3gk", v / 1e3);
    return printed("%g", v);
}

// A plot area in a 720 x 300 viewBox: x and y scaled from data ranges.
struct Plot {
    double x0 = 0, x1 = 1, y0 = 0, y1 = 1;
    static constexpr double left = 62, right = 700, top = 16, bottom = 256;
    std::string svg;
    std::string label;

    double x(double v) const { return left + (v - x0) / (x1 - x0) * (right - left); }
    // SVG counts y downwards, so the scale is turned over: the lowest value lands on `bottom` and
    // the highest on `top`.
    double y(double v) const { return bottom - (v - y0) / (y1 - y0) * (bottom - top); }

    // An empty or reversed range is widened to a length of 1, so that x() and y() cannot divide by
    // zero, for example when no reads were counted.
    Plot(const std::string &aria, double xLow, double xHigh, double yLow, double yHigh)
        : x0(xLow), x1(xHigh > xLow ? xHigh : xLow + 1), y0(yLow), y1(yHigh > yLow ? yHigh : yLow + 1), label(aria) {}

    void axes(const std::string &xTitle, const std::string &yTitle,
              const std::vector<std::pair<double, std::string>> &xTicks) {
        for (double t : ticks(y0, y1, 5))
            svg += printed("<line class=\"grid\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>", left, right, y(t),
                           y(t)) +
                   printed("<text class=\"tick\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">", left - 6, y(t) + 4) +
                   number(t) + "</text>";
        for (const auto &t : xTicks)
            svg += printed("<text class=\"tick\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">", x(t.first), bottom + 16) +
                   html(t.second) + "</text>";
        svg += printed("<path class=\"axis\" d=\"M%.1f %.1fV%.1fH%.1f\"/>", left, top, bottom, right);
        svg += printed("<text class=\"title\" x=\"%.1f\" y=\"292\" text-anchor=\"middle\">", (left + right) / 2) +
               html(xTitle) + "</text>";
        svg += printed("<text class=\"title\" transform=\"translate(14 %.1f) rotate(-90)\" text-anchor=\"middle\">",
                       (top + bottom) / 2) +
               html(yTitle) + "</text>";
    }

    // The points become one path, a move to the first and lines to the others. `series` selects
    // the colour class s0 to s4 in pageStyle, so a higher number would need a new class there.
    void line(const std::vector<double> &xs, const std::vector<double> &ys, int series) {
        if (xs.empty()) return;
        std::string d;
        for (size_t i = 0; i < xs.size(); i++) d += printed("%s%.1f %.1f", i ? "L" : "M", x(xs[i]), y(ys[i]));
        svg += printed("<path class=\"series s%d\" d=\"", series) + d + "\"/>";
    }

    void rect(double xa, double xb, double ya, double yb, const char *cls) {
        // The corners may be given in any order: the smaller coordinate is the origin and the
        // sizes are absolute. The two locals hide the plot's own `left` and `top` within this
        // function.
        double left = std::min(x(xa), x(xb)), top = std::min(y(ya), y(yb));
        svg += printed("<rect class=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>", cls, left, top,
                       fabs(x(xb) - x(xa)), fabs(y(yb) - y(ya)));
    }

    void legend(const std::vector<std::string> &names) {
        // The key of name i has the colour of series i, so names must be listed in the order of
        // the series numbers used in `line`.
        double at = left + 8, row = top + 2;
        for (size_t i = 0; i < names.size(); i++) {
            // A label's width is estimated at 6.5 units per character, since nothing here can
            // measure text. The wrap below is skipped for the first label of a line, so a very
            // long one does not leave an empty line.
            double width = 24 + 6.5 * (double)names[i].size();
            if (at + width > right && at > left + 8) at = left + 8, row += 16;  // wraps to a new line
            svg += printed("<rect class=\"key s%zu\" x=\"%.1f\" y=\"%.1f\" width=\"10\" height=\"10\"/>", i, at, row) +
                   printed("<text class=\"tick\" x=\"%.1f\" y=\"%.1f\">", at + 14, row + 9) + html(names[i]) +
                   "</text>";
            at += width;
        }
    }

    std::string done() const {
        return "<svg class=\"plot\" viewBox=\"0 0 720 300\" role=\"img\" aria-label=\"" + html(label) + "\">" + svg +
               "</svg>";
    }
};

// Ticks for bins on an x axis of bin indices: about ten labelled by the
// bin's first position.
// Ticks on an x axis of bin indices: round positions (1 for 0), each at the
// bin that holds it.
std::vector<std::pair<double, std::string>> binTicks(const std::vector<uint64_t> &first) {
    std::vector<std::pair<double, std::string>> out;
    if (first.empty()) return out;
    // Bins past 100 are wider: ticks over the bin indices' span of positions,
    // below 100 by position and above it by the decades' bins.
    uint64_t highest = first.back();
    for (double v : ticks(0, (double)highest, 8)) {
        // A tick at 0 is shown as position 1, as positions are 1-based; binOf takes the 0-based
        // form.
        uint64_t position = v < 1 ? 1 : (uint64_t)v;
        size_t bin = binOf(position - 1);
        // Labels closer than a twelfth of the axis would overlap.
        bool crowded = !out.empty() && (double)bin - out.back().first < (double)first.size() / 12;
        if (bin < first.size() && !crowded) out.push_back({(double)bin, integer(position)});
    }
    return out;
}

std::vector<std::pair<double, std::string>> valueTicks(double low, double high) {
    std::vector<std::pair<double, std::string>> out;
    for (double t : ticks(low, high, 8)) out.push_back({t, number(t)});
    return out;
}

// Cells are escaped here, so callers pass plain text. The table is folded away until the reader
// opens it.
std::string table(const std::vector<std::string> &header, const std::vector<std::vector<std::string>> &rows) {
    std::string t = "<details><summary>numbers</summary><table><tr>";
    for (const std::string &h : header) t += "<th>" + html(h) + "</th>";
    t += "</tr>";
    for (const auto &row : rows) {
        t += "<tr>";
        for (const std::string &cell : row) t += "<td>" + html(cell) + "</td>";
        t += "</tr>";
    }
    return t + "</table></details>";
}

// Only the title is escaped. `body` is ready markup, and `id` and `mark` go in as they are, so
// they must be plain words.
std::string section(const std::string &id, const std::string &title, const char *mark, const std::string &body) {
    return "<section id=\"" + id + "\"><h2><span class=\"mark " + mark + "\">" + mark + "</span> " + html(title) +
           "</h2><div class=\"figure\">" + body + "</div></section>\n";
}

std::string fixed(double v, int digits = 2) { return isnan(v) ? "-" : printed("%.*f", digits, v); }

// The quality sections: per position and per read.
__attribute__((noinline)) std::string sectionQuality(const Figures &f, const std::string &prefix) {
    std::string out;
    size_t qb = f.qMean.size();
    // The scale reaches at least 41 and grows when a 90th percentile lies higher, so whiskers are
    // not cut off.
    int top = 2;
    for (int v : f.q90) top = std::max(top, v);
    Plot p("per-position quality", -0.5, (double)qb - 0.5, 0, std::max(41, top + 1));
    // Bands: good (>= 28), fair (20-28), poor (< 20).
    p.rect(-0.5, (double)qb - 0.5, 28, p.y1, "band good");
    p.rect(-0.5, (double)qb - 0.5, 20, 28, "band fair");
    p.rect(-0.5, (double)qb - 0.5, 0, 20, "band poor");
    p.axes("position in read (bp)", "Phred quality", binTicks(f.qualityFirst));
    // Half the width of a box in bins, which leaves a gap of 0.3 between neighbours.
    double half = 0.35;
    std::vector<double> xs, means;
    for (size_t b = 0; b < qb; b++) {
        double c = (double)b;
        p.svg += printed("<path class=\"whisker\" d=\"M%.1f %.1fV%.1f\"/>", p.x(c), p.y(f.q10[b]), p.y(f.q90[b]));
        p.rect(c - half, c + half, f.qLower[b], f.qUpper[b], "box");
        p.svg += printed("<path class=\"median\" d=\"M%.1f %.1fH%.1f\"/>", p.x(c - half), p.y(f.qMedian[b]),
                         p.x(c + half));
        xs.push_back(c);
        means.push_back(f.qMean[b]);
    }
    // The mean line is added after the boxes and whiskers so that it is drawn over them.
    p.line(xs, means, 0);
    std::vector<std::vector<std::string>> numbers;
    for (size_t b = 0; b < qb; b++)
        numbers.push_back({binLabel(f.qualityFirst, f.qualityLast, b), fixed(f.qMean[b]),
                           printed("%d", f.qMedian[b]), printed("%d", f.qLower[b]), printed("%d", f.qUpper[b]),
                           printed("%d", f.q10[b]), printed("%d", f.q90[b])});
    out += section(prefix + "per-base-quality", "Per-position quality", markNames[f.perBaseQuality],
                   p.done() + table({"position", "mean", "median", "Q1", "Q3", "10%", "90%"}, numbers));

    // The 5% added to the highest count keeps the peak off the upper edge. If there are no reads
    // the range is empty, and Plot widens it.
    uint64_t most = 0;
    for (uint64_t c : f.meanQualityCounts) most = std::max(most, c);
    double highest = std::max<double>(41, (double)f.meanQualityCounts.size());
    Plot q("per-read mean quality", 0, highest, 0, (double)most * 1.05);
    q.axes("mean Phred quality of the read", "reads", valueTicks(0, highest));
    std::vector<double> qx, qy;
    numbers.clear();
    for (size_t v = 0; v < f.meanQualityCounts.size(); v++) {
        qx.push_back((double)v);
        qy.push_back((double)f.meanQualityCounts[v]);
        if (f.meanQualityCounts[v]) numbers.push_back({printed("%zu", v), integer(f.meanQualityCounts[v])});
    }
    q.line(qx, qy, 0);
    out += section(prefix + "per-sequence-quality", "Per-read mean quality", markNames[f.perSequenceQuality],
                   q.done() + table({"mean quality", "reads"}, numbers));
    return out;
}

// The "per-base-content" section.
__attribute__((noinline)) std::string sectionPerBaseContent(const Figures &f, const std::string &prefix) {
    std::string out;
    size_t bins = f.binFirst.size();
    // Without bins the right edge would fall on the left one, so it is held at 0.5 or more.
    Plot p("per-position base composition", -0.5, std::max<double>(0.5, (double)bins - 0.5), 0, 100);
    p.axes("position in read (bp)", "% of bases", binTicks(f.binFirst));
    std::vector<double> xs;
    for (size_t b = 0; b < bins; b++) xs.push_back((double)b);
    std::vector<std::vector<std::string>> numbers;
    for (int l = 0; l < 5; l++) p.line(xs, f.letterPercent[l], l);
    p.legend({"A", "C", "G", "T", "N"});
    for (size_t b = 0; b < bins; b++)
        numbers.push_back({binLabel(f.binFirst, f.binLast, b), fixed(f.letterPercent[0][b]),
                           fixed(f.letterPercent[1][b]), fixed(f.letterPercent[2][b]),
                           fixed(f.letterPercent[3][b]), fixed(f.letterPercent[4][b])});
    out += section(prefix + "per-base-content", "Per-position base composition", markNames[f.perBaseContent],
                   p.done() + "<p class=\"note\">A, C, G and T as a share of A+C+G+T at the position; N of all "
                              "letters.</p>" +
                       table({"position", "A%", "C%", "G%", "T%", "N%"}, numbers));
    return out;
}

// The "per-sequence-gc" section.
__attribute__((noinline)) std::string sectionPerSequenceGc(const Figures &f, const std::string &prefix) {
    std::string out;
    // Both the counts and the fitted curve set the scale, as the curve can rise above the counts.
    // The starting value of 1 gives an empty report a usable axis.
    double most = 1;
    for (int g = 0; g <= 100; g++) most = std::max({most, f.gcCounts[g], f.gcNormal[g]});
    Plot p("per-read GC content", 0, 100, 0, most * 1.05);
    p.axes("GC% of the read", "reads", valueTicks(0, 100));
    std::vector<double> xs, counts;
    std::vector<std::vector<std::string>> numbers;
    for (int g = 0; g <= 100; g++) {
        xs.push_back(g);
        counts.push_back(f.gcCounts[g]);
        if (f.gcCounts[g] > 0) numbers.push_back({printed("%d", g), fixed(f.gcCounts[g], 1), fixed(f.gcNormal[g], 1)});
    }
    p.line(xs, counts, 0);
    p.line(xs, f.gcNormal, 1);
    p.legend({"reads", "normal fit"});
    out += section(prefix + "per-sequence-gc", "Per-read GC content", markNames[f.gcContent],
                   p.done() + "<p class=\"note\">normal fit: mean " + fixed(f.gcMean) + ", sd " + fixed(f.gcSd) +
                       "; reads off the fit: " + fixed(f.gcDeviation, 1) + "%</p>" +
                       table({"GC%", "reads", "normal"}, numbers));
    return out;
}

// The "per-base-n" section.
__attribute__((noinline)) std::string sectionPerBaseN(const Figures &f, const std::string &prefix) {
    std::string out;
    size_t bins = f.binFirst.size();
    // The axis shows at least 0 to 5%, so small N shares look small; 5 is also the warning limit.
    double most = 5;
    for (double v : f.letterPercent[4]) most = std::max(most, v);
    Plot p("per-position N content", -0.5, std::max<double>(0.5, (double)bins - 0.5), 0, most * 1.05);
    p.axes("position in read (bp)", "% N", binTicks(f.binFirst));
    std::vector<double> xs;
    std::vector<std::vector<std::string>> numbers;
    for (size_t b = 0; b < bins; b++) {
        xs.push_back((double)b);
        numbers.push_back({binLabel(f.binFirst, f.binLast, b), fixed(f.letterPercent[4][b], 3)});
    }
    p.line(xs, f.letterPercent[4], 4);
    out += section(prefix + "per-base-n", "Per-position N content", markNames[f.nContent],
                   p.done() + table({"position", "N%"}, numbers));
    return out;
}

// The "length-distribution" section.
__attribute__((noinline)) std::string sectionLengthDistribution(const Figures &f, const std::string &prefix) {
    std::string out;
    // Lengths in at most 60 equal bins between the shortest and longest.
    uint64_t low = f.hasRecords ? f.minLength : 0, high = f.hasRecords ? f.maxLength : 1;
    // The number of possible lengths divided by 60, rounded up. Lengths 100 to 159 give width 1
    // and 60 columns; lengths 100 to 160 give (60 + 60) / 60 = 2 and 31 columns.
    uint64_t width = std::max<uint64_t>(1, (high - low + 60) / 60);
    size_t columns = (size_t)((high - low) / width + 1);
    std::vector<uint64_t> binned(columns, 0);
    for (const auto &entry : f.lengths) binned[(entry.first - low) / width] += entry.second;
    uint64_t most = 1;
    for (uint64_t c : binned) most = std::max(most, c);
    Plot p("length distribution", (double)low - 0.5 * (double)width, (double)(low + columns * width) - 0.5 * (double)width,
           0, (double)most * 1.05);
    p.axes(width == 1 ? "read length (bp)" : "read length (bp), bins of " + integer(width), "reads",
           valueTicks((double)low, (double)(low + (columns - 1) * width)));
    for (size_t c = 0; c < columns; c++)
        if (binned[c]) {
            // A bar is centred on the first length of its bin, and the plot begins half a bin
            // before the shortest length so that the first bar fits.
            double center = (double)(low + c * width);
            p.rect(center - 0.4 * (double)width, center + 0.4 * (double)width, 0, (double)binned[c], "bar s0");
        }
    std::vector<std::vector<std::string>> numbers;
    for (const auto &entry : f.lengths) {
        // Stops after 500 rows to bound the size of the page, and says how many lengths were left
        // out. The plot above still includes them all.
        if (numbers.size() == 500) {
            numbers.push_back({"...", "(" + integer(f.lengths.size() - 500) + " more lengths in the JSON)"});
            break;
        }
        numbers.push_back({integer(entry.first), integer(entry.second)});
    }
    out += section(prefix + "length-distribution", "Length distribution", markNames[f.lengthDistribution],
                   p.done() + table({"length", "reads"}, numbers));
    return out;
}

// The "duplication" section.
__attribute__((noinline)) std::string sectionDuplication(const Figures &f, const std::string &prefix) {
    std::string out;
    Plot p("duplication levels", -0.5, duplicationLevels - 0.5, 0, 100);
    std::vector<std::pair<double, std::string>> levelTicks;
    std::vector<double> xs, distinct, total;
    std::vector<std::vector<std::string>> numbers;
    for (int l = 0; l < duplicationLevels; l++) {
        levelTicks.push_back({(double)l, duplicationLabels[l]});
        xs.push_back(l);
        distinct.push_back(f.dupDistinct[l]);
        total.push_back(f.dupTotal[l]);
        numbers.push_back({duplicationLabels[l], fixed(f.dupDistinct[l]), fixed(f.dupTotal[l])});
    }
    p.axes("copies of a sequence", "%", levelTicks);
    // Series 0 is the share of reads and series 1 the share of distinct sequences, the order in
    // which the legend names them.
    p.line(xs, total, 0);
    p.line(xs, distinct, 1);
    p.legend({"% of reads", "% of distinct sequences"});
    out += section(prefix + "duplication", "Duplication levels", markNames[f.duplication],
                   p.done() + "<p class=\"note\">Over the reads whose first " + integer(trackedLength) +
                       " bases are among the first " + integer(qcTrackedLimit) + " distinct ones (" +
                       integer(f.trackedReads) + " of " + integer(f.records) + " reads); " +
                       fixed(f.dedupPercent) + "% would remain after removing duplicates.</p>" +
                       table({"copies", "% of distinct", "% of reads"}, numbers));
    return out;
}

// The "overrepresented" section.
__attribute__((noinline)) std::string sectionOverrepresented(const Figures &f, const std::string &prefix) {
    std::string out;
    // The plot has ten slots on a scale of 0 to 10, so at most ten bars are drawn. The list is
    // sorted by count, so these are the most frequent; the table holds up to 50.
    size_t shown = std::min<size_t>(10, f.overrepresented.size());
    double most = 1;
    for (const Overrepresented &o : f.overrepresented) most = std::max(most, o.percent);
    Plot p("overrepresented sequences", 0, most * 1.05, 0, 10);
    p.axes("% of reads", "", valueTicks(0, most * 1.05));
    if (shown == 0)
        p.svg += "<text class=\"title\" x=\"380\" y=\"140\" text-anchor=\"middle\">no sequence start is held by "
                 "more than 0.1% of the reads</text>";
    for (size_t i = 0; i < shown; i++) {
        const Overrepresented &o = f.overrepresented[i];
        // The first sequence takes the top slot, 9.15 to 9.85, and each further one lies one unit
        // lower. The label is centred on the slot at 9.5.
        p.rect(0, o.percent, 9.85 - (double)i, 9.15 - (double)i, "bar faint s0");
        p.svg += printed("<text class=\"tick\" x=\"%.1f\" y=\"%.1f\">", p.x(0) + 4, p.y(9.5 - (double)i) + 4) +
                 html(o.sequence.substr(0, 40)) + (o.source.empty() ? "" : " (" + html(o.source) + ")") + "</text>";
    }
    std::vector<std::vector<std::string>> numbers;
    for (const Overrepresented &o : f.overrepresented)
        numbers.push_back({o.sequence, integer(o.count), fixed(o.percent, 3), o.source.empty() ? "-" : o.source});
    out += section(prefix + "overrepresented", "Overrepresented sequences", markNames[f.overrepresentedMark],
                   p.done() + table({"sequence start", "reads", "%", "possible source"}, numbers));
    return out;
}

// The "adapter-content" section.
__attribute__((noinline)) std::string sectionAdapterContent(const Figures &f, const std::string &prefix) {
    std::string out;
    size_t bins = f.binFirst.size();
    double most = 5;
    for (int a = 0; a < adapterCount; a++)
        for (double v : f.adapterPercent[a]) most = std::max(most, v);
    // Ten percent of headroom, but the scale stops at 100, which these cumulative shares cannot
    // exceed.
    Plot p("adapter content", -0.5, std::max<double>(0.5, (double)bins - 0.5), 0, std::min(100.0, most * 1.1));
    p.axes("position in read (bp)", "% of reads with the adapter by here", binTicks(f.binFirst));
    std::vector<double> xs;
    for (size_t b = 0; b < bins; b++) xs.push_back((double)b);
    std::vector<std::string> names;
    std::vector<std::string> header = {"position"};
    for (int a = 0; a < adapterCount; a++) {
        p.line(xs, f.adapterPercent[a], a);
        names.push_back(adapters[a].name);
        header.push_back(std::string(adapters[a].name) + " %");
    }
    p.legend(names);
    std::vector<std::vector<std::string>> numbers;
    for (size_t b = 0; b < bins; b++) {
        numbers.push_back({binLabel(f.binFirst, f.binLast, b)});
        for (int a = 0; a < adapterCount; a++) numbers.back().push_back(fixed(f.adapterPercent[a][b], 3));
    }
    out += section(prefix + "adapter-content", "Adapter content", markNames[f.adapterContent],
                   p.done() + table(header, numbers));
    return out;
}

std::string reportBody(const Figures &f, const std::string &prefix) {
    std::string out;
    // Summary: the columns of kestro stats -a.
    std::vector<std::vector<std::string>> rows = {
        {"format", !f.hasRecords ? "-" : f.fastq ? "FASTQ" : "FASTA"},
        {"records", integer(f.records)},
        {"bases", integer(f.bases)},
        {"min_len", f.hasRecords ? integer(f.minLength) : "-"},
        {"avg_len", f.hasRecords ? fixed(f.avgLength, 1) : "-"},
        {"max_len", f.hasRecords ? integer(f.maxLength) : "-"},
        {"N50", f.hasRecords ? integer(f.n50) : "-"},
        {"GC%", fixed(f.gc)},
        {"mean_qual", fixed(f.meanQuality)},
        {"Q1", f.hasRecords ? fixed(f.q1, 1) : "-"},
        {"Q2", f.hasRecords ? fixed(f.q2, 1) : "-"},
        {"Q3", f.hasRecords ? fixed(f.q3, 1) : "-"},
        {"L50", f.hasRecords ? integer(f.l50) : "-"},
        {"N_bases", integer(f.nBases)},
        {"Q20%", fixed(f.q20)},
        {"Q30%", fixed(f.q30)},
    };
    // Rows of names over rows of values, as kestro stats -a prints them,
    // eight columns at a time.
    std::string summary = "<div class=\"wide\"><table class=\"summary\">";
    // The 16 entries make two blocks of a name row and a value row. The names are constants and go
    // in unescaped.
    for (size_t at = 0; at < rows.size(); at += 8) {
        size_t end = std::min(rows.size(), at + 8);
        summary += "<tr>";
        for (size_t i = at; i < end; i++) summary += "<th>" + rows[i][0] + "</th>";
        summary += "</tr><tr>";
        for (size_t i = at; i < end; i++) summary += "<td>" + html(rows[i][1]) + "</td>";
        summary += "</tr>";
    }
    summary += "</table></div>";
    out += section(prefix + "summary", "Summary", "pass", summary);

    // Without FASTQ data the quality vectors are empty, so the section is left out rather than
    // drawn blank.
    if (f.fastq) {
        out += sectionQuality(f, prefix);
    }
    out += sectionPerBaseContent(f, prefix);
    out += sectionPerSequenceGc(f, prefix);
    out += sectionPerBaseN(f, prefix);
    out += sectionLengthDistribution(f, prefix);
    out += sectionDuplication(f, prefix);
    out += sectionOverrepresented(f, prefix);
    out += sectionAdapterContent(f, prefix);
    return out;
}

// Series colours are variables, so the dark scheme only has to redefine them. The class names are
// the ones written by Plot, `table` and `section`, and both sides have to change together.
const char pageStyle[] =
    ":root{--fg:#1d2330;--bg:#ffffff;--muted:#5b6475;--grid:#e3e6ec;--box:#fff3c4;--boxline:#9a7b00;"
    "--good:#e6f4e6;--fair:#fbf1dc;--poor:#f8e3e3;--c0:#2a6fdb;--c1:#d9480f;--c2:#2b8a3e;--c3:#ae3ec9;--c4:#495057;"
    "--pass:#2b8a3e;--warn:#c77c00;--fail:#c92a2a}"
    "@media (prefers-color-scheme:dark){:root{--fg:#e4e7ee;--bg:#15181e;--muted:#a0a8b8;--grid:#2c313b;"
    "--box:#5c4d12;--boxline:#f2d26b;--good:#16301b;--fair:#3a3119;--poor:#3d1f22;--c0:#6ea8ff;--c1:#ff8a4c;"
    "--c2:#69db7c;--c3:#e599f7;--c4:#ced4da;--pass:#69db7c;--warn:#ffc34d;--fail:#ff6b6b}}"
    "body{margin:0 auto;max-width:980px;padding:1em 1.5em;background:var(--bg);color:var(--fg);"
    "font:15px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif}"
    "h1{font-size:1.5em;margin:.3em 0}h2{font-size:1.15em;margin:1.4em 0 .4em}"
    "nav a{color:var(--c0);margin-right:1em;text-decoration:none}"
    ".mark{display:inline-block;min-width:3.2em;text-align:center;border-radius:4px;color:var(--bg);"
    "font-size:.75em;padding:0 .3em;text-transform:uppercase;vertical-align:middle}"
    ".mark.pass{background:var(--pass)}.mark.warn{background:var(--warn)}.mark.fail{background:var(--fail)}"
    ".figure{display:block}svg.plot{width:100%;height:auto;display:block}"
    "svg .grid{stroke:var(--grid);stroke-width:1}svg .axis{stroke:var(--fg);fill:none;stroke-width:1}"
    "svg text{fill:var(--fg);font:12px system-ui,sans-serif}svg .title{font-size:13px}svg .tick{fill:var(--muted)}"
    "svg .series{fill:none;stroke-width:2}svg .box{fill:var(--box);stroke:var(--boxline);stroke-width:1}"
    "svg .whisker{stroke:var(--muted);stroke-width:1}svg .median{stroke:var(--c1);stroke-width:2}"
    "svg .band.good{fill:var(--good)}svg .band.fair{fill:var(--fair)}svg .band.poor{fill:var(--poor)}"
    ".s0{stroke:var(--c0)}.s1{stroke:var(--c1)}.s2{stroke:var(--c2)}.s3{stroke:var(--c3)}.s4{stroke:var(--c4)}"
    "rect.key.s0,rect.bar.s0{fill:var(--c0)}rect.key.s1{fill:var(--c1)}rect.key.s2{fill:var(--c2)}"
    "rect.key.s3{fill:var(--c3)}rect.key.s4{fill:var(--c4)}rect.bar{opacity:.85}rect.bar.faint{opacity:.35}"
    "table{border-collapse:collapse;font-size:.85em;margin:.4em 0}th,td{padding:.1em .7em;text-align:right;"
    "border-bottom:1px solid var(--grid)}th{font-weight:600}.wide{overflow-x:auto}"
    "summary{cursor:pointer;color:var(--muted)}.note{color:var(--muted);font-size:.85em;margin:.2em 0}"
    "footer{color:var(--muted);font-size:.8em;margin:2em 0 1em}";

std::string page(const std::vector<Figures> &parts, const std::string &title) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        "<meta name=\"color-scheme\" content=\"light dark\"><title>" +
        html(title) + " - kestro qc</title><style>" + pageStyle + "</style></head><body>\n<h1>" + html(title) +
        "</h1>\n";
    for (size_t i = 0; i < parts.size(); i++) {
        // With several samples in one page the sections repeat, so ids get a prefix such as "m2-"
        // to stay unique. A single sample keeps the plain ids.
        std::string prefix = parts.size() > 1 ? printed("m%zu-", i + 1) : "";
        if (parts.size() > 1) out += "<h1 id=\"" + prefix + "top\">" + html(parts[i].name) + "</h1>\n";
        out += reportBody(parts[i], prefix);
    }
    // These limits are written out as text and not derived from computeFigures, so a change of a
    // limit there has to be made here as well.
    out += "<footer>kestro " KESTRO_VERSION " qc. Marks: per-position quality fails when a position's lower "
           "quartile is under 5 or its median under 20 (warns under 10 or 25); per-read quality when the most "
           "common mean is under 20 (27); base composition when A and T or G and C differ by more than 20 points "
           "at a position (10); GC when more than 30% of reads lie off the normal fit (15%); N content above 20% "
           "at a position (5%); lengths fail with a read of length 0 and warn when lengths differ; duplication "
           "when more than 50% of reads are duplicates (20%); an overrepresented start above 1% of reads (0.1%); "
           "an adapter in more than 10% of reads by a position (5%).</footer>\n</body></html>\n";
    return out;
}

}  // namespace

// The whole text is built in memory and handed over as one malloc'd copy. A null `name` becomes an
// empty sample name.
char *kestroQcJson(const kestroQc *qc, const char *name) { return handOut(figuresJson(computeFigures(qc, name))); }

char *kestroQcFastqcData(const kestroQc *qc, const char *name) {
    return handOut(fastqcData(computeFigures(qc, name)));
}

// `qcs` and `names` must each have `count` entries, though a name may be null. Without a title the
// first sample's name is used, and with no samples the title is empty.
char *kestroQcHtml(const kestroQc *const *qcs, const char *const *names, size_t count, const char *title) {
    std::vector<Figures> parts;
    for (size_t i = 0; i < count; i++) parts.push_back(computeFigures(qcs[i], names[i]));
    return handOut(page(parts, title ? title : count ? parts[0].name : ""));
}
