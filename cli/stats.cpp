// kestro stats: one row of statistics per input file.

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "cli.h"

namespace cli {

namespace {

const char statsHelp[] =
    "Usage: kestro stats [OPTIONS] FILE...\n"
    "\n"
    "Prints one row per input: file, format, records, bases, min_len, avg_len,\n"
    "max_len, N50, GC% and mean_qual; with -a also Q1, Q2, Q3, L50, N_bases,\n"
    "Q20% and Q30%. FILE is a FASTA or FASTQ file, plain or compressed, a pipe, or\n"
    "'-' for standard input (given at most once).\n"
    "\n"
    "  N50        the largest length L such that records of length >= L hold\n"
    "             at least half of all bases\n"
    "  GC%        100 * (G + C) / (A + C + G + T), letters of either case;\n"
    "             other letters (N, IUPAC codes, gaps) are left out\n"
    "  mean_qual  FASTQ: the mean of (byte - 33) over every quality byte\n"
    "  Q1 Q2 Q3   the quartiles of the lengths: Q2 is the median, Q1 and Q3\n"
    "             the medians of the lower and upper halves (each holding the\n"
    "             middle record when the count is odd)\n"
    "  L50        the number of records, longest first, that hold at least\n"
    "             half of all bases (the records reaching N50)\n"
    "  N_bases    bases that are N or n\n"
    "  Q20% Q30%  FASTQ: the share of quality bytes of Phred+33 value at\n"
    "             least 20 and at least 30\n"
    "\n"
    "A value that does not exist (lengths of an input without records, GC% of\n"
    "an input without A, C, G or T, the quality of FASTA) prints as '-' in the\n"
    "table and as 'NA' with --tsv. An input without records has format '-'\n"
    "('NA'). File names are written with TAB, newline and backslash as \\t, \\n\n"
    "and \\\\.\n"
    "\n"
    "Options:\n"
    "  -a, --all          the extra columns above\n"
    "  -T, --tsv          tab-separated output with a header line, one row per\n"
    "                     input as soon as it is read\n"
    "  -j, --threads N    read on N threads (default 1): N files at once, rows in\n"
    "                     the order of the files; or one plain, BGZF or framed\n"
    "                     zstd file in parts, with the same results\n"
    "{reading}\n"
    "\n"
    "Example:\n"
    "  kestro stats -a -T -j 2 *.fq.gz > stats.tsv\n";

// The count of records per length, for N50, L50 and the quartiles. Lengths
// below 65536 (short reads, the common case) are counted in a fixed array;
// longer ones in a map with one node per distinct length. The map does not
// grow with the number of records: k distinct lengths hold at least
// k * k / 2 bases, so there are at most sqrt(2 * bases) of them (under half
// a million for 100 gigabases, a few thousand in real long-read files).
class LengthCounts {
  public:
    static constexpr uint64_t direct = 65536;

    LengthCounts() : small_(direct, 0) {}

    void add(uint64_t length) {
        if (length < direct)
            small_[length]++;
        else
            large_[length]++;
    }

    // Adds the counts of another part of the same input.
    void merge(const LengthCounts &other) {
        for (uint64_t length = 0; length < direct; length++) small_[length] += other.small_[length];
        for (const auto &entry : other.large_) large_[entry.first] += entry.second;
    }

    // N50 and L50 of `total` bases: going from the longest record down, the
    // length and the count of records at which the bases reach half the
    // total. Needs at least one record.
    void n50(uint64_t total, uint64_t *n50, uint64_t *l50) const {
        uint64_t held = 0, records = 0;
        auto reaches = [&](uint64_t length, uint64_t count) {
            if (count == 0 || 2 * (held + length * count) < total) {
                held += length * count;
                records += count;
                return false;
            }
            // The fewest records of this length that reach half the total.
            uint64_t needed = length == 0 ? 1 : (total - 2 * held + 2 * length - 1) / (2 * length);
            *n50 = length;
            *l50 = records + std::max<uint64_t>(needed, 1);
            return true;
        };
        for (auto it = large_.rbegin(); it != large_.rend(); ++it)
            if (reaches(it->first, it->second)) return;
        for (uint64_t length = direct; length-- > 0;)
            if (reaches(length, small_[length])) return;
    }

    // The lengths of the records of rank `first` and `first + 1` in
    // ascending order (0-based; the second only when `both`), summed.
    uint64_t rankedSum(uint64_t first, bool both) const {
        uint64_t seen = 0, sum = 0;
        int wanted = both ? 2 : 1;
        auto visit = [&](uint64_t length, uint64_t count) {
            for (; wanted > 0 && first < seen + count; wanted--, first++) sum += length;
            seen += count;
            return wanted == 0;
        };
        for (uint64_t length = 0; length < direct; length++)
            if (small_[length] && visit(length, small_[length])) return sum;
        for (const auto &entry : large_)
            if (visit(entry.first, entry.second)) return sum;
        return sum;
    }

    // Twice the median of the records of ranks [first, first + count).
    uint64_t twiceMedian(uint64_t first, uint64_t count) const {
        if (count % 2) return 2 * rankedSum(first + count / 2, false);
        return rankedSum(first + count / 2 - 1, true);
    }

  private:
    std::vector<uint64_t> small_;
    std::map<uint64_t, uint64_t> large_;
};

struct FileStats {
    kestroFileType format = kestroTypeUnknown;
    uint64_t records = 0;
    uint64_t bases = 0;
    uint64_t minLength = UINT64_MAX;
    uint64_t maxLength = 0;
    uint64_t n50 = 0, l50 = 0;
    uint64_t twiceQuartile[3] = {0, 0, 0};  // halves are exact this way
    uint64_t gc = 0;    // G and C, either case
    uint64_t acgt = 0;  // A, C, G and T, either case
    uint64_t n = 0;     // N and n (with -a)
    uint64_t qualityBytes = 0;
    uint64_t qualitySum = 0;  // of the raw bytes; Phred+33 is taken off at the end
    uint64_t q20 = 0, q30 = 0;  // quality bytes of Phred+33 value >= 20, >= 30 (with -a)
};

// Counts G and C, A, C, G and T, and (all) N, of either case in s[0..n).
// Clearing bit 5 folds lower case onto upper case (and no other byte onto
// these letters). Blocks of at most 255 bytes let the per-byte counters be
// single bytes, which the compiler turns into 16 or 32 bytes per vector step.
template <bool all>
void countBases(const uint8_t *s, uint64_t n, FileStats *stats) {
    while (n > 0) {
        uint64_t block = n < 255 ? n : 255;
        uint8_t blockGc = 0, blockAcgt = 0, blockN = 0;
        for (uint64_t i = 0; i < block; i++) {
            uint8_t upper = s[i] & 0xDF;
            uint8_t isGc = (upper == 'C') | (upper == 'G');
            blockGc += isGc;
            blockAcgt += isGc | (upper == 'A') | (upper == 'T');
            if (all) blockN += upper == 'N';
        }
        stats->gc += blockGc;
        stats->acgt += blockAcgt;
        stats->n += blockN;
        s += block;
        n -= block;
    }
}

// The sum of the quality bytes and the counts at Phred+33 20 and 30, in
// blocks whose counters fit 16 and 8 bits (255 * 255 < 65536).
void countQuality(const uint8_t *q, uint64_t n, FileStats *stats) {
    while (n > 0) {
        uint64_t block = n < 255 ? n : 255;
        uint16_t blockSum = 0;
        uint8_t block20 = 0, block30 = 0;
        for (uint64_t i = 0; i < block; i++) {
            blockSum += q[i];
            block20 += q[i] >= 33 + 20;
            block30 += q[i] >= 33 + 30;
        }
        stats->qualitySum += blockSum;
        stats->q20 += block20;
        stats->q30 += block30;
        q += block;
        n -= block;
    }
}

// The statistics of records as they come: per record O(1) work and a pass
// over the sequence and quality bytes; memory does not grow with the input.
// Parts of one input, counted apart, are merged in any order.
template <bool all>
struct StatsCounter {
    FileStats stats;
    LengthCounts lengths;

    void add(const kestroRecordView &record) {
        uint64_t length = record.sequence.length;
        stats.records++;
        stats.bases += length;
        if (length < stats.minLength) stats.minLength = length;
        if (length > stats.maxLength) stats.maxLength = length;
        lengths.add(length);
        countBases<all>((const uint8_t *)record.sequence.data, length, &stats);
        if (record.type == kestroTypeFastq) {
            const uint8_t *quality = (const uint8_t *)record.quality.data;
            stats.qualityBytes += record.quality.length;
            if (all)
                countQuality(quality, record.quality.length, &stats);
            else
                stats.qualitySum += sumBytes(quality, record.quality.length);
        }
    }

    void merge(const StatsCounter &part) {
        const FileStats &p = part.stats;
        stats.records += p.records;
        stats.bases += p.bases;
        stats.minLength = std::min(stats.minLength, p.minLength);
        stats.maxLength = std::max(stats.maxLength, p.maxLength);
        stats.gc += p.gc;
        stats.acgt += p.acgt;
        stats.n += p.n;
        stats.qualityBytes += p.qualityBytes;
        stats.qualitySum += p.qualitySum;
        stats.q20 += p.q20;
        stats.q30 += p.q30;
        lengths.merge(part.lengths);
    }

    // N50, L50 and the quartiles, once every record is counted.
    FileStats finish() {
        if (stats.records > 0) {
            lengths.n50(stats.bases, &stats.n50, &stats.l50);
            // Quartiles: the median, and the medians of the lower and upper
            // halves, which share the middle record when the count is odd.
            uint64_t count = stats.records, half = (count + 1) / 2;
            stats.twiceQuartile[0] = lengths.twiceMedian(0, half);
            stats.twiceQuartile[1] = lengths.twiceMedian(0, count);
            stats.twiceQuartile[2] = lengths.twiceMedian(count - half, half);
        }
        return stats;
    }
};

// One pass over the input. Stops early (the stats then do not matter) once
// `cancel` is set.
template <bool all>
FileStats readStats(const std::string &name, ProgressSlot *slot, const std::atomic<bool> &cancel) {
    std::unique_ptr<Input> input = openInput(name);
    kestroFile *in = input->file;
    StatsCounter<all> counter;
    counter.stats.format = in->type;
    kestroRecordView record;
    while (kestroReadView(in, &record)) {
        counter.add(record);
        progressTick(slot, in, counter.stats.records);
        if (cancel.load(std::memory_order_relaxed)) break;
    }
    progressPublish(slot, in, counter.stats.records);
    return counter.finish();
}

// One plain or BGZF file read in parts on threads (see readParts); the
// same statistics as readStats.
template <bool all>
FileStats readStatsInParts(const std::string &name, const std::vector<kestroSplit> &splits, unsigned threads,
                           ProgressSlot *slot) {
    std::vector<std::unique_ptr<StatsCounter<all>>> parts(splits.size());
    StatsCounter<all> total;
    total.stats.format = splits[0].type;
    readParts(
        name, splits, threads,
        [&](size_t i, kestroFile *in) {
            std::unique_ptr<StatsCounter<all>> counter(new StatsCounter<all>());
            for (kestroRecordView record; kestroReadView(in, &record);) counter->add(record);
            parts[i] = std::move(counter);
        },
        [&](size_t i) {
            if (parts[i]) total.merge(*parts[i]);  // none when the part failed
            parts[i].reset();
            slot->bytes.store(i + 1 < splits.size() ? splits[i + 1].sourceOffset : inputSize(name),
                              std::memory_order_relaxed);
            slot->records.store(total.stats.records, std::memory_order_relaxed);
        });
    return total.finish();
}

std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *pattern, ...) {
    char text[64];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// TAB, newline and backslash in a name would break a row: written as \t,
// \n and \\.
std::string escapeName(const std::string &name) {
    std::string out;
    for (char c : name) {
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

const char *const baseColumns[] = {"file", "format", "records", "bases", "min_len",
                                   "avg_len", "max_len", "N50", "GC%", "mean_qual"};
const char *const allColumns[] = {"Q1", "Q2", "Q3", "L50", "N_bases", "Q20%", "Q30%"};

std::vector<std::string> header(bool all) {
    std::vector<std::string> cells(std::begin(baseColumns), std::end(baseColumns));
    if (all) cells.insert(cells.end(), std::begin(allColumns), std::end(allColumns));
    return cells;
}

std::vector<std::string> statsCells(const std::string &name, const FileStats &s, bool all, const std::string &none) {
    auto count = [](uint64_t n) { return format("%llu", (unsigned long long)n); };
    auto percent = [&](uint64_t part, uint64_t whole) {
        return whole > 0 ? format("%.2f", 100.0 * (double)part / (double)whole) : none;
    };
    bool hasRecords = s.records > 0;
    bool hasQuality = s.format == kestroTypeFastq && s.qualityBytes > 0;
    std::string fmt = !hasRecords ? none : s.format == kestroTypeFasta ? "FASTA" : "FASTQ";
    std::string quality = none;
    if (hasQuality) {
        int64_t phred = (int64_t)s.qualitySum - 33 * (int64_t)s.qualityBytes;
        quality = format("%.2f", (double)phred / (double)s.qualityBytes);
    }
    std::vector<std::string> cells = {
        escapeName(name),
        fmt,
        count(s.records),
        count(s.bases),
        hasRecords ? count(s.minLength) : none,
        hasRecords ? format("%.1f", (double)s.bases / (double)s.records) : none,
        hasRecords ? count(s.maxLength) : none,
        hasRecords ? count(s.n50) : none,
        percent(s.gc, s.acgt),
        quality,
    };
    if (all) {
        for (uint64_t twice : s.twiceQuartile)
            cells.push_back(hasRecords ? format("%llu.%c", (unsigned long long)(twice / 2), twice % 2 ? '5' : '0')
                                       : none);
        cells.push_back(hasRecords ? count(s.l50) : none);
        cells.push_back(count(s.n));
        cells.push_back(hasQuality ? percent(s.q20, s.qualityBytes) : none);
        cells.push_back(hasQuality ? percent(s.q30, s.qualityBytes) : none);
    }
    return cells;
}

void printTsvRow(const std::vector<std::string> &cells) {
    for (size_t i = 0; i < cells.size(); i++) {
        fputs(cells[i].c_str(), stdout);
        fputc(i + 1 < cells.size() ? '\t' : '\n', stdout);
    }
}

// Characters as a terminal shows them: UTF-8 code points (bytes other than
// continuation bytes).
size_t displayWidth(const std::string &s) {
    size_t width = 0;
    for (unsigned char c : s) width += (c & 0xC0) != 0x80;
    return width;
}

// Columns two spaces apart; file and format to the left, numbers to the right.
void printTable(const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); i++) width[i] = std::max(width[i], displayWidth(row[i]));
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); i++) {
            std::string pad(width[i] - displayWidth(row[i]), ' ');
            bool left = i < 2;
            if (i > 0) line += "  ";
            if (left && i + 1 < row.size())
                line += row[i] + pad;
            else
                line += pad + row[i];
        }
        line += '\n';
        fputs(line.c_str(), stdout);
    }
}

// The inputs' statistics, read `threads` at once on the worker pool (on
// the caller's thread alone when 1), handed to `emit` in the order of the
// names. A failure is
// reported once every input before it has been emitted; the reading still
// going on is stopped first.
struct Job {
    FileStats stats;
    std::string failure;
    bool failed = false;
};

template <bool all, typename Emit>
void readAll(const std::vector<std::string> &names, unsigned threads, Emit emit) {
    if (names.size() == 1) {
        unsigned atOnce = threads;
        std::vector<kestroSplit> splits = planParts(names[0], &atOnce, false);
        if (!splits.empty()) {
            emit(names[0], readStatsInParts<all>(names[0], splits, atOnce, progressSlot(0)));
            return;
        }
    }
    std::vector<Job> jobs(names.size());
    std::atomic<bool> cancel{false};
    auto work = [&](size_t i) {
        try {
            jobs[i].stats = readStats<all>(names[i], progressSlot(i), cancel);
        } catch (const Failure &failure) {
            jobs[i].failed = true;
            jobs[i].failure = failure.message;
        }
    };
    if (threads <= 1) {
        for (size_t i = 0; i < names.size(); i++) {
            work(i);
            if (jobs[i].failed) throw Failure{jobs[i].failure};
            emit(names[i], jobs[i].stats);
        }
        return;
    }
    runInOrder(
        names.size(), threads,
        [&](size_t i) {
            work(i);
            if (jobs[i].failed) throw Failure{jobs[i].failure};
        },
        [&](size_t i) { emit(names[i], jobs[i].stats); }, [&] { cancel.store(true); });
}

template <bool all>
void printStats(const std::vector<std::string> &names, bool tsv, unsigned threads) {
    if (tsv) {
        printTsvRow(header(all));
        readAll<all>(names, threads, [&](const std::string &name, const FileStats &stats) {
            printTsvRow(statsCells(name, stats, all, "NA"));
            finishStdout();
        });
    } else {
        std::vector<std::vector<std::string>> rows{header(all)};
        readAll<all>(names, threads, [&](const std::string &name, const FileStats &stats) {
            rows.push_back(statsCells(name, stats, all, "-"));
        });
        progressStop();
        printTable(rows);
    }
}

}  // namespace

int runStats(int argc, char **argv) {
    CommandLine line("stats", statsHelp, {{'a', "all", false}, {'T', "tsv", false}, {'j', "threads", true}},
                     argc, argv);
    bool tsv = false, all = false;
    unsigned threads = 1;
    for (int code; (code = line.next()) != -1;) {
        if (code == 'a')
            all = true;
        else if (code == 'T')
            tsv = true;
        else if (code == 'j')
            threads = (unsigned)line.intInRange("number of threads", 1, 256);
    }
    std::vector<std::string> names = line.operands();
    if (names.empty()) line.misuse("missing FILE argument");
    refuseStdinTwice(line, names);

    // Every path is opened once before any is read, so that a misspelt name
    // at the end of a long list fails at once, not after hours of reading.
    std::vector<uint64_t> sizes;
    for (const std::string &name : names) {
        checkInput(name);
        sizes.push_back(inputSize(name));
    }
    progressStart(line.quiet(), sizes, tsv);
    if (all)
        printStats<true>(names, tsv, threads);
    else
        printStats<false>(names, tsv, threads);
    finishStdout();
    return 0;
}

}  // namespace cli
