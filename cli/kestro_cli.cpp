// kestro: statistics and conversion of FASTA and FASTQ files from the shell,
// on the library's C API.
//
//   kestro stats [--tsv] FILE...     one row of statistics per input
//   kestro seq [options] [FILE]      rewrite records (FASTQ to FASTA, wrap,
//                                    letter case, comments, gzip)
//
// Misuse of the command line prints one line and a hint on standard error
// and exits with status 2. Failures inside the library (a missing input, a
// corrupt gzip file, a full disk) keep the library's own message and status 1.

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kestro.h"

#ifndef KESTRO_VERSION
#define KESTRO_VERSION "unknown"
#endif

namespace {

// ---------------------------------------------------------------------------
// Command line

const char mainHelp[] =
    "Usage: kestro COMMAND [OPTIONS] ...\n"
    "\n"
    "Statistics and conversion of FASTA and FASTQ files, plain or gzip.\n"
    "\n"
    "Commands:\n"
    "  stats   one row of statistics per input file\n"
    "  seq     rewrite records: FASTQ to FASTA, line width, letter case, gzip\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Run 'kestro COMMAND --help' for the options of a command.\n";

const char statsHelp[] =
    "Usage: kestro stats [--tsv] FILE...\n"
    "\n"
    "Prints one row per input: file, format, records, bases, min_len, avg_len,\n"
    "max_len, N50, GC% and mean_qual. FILE is a path to a FASTA or FASTQ file,\n"
    "plain or gzip, or '-' for standard input (given at most once).\n"
    "\n"
    "  N50        the largest length L such that records of length >= L hold\n"
    "             at least half of all bases\n"
    "  GC%        100 * (G + C) / (A + C + G + T), letters of either case;\n"
    "             other letters (N, IUPAC codes, gaps) are left out\n"
    "  mean_qual  FASTQ: the mean of (byte - 33) over every quality byte\n"
    "\n"
    "A value that does not exist (lengths of an input without records, GC% of\n"
    "an input without A, C, G or T, the quality of FASTA) prints as '-' in the\n"
    "table and as 'NA' with --tsv. An input without records has format '-'\n"
    "('NA').\n"
    "\n"
    "Options:\n"
    "  --tsv       tab-separated output with a header line, one row per input\n"
    "              as soon as it is read\n"
    "  -h, --help  show this help and exit\n";

const char seqHelp[] =
    "Usage: kestro seq [OPTIONS] [FILE]\n"
    "\n"
    "Reads FASTA or FASTQ records from FILE (plain or gzip; standard input when\n"
    "FILE is absent or '-') and writes them to standard output or to -o PATH.\n"
    "The output format is the input's, unless --fasta.\n"
    "\n"
    "Options:\n"
    "  --fasta            write FASTQ input as FASTA (the quality is dropped)\n"
    "  -w, --width N      FASTA lines of N bases; 0 (the default) writes each\n"
    "                     sequence on one line. FASTQ is never wrapped\n"
    "  --upper            write the sequence in upper case\n"
    "  --lower            write the sequence in lower case\n"
    "  --no-comment       write the name alone on the header line\n"
    "  -z, --gzip         gzip the output (implied by a PATH ending in .gz)\n"
    "  -o, --output PATH  write to PATH instead of standard output ('-')\n"
    "  -h, --help         show this help and exit\n";

// A misused command line: one line saying what is wrong, one pointing at the
// help, status 2.
[[noreturn]] void usageError(const char *command, const std::string &message) {
    std::string prefix = command ? std::string("kestro ") + command : std::string("kestro");
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prefix.c_str(), message.c_str(), prefix.c_str());
    exit(2);
}

[[noreturn]] void failure(const std::string &message) {
    fprintf(stderr, "kestro: %s\n", message.c_str());
    exit(1);
}

// Help and version go to standard output; a failed write must not pass
// silently.
void finishStdout() {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "Failed to write stdout: %s\n", strerror(errno));
        exit(1);
    }
}

[[noreturn]] void printAndExit(const char *text) {
    fputs(text, stdout);
    finishStdout();
    exit(0);
}

// Walks the arguments of one command: options (short, possibly with an
// attached value, or long, possibly with "=value"), "--" to end them, and
// positional arguments ("-" alone is one).
class Arguments {
  public:
    Arguments(const char *command, int argc, char **argv) : command_(command), argc_(argc), argv_(argv) {}

    // Moves to the next argument; false at the end.
    bool next() {
        if (index_ >= argc_) return false;
        const char *arg = argv_[index_++];
        attached_.clear();
        hasAttached_ = false;
        if (!optionsEnded_ && strcmp(arg, "--") == 0) {
            optionsEnded_ = true;
            return next();
        }
        isOption_ = !optionsEnded_ && arg[0] == '-' && arg[1] != 0;
        current_ = arg;
        if (isOption_ && arg[1] == '-') {  // --name or --name=value
            const char *equals = strchr(arg, '=');
            if (equals) {
                current_.assign(arg, equals - arg);
                attached_ = equals + 1;
                hasAttached_ = true;
            }
        } else if (isOption_ && arg[2] != 0) {  // -wVALUE
            current_.assign(arg, 2);
            attached_ = arg + 2;
            hasAttached_ = true;
        }
        return true;
    }

    bool isOption() const { return isOption_; }
    const std::string &current() const { return current_; }
    bool is(const char *shortName, const char *longName) const {
        return (shortName && current_ == shortName) || (longName && current_ == longName);
    }

    // A flag takes no value.
    void noValue() const {
        if (hasAttached_) {
            if (current_[1] == '-')
                usageError(command_, "option '" + current_ + "' takes no value");
            unknown();
        }
    }

    // The value of an option: attached, or the next argument.
    std::string value() {
        if (hasAttached_) return attached_;
        if (index_ >= argc_) usageError(command_, "option '" + current_ + "' needs a value");
        return argv_[index_++];
    }

    [[noreturn]] void unknown() const {
        std::string whole = current_ + (hasAttached_ ? (current_[1] == '-' ? "=" : "") + attached_ : "");
        usageError(command_, "unknown option '" + whole + "'");
    }

  private:
    const char *command_;
    int argc_;
    char **argv_;
    int index_ = 0;
    bool optionsEnded_ = false;
    bool isOption_ = false;
    std::string current_, attached_;
    bool hasAttached_ = false;
};

// An input named on the command line: a path, or "-" for standard input.
struct Input {
    std::string shown;  // as the user wrote it
    bool isStdin;
};

Input inputArgument(const std::string &arg) { return Input{arg, arg == "-"}; }

// Opens an input for reading. A missing path, a pipe given by path, gzip
// data on standard input and read errors end the process inside the library
// with its own message.
kestroFile *openInput(const Input &input, kestroOpenOptions *options) {
    *options = kestroOpenOptions{input.isStdin ? NULL : input.shown.c_str(), false, seqOpenModeRead};
    kestroFile *in = kestroOpen(options);
    if (!in) {
        int saved = errno;
        failure("cannot open " + (input.isStdin ? std::string("standard input") : input.shown) + ": " +
                strerror(saved));
    }
    return in;
}

// ---------------------------------------------------------------------------
// stats

// Counts G and C, and A, C, G and T, of either case in s[0..n). Clearing bit
// 5 folds lower case onto upper case (and no other byte onto A, C, G or T).
// Blocks of at most 255 bytes let the per-byte counters be single bytes,
// which the compiler turns into 16 or 32 bytes per vector step.
void countBases(const uint8_t *s, uint64_t n, uint64_t *gc, uint64_t *acgt) {
    while (n > 0) {
        uint64_t block = n < 255 ? n : 255;
        uint8_t blockGc = 0, blockAcgt = 0;
        for (uint64_t i = 0; i < block; i++) {
            uint8_t upper = s[i] & 0xDF;
            uint8_t isGc = (upper == 'C') | (upper == 'G');
            blockGc += isGc;
            blockAcgt += isGc | (upper == 'A') | (upper == 'T');
        }
        *gc += blockGc;
        *acgt += blockAcgt;
        s += block;
        n -= block;
    }
}

// The sum of the bytes q[0..n), in blocks of 257 bytes, whose sum fits a
// 16-bit counter (257 * 255 = 65535): narrow counters vectorize best.
uint64_t sumBytes(const uint8_t *q, uint64_t n) {
    uint64_t sum = 0;
    while (n > 0) {
        uint64_t block = n < 257 ? n : 257;
        uint16_t blockSum = 0;
        for (uint64_t i = 0; i < block; i++) blockSum += q[i];
        sum += blockSum;
        q += block;
        n -= block;
    }
    return sum;
}

// The count of records per length, for N50. Lengths below 65536 (short
// reads, the common case) are counted in a fixed array; longer ones in a
// map with one node per distinct length. The map does not grow with the
// number of records: k distinct lengths hold at least k * k / 2 bases, so
// there are at most sqrt(2 * bases) of them (under half a million for 100
// gigabases, a few thousand in real long-read files).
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

    // The largest length L such that the records of length >= L hold at
    // least half of `total` bases. Needs at least one record.
    uint64_t n50(uint64_t total) const {
        uint64_t held = 0;
        for (auto it = large_.rbegin(); it != large_.rend(); ++it) {
            held += it->first * it->second;
            if (2 * held >= total) return it->first;
        }
        for (uint64_t length = direct; length-- > 0;) {
            held += length * small_[length];
            if (small_[length] && 2 * held >= total) return length;
        }
        return 0;
    }

  private:
    std::vector<uint64_t> small_;
    std::map<uint64_t, uint64_t> large_;
};

struct FileStats {
    std::string file;
    kestroFileType format = kestroTypeUnknown;
    uint64_t records = 0;
    uint64_t bases = 0;
    uint64_t minLength = UINT64_MAX;
    uint64_t maxLength = 0;
    uint64_t n50 = 0;
    uint64_t gc = 0;           // G and C, either case
    uint64_t acgt = 0;         // A, C, G and T, either case
    uint64_t qualityBytes = 0;
    uint64_t qualitySum = 0;   // of the raw bytes; Phred+33 is taken off at the end
};

// One pass over the input: per record O(1) work and a pass over the
// sequence and quality bytes; memory does not grow with the input.
FileStats readStats(const Input &input) {
    kestroOpenOptions options;
    kestroFile *in = openInput(input, &options);
    FileStats stats;
    stats.file = input.shown;
    stats.format = in->type;
    LengthCounts lengths;
    kestroRecord *record = NULL;
    while ((record = kestroRead(in, record)) != NULL) {
        uint64_t length = record->sequence->length;
        stats.records++;
        stats.bases += length;
        if (length < stats.minLength) stats.minLength = length;
        if (length > stats.maxLength) stats.maxLength = length;
        lengths.add(length);

        countBases((const uint8_t *)record->sequence->data, length, &stats.gc, &stats.acgt);
        if (record->quality) {
            stats.qualityBytes += record->quality->length;
            stats.qualitySum += sumBytes((const uint8_t *)record->quality->data, record->quality->length);
        }
    }
    kestroClose(in);
    if (stats.records > 0) stats.n50 = lengths.n50(stats.bases);
    return stats;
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

const char *const statsColumns[] = {"file", "format", "records", "bases", "min_len",
                                    "avg_len", "max_len", "N50", "GC%", "mean_qual"};
const size_t statsColumnCount = sizeof statsColumns / sizeof statsColumns[0];

std::vector<std::string> statsCells(const FileStats &s, const std::string &none) {
    auto count = [](uint64_t n) { return format("%llu", (unsigned long long)n); };
    bool hasRecords = s.records > 0;
    std::string fmt = s.format == kestroTypeFasta ? "FASTA" : s.format == kestroTypeFastq ? "FASTQ" : none;
    if (!hasRecords) fmt = none;
    std::string quality = none;
    if (s.format == kestroTypeFastq && s.qualityBytes > 0) {
        int64_t phred = (int64_t)s.qualitySum - 33 * (int64_t)s.qualityBytes;
        quality = format("%.2f", (double)phred / (double)s.qualityBytes);
    }
    return {
        s.file,
        fmt,
        count(s.records),
        count(s.bases),
        hasRecords ? count(s.minLength) : none,
        hasRecords ? format("%.1f", (double)s.bases / (double)s.records) : none,
        hasRecords ? count(s.maxLength) : none,
        hasRecords ? count(s.n50) : none,
        s.acgt > 0 ? format("%.2f", 100.0 * (double)s.gc / (double)s.acgt) : none,
        quality,
    };
}

void printTsvRow(const std::vector<std::string> &cells) {
    for (size_t i = 0; i < cells.size(); i++) {
        fputs(cells[i].c_str(), stdout);
        fputc(i + 1 < cells.size() ? '\t' : '\n', stdout);
    }
}

// Columns two spaces apart; file and format to the left, numbers to the right.
void printTable(const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> width(statsColumnCount, 0);
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); i++) width[i] = std::max(width[i], row[i].size());
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); i++) {
            std::string pad(width[i] - row[i].size(), ' ');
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

int runStats(int argc, char **argv) {
    const char *command = "stats";
    Arguments args(command, argc, argv);
    bool tsv = false;
    std::vector<Input> inputs;
    int stdinCount = 0;
    while (args.next()) {
        if (!args.isOption()) {
            inputs.push_back(inputArgument(args.current()));
            stdinCount += inputs.back().isStdin;
        } else if (args.is("-h", "--help")) {
            args.noValue();
            printAndExit(statsHelp);
        } else if (args.is(NULL, "--tsv")) {
            args.noValue();
            tsv = true;
        } else {
            args.unknown();
        }
    }
    if (inputs.empty()) usageError(command, "missing FILE argument");
    // Standard input can be read only once.
    if (stdinCount > 1) usageError(command, "standard input ('-') given more than once");

    // Every path is opened once before any is read, so that a misspelt name
    // at the end of a long list fails at once, not after hours of reading.
    for (const Input &input : inputs) {
        if (input.isStdin) continue;
        kestroOpenOptions options;
        kestroClose(openInput(input, &options));
    }

    std::vector<std::string> header(statsColumns, statsColumns + statsColumnCount);
    if (tsv) {
        printTsvRow(header);
        for (const Input &input : inputs) {
            printTsvRow(statsCells(readStats(input), "NA"));
            fflush(stdout);
        }
    } else {
        std::vector<std::vector<std::string>> rows{header};
        for (const Input &input : inputs) rows.push_back(statsCells(readStats(input), "-"));
        printTable(rows);
    }
    finishStdout();
    return 0;
}

// ---------------------------------------------------------------------------
// seq

bool endsWith(const std::string &s, const char *suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool parseCount(const std::string &text, uint64_t *value) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    *value = v;
    return true;
}

bool sameFile(const char *a, const char *b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Opens the output: a path, or standard output (gzip there too, through
// the library's descriptor writer).
kestroFile *openOutput(const std::string &path, bool gzip, kestroOpenOptions *options) {
    bool toStdout = path.empty() || path == "-";
    *options = kestroOpenOptions{toStdout ? NULL : path.c_str(), gzip, seqOpenModeWrite};
    kestroFile *out = toStdout && gzip ? kestroOpenWriteFd(STDOUT_FILENO, true, "stdout") : kestroOpen(options);
    if (!out) {
        int saved = errno;
        failure("cannot open " + (toStdout ? std::string("standard output") : path) + " for writing: " +
                strerror(saved));
    }
    return out;
}

int runSeq(int argc, char **argv) {
    const char *command = "seq";
    Arguments args(command, argc, argv);
    bool toFasta = false, gzip = false, upper = false, lower = false, noComment = false;
    uint64_t width = 0;
    std::string outputPath;
    std::vector<std::string> files;
    while (args.next()) {
        if (!args.isOption()) {
            files.push_back(args.current());
        } else if (args.is("-h", "--help")) {
            args.noValue();
            printAndExit(seqHelp);
        } else if (args.is(NULL, "--fasta")) {
            args.noValue();
            toFasta = true;
        } else if (args.is("-w", "--width")) {
            std::string text = args.value();
            if (!parseCount(text, &width)) usageError(command, "invalid line width '" + text + "'");
        } else if (args.is(NULL, "--upper")) {
            args.noValue();
            upper = true;
        } else if (args.is(NULL, "--lower")) {
            args.noValue();
            lower = true;
        } else if (args.is(NULL, "--no-comment")) {
            args.noValue();
            noComment = true;
        } else if (args.is("-z", "--gzip")) {
            args.noValue();
            gzip = true;
        } else if (args.is("-o", "--output")) {
            outputPath = args.value();
            if (outputPath.empty()) usageError(command, "option '" + args.current() + "' needs a value");
        } else {
            args.unknown();
        }
    }
    if (files.size() > 1) usageError(command, "unexpected argument '" + files[1] + "'");
    if (upper && lower) usageError(command, "options '--upper' and '--lower' exclude each other");
    Input input = inputArgument(files.empty() ? "-" : files[0]);
    if (endsWith(outputPath, ".gz")) gzip = true;

    // The input first: a missing input must not leave an empty output behind.
    kestroOpenOptions inOptions, outOptions;
    kestroFile *in = openInput(input, &inOptions);
    bool toStdout = outputPath.empty() || outputPath == "-";
    // Opening the output truncates it: writing a file onto itself would lose it.
    if (!input.isStdin && !toStdout && sameFile(input.shown.c_str(), outputPath.c_str()))
        failure("output file " + outputPath + " is the input file");
    kestroFile *out = openOutput(outputPath, gzip, &outOptions);

    kestroWriteOptions writeOptions = {width, !noComment,
                                       upper ? kestroCaseUpper : lower ? kestroCaseLower : kestroCaseAsIs};
    bool writeFastq = in->type == kestroTypeFastq && !toFasta;
    kestroRecord *record = NULL;
    while ((record = kestroRead(in, record)) != NULL) {
        if (writeFastq)
            kestroWriteFastq(out, record, &writeOptions);
        else
            kestroWriteFasta(out, record, &writeOptions);
    }
    kestroClose(out);  // reports a failed write itself
    kestroClose(in);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // A closed pipe (kestro ... | head) ends the process quietly, also when
    // the parent left SIGPIPE ignored.
    signal(SIGPIPE, SIG_DFL);
    if (argc < 2) usageError(NULL, "missing command");
    std::string command = argv[1];
    if (command == "stats") return runStats(argc - 2, argv + 2);
    if (command == "seq") return runSeq(argc - 2, argv + 2);
    if (command == "-h" || command == "--help") printAndExit(mainHelp);
    if (command == "-V" || command == "--version") printAndExit("kestro " KESTRO_VERSION "\n");
    if (command.size() > 1 && command[0] == '-') usageError(NULL, "unknown option '" + command + "'");
    usageError(NULL, "unknown command '" + command + "'");
}
