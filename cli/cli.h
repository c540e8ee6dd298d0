// The kestro command's shared parts: the command line (getopt_long), inputs
// and outputs on the library's C API, failures, and the progress line. Each
// subcommand lives in a file of its own and is run by main.cpp.
#pragma once

#include <getopt.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestro.h"

namespace cli {

struct ProgressSlot;

// The subcommands: argv[0] is the subcommand's name; the status is returned.
int runStats(int argc, char **argv);
int runSeq(int argc, char **argv);
int runHead(int argc, char **argv);
int runSample(int argc, char **argv);
int runGrep(int argc, char **argv);
int runSplit(int argc, char **argv);
int runDemux(int argc, char **argv);
int runInterleave(int argc, char **argv);
int runDeinterleave(int argc, char **argv);
int runFaidx(int argc, char **argv);
int runQc(int argc, char **argv);

// ---------------------------------------------------------------------------
// Failures

// A failure that ends the command with status 1: `message` is the whole line
// for standard error. The library's failures arrive as this too (main.cpp
// installs the error handler that throws it), with the library's own line.
// Throwing, rather than exiting, lets the outputs flush what was written
// before the failure while the stack unwinds.
struct Failure {
    std::string message;
};

// Throws "kestro: MESSAGE\n".
[[noreturn]] void failure(const std::string &message);
// Misuse of the command line: one line saying what is wrong, one pointing at
// the help, status 2, before anything is read or written.
[[noreturn]] void usageError(const char *command, const std::string &message);
// Writes text (help, version) to standard output and exits 0.
[[noreturn]] void printAndExit(const char *text);
// Flushes standard output; a failed write is a Failure.
void finishStdout();
// A library error handler that throws Failure; every thread that calls the
// library sets it for itself (handlers are per thread).
void throwLibraryFailures(const kestroError *error, void *context);

// ---------------------------------------------------------------------------
// The command line

// Options without a short letter take codes from here on; --lenient, which
// every command takes, has the last.
enum { firstLongOnly = 256, zstdOption = 1022, lenientOption = 1023 };

// The rules inputs are read by: strict, unless --lenient was given.
extern kestroRules readRules;

struct OptionDef {
    int code;              // the short letter, or a code >= firstLongOnly
    const char *longName;  // without "--"
    bool hasValue;
};

// A subcommand's help with its "{output}" and "{compression}" lines
// replaced by the shared options' help (options.cpp).
std::string expandHelp(const char *help);

// Options shared by the commands that write records: -o, -z, --zstd, -l, -@.
extern const OptionDef outputOptionDefs[5];

// getopt_long over one subcommand's arguments: bundled short options
// (-zw60), attached values (-w60, --width=60), unambiguous prefixes of long
// names, "--" to end the options and operands anywhere. -h/--help,
// -q/--quiet and --lenient are there for every command; help is printed
// here.
class CommandLine {
  public:
    CommandLine(const char *command, const char *help, std::vector<OptionDef> defs, int argc, char **argv);
    // The code of the next option, or -1 when none is left. Misuse (an
    // unknown option, a missing or unexpected value) ends the process.
    int next();
    // The value of the option just returned, as written.
    std::string value() const;
    // The option just returned as the user wrote it ("-w" or "--width").
    std::string name() const;
    // The operands, once next() has returned -1.
    std::vector<std::string> operands() const;
    bool quiet() const { return quiet_; }

    [[noreturn]] void misuse(const std::string &message) const { usageError(command_, message); }
    // Values: misuse unless the whole text is one.
    uint64_t count(const char *what) const;                // a whole number >= 0
    uint64_t positiveCount(const char *what) const;        // a whole number >= 1
    int intInRange(const char *what, int low, int high) const;

  private:
    const OptionDef *find(int code) const;
    const char *command_;
    const char *help_;
    std::vector<OptionDef> defs_;
    int argc_;
    char **argv_;
    std::string shortOptions_;
    std::vector<option> longOptions_;
    int longIndex_ = -1;
    int code_ = 0;
    bool quiet_ = false;
};

// ---------------------------------------------------------------------------
// Inputs

// "-" and "/dev/stdin" name standard input.
bool isStdinName(const std::string &name);

// An input opened for reading: a regular file through kestroOpen; standard
// input, and a pipe given by path (<(zcat a.fq.gz)), through the stream entry
// point kestroOpenFd, which reads them once, plain or gzip. Closed when
// destroyed.
struct Input {
    std::string name;           // as the user wrote it
    kestroOpenOptions options;  // kestroOpen keeps a pointer to it
    kestroFile *file = nullptr;
    int fd = -1;                // a pipe given by path, open here
    uint64_t size = 0;          // of a regular file, for the progress line; 0 unknown
    bool isStdin = false;

    Input() = default;
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    ~Input();
    kestroFileType type() const { return file->type; }
    bool isGzip() const { return file->options->isGzipped; }
    // The compression of parts made of this input: its own where kestro
    // writes it (gzip, zstd), gzip for xz and bzip2, none for plain text.
    kestroCodec partCodec() const {
        kestroCodec codec = kestroInputCodec(file);
        return codec == kestroCodecNone || codec == kestroCodecZstd ? codec : kestroCodecGzip;
    }
};

// Opens an input. A missing path ends the process with the library's "File
// PATH does not exist."; a path that exists but cannot be opened with
// "kestro: cannot open PATH: REASON"; both status 1.
std::unique_ptr<Input> openInput(const std::string &name);
// The size of a regular file (standard input too), else 0.
uint64_t inputSize(const std::string &name);
// Opens a regular file once and closes it, so that a misspelt name among
// many fails before hours of reading; other inputs are left alone.
void checkInput(const std::string &name);
// The whole of a small file of text given by an option (grep's patterns,
// demux's barcodes); failures name the file.
std::string readWholeFile(const std::string &path);
// Misuse when standard input is named more than once among the names.
void refuseStdinTwice(const CommandLine &line, const std::vector<std::string> &names);

// ---------------------------------------------------------------------------
// One file read in parts on threads (parts.cpp)

// The splits of `name` for *threads parts at once (about four parts for
// each), or none when it is not worth it or not possible: one thread,
// standard input, a pipe, gzip that is not BGZF, no record, a single part.
// For BGZF, *threads is raised to the worker pool's threads if more, unless
// `partsHoldRecords` (what parts held in memory take then grows with it).
std::vector<kestroSplit> planParts(const std::string &name, unsigned *threads, bool partsHoldRecords);
// Reads the parts on the library's worker pool (kestroOpenPartReader),
// `threads` at once (as planParts planned them for): read(i, handle) gets the
// library's handle on split i (reading on to the end of the file where its
// end cannot be confirmed) and keeps what it makes of the records; emit(i)
// is called on the caller's thread in the order of the parts, at most one
// more part behind the reading than are read at once, and after a part
// that read on to the end, no later part is emitted. So the parts emitted
// hold the records of a sequential read, in order. A failure in read(i) is
// thrown in the caller's thread in i's turn, after emit(i) has written what
// read(i) kept before it. read(i) runs on a pool thread or the caller's.
void readParts(const std::string &name, const std::vector<kestroSplit> &splits, unsigned threads,
               const std::function<void(size_t, kestroFile *)> &read, const std::function<void(size_t)> &emit);
// Runs job(i) for i from 0 to count - 1 on the library's worker pool (or
// the caller's thread), `threads` at once, and done(i) on the caller's
// thread in order. A job's failure is thrown in its turn, once the jobs
// before it are done; stopping() is called first, and the jobs still
// running are waited for (those not started never run).
void runInOrder(size_t count, unsigned threads, const std::function<void(size_t)> &job,
                const std::function<void(size_t)> &done, const std::function<void()> &stopping);

// ---------------------------------------------------------------------------
// Outputs

// Where and how records are written: -o PATH ('-' or none: standard output),
// gzip by -z or a PATH ending in .gz or .bgz, with -l and -@ for it.
struct OutputSettings {
    std::string path;
    bool gzip = false;
    bool zstd = false;
    int level = -1;    // -1: the library's default
    int threads = -1;  // -1: the library's default
    bool compressionGiven = false;

    // Takes the option if it is one of outputOptionDefs; false otherwise.
    bool take(const CommandLine &line, int code);
    // The compression of an output at `path`: -z or --zstd, else its name
    // (.gz and .bgz gzip, .zst zstd), else none.
    kestroCodec codecFor(const std::string &path) const;
    // Misuse when -l or -@ was given but no output is compressed, or a level
    // is out of the range of the outputs' format.
    void check(const CommandLine &line, std::initializer_list<kestroCodec> codecs) const;
};

bool endsWith(const std::string &s, const char *suffix);

// An output opened for writing. finish() closes it and reports a failed
// write; an output destroyed without finish() (a failure is unwinding the
// stack) is still closed, so that the records written before the failure
// reach the file, and its own errors are not reported over the first one.
class Output {
  public:
    Output(const std::string &path, kestroCodec codec, const OutputSettings &settings);
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output();
    void write(kestroRecord *record, kestroFileType type, const kestroWriteOptions *options = nullptr);
    void write(const kestroRecordView &record, kestroFileType type, const kestroWriteOptions *options = nullptr);
    void finish();
    const std::string &name() const { return name_; }

  private:
    std::string name_;
    kestroOpenOptions options_;
    kestroFile *file_ = nullptr;
};

// '-' or no path: standard output.
bool isStdoutPath(const std::string &path);
// Two outputs ('-' or none: standard output) would write one file: the
// same file where both exist (hard and symbolic links alike), else the same
// name in the same resolved directory (out.fq, ./out.fq, sub/../out.fq).
bool sameFile(const std::string &a, const std::string &b);
// Misuse when two of the outputs, given as (option, path), write one file.
void refuseSameOutputs(const CommandLine &line, const std::vector<std::pair<std::string, std::string>> &outputs);
// Fails when writing `output` would truncate one of the inputs.
void refuseOverwrite(const std::vector<const Input *> &inputs, const std::string &output);

// Makes `dir` and every missing directory above it.
void makeDirectories(const std::string &dir);
// An output of many (split's parts, demux's samples) is never written over
// a file of its name unless asked (--force): the outputs of another run, or
// anything else, stay as they were. Fails with "WHAT NAME exists; give
// --force to overwrite it" when `name` exists (a dangling link too).
void refuseExisting(const char *what, const std::string &name);

// The operand of a command that reads one FILE ('-' when none is given);
// misuse when there are more, or when -l or -@ was given and the output is
// not gzip.
std::string singleInput(const CommandLine &line, const OutputSettings &settings);

// One input to one output, as seq, head, sample and grep have them: the
// input opened first (a missing one leaves no empty output behind) and
// given to `check`, the output refused when it is the input, then made, and
// the progress line started with the input's slot.
struct Filter {
    std::unique_ptr<Input> input;
    std::unique_ptr<Output> output;
    ProgressSlot *slot = nullptr;
};
Filter openFilter(const CommandLine &line, const std::string &file, const OutputSettings &settings,
                  const std::function<void(const Input &)> &check = nullptr);

// ---------------------------------------------------------------------------
// Reading helpers

// The mean-quality test of seq -Q, exact in integers: the threshold is
// numerator / denominator.
struct Decimal {
    uint64_t numerator = 0;
    uint64_t denominator = 1;
};
Decimal parseDecimal(const CommandLine &line, const char *what);

// The sum of the bytes q[0..n), in blocks of 257 bytes whose sum fits a
// 16-bit counter (257 * 255 = 65535): narrow counters vectorize best.
inline uint64_t sumBytes(const uint8_t *q, uint64_t n) {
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

// The next pair, from two inputs side by side (second null: two records of
// one, interleaved) into *a and *b; false when the input ended. The library
// checks the pairs (kestroReadPair): a record without a mate, or two that
// are not mates, is a failure naming the files and the pair's number.
bool readMates(const Input &first, const Input *second, kestroRecord **a, kestroRecord **b);

// ---------------------------------------------------------------------------
// Regular expressions (regex.cpp)

// Regular expressions in Perl syntax (PCRE2), compiled (and JIT-compiled
// where the platform has it) once. A match that fails (rather than finds
// nothing) is never taken for "no match": the JIT gets a stack that grows to
// some MiB, a pattern that needs more is matched again by the interpreter
// (its frames on the heap), and any other failure (a match limit) ends the
// command naming the subject and the pattern.
class Regexes {
  public:
    Regexes();
    Regexes(const Regexes &) = delete;
    Regexes &operator=(const Regexes &) = delete;
    ~Regexes();
    // Compiles a pattern and adds it as number size(); returns "" or what is
    // wrong with it ("invalid regular expression 'P': REASON at offset N").
    std::string add(std::string_view pattern);
    size_t size() const;
    // Whether pattern i is found in the subject. Where it is and `found` is
    // given, *found is the text of the pattern's first capture group, or of
    // the whole match when it has none; a first group that took no part in
    // the match counts as not found.
    bool search(size_t i, const char *subject, size_t length, std::string_view *found = nullptr) const;

  private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

// ---------------------------------------------------------------------------
// Progress

// One line on standard error while a long job runs, when standard error is
// a terminal and -q was not given: bytes taken from the inputs (the
// compressed position for gzip) against their sizes, records and rate,
// redrawn four times a second from the second second on, and cleared at the
// end. A timer thread draws it from what the reading loops publish when
// asked (one relaxed load per record); nothing is drawn otherwise.
struct ProgressSlot {
    std::atomic<bool> due{false};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> records{0};
};

// Starts the line for a job over inputs of these sizes (0: unknown), at
// most one job per process. A job whose results go to standard output as
// they come (`toStdout`) shows no line when that is a terminal too: the two
// would garble each other, and the results show the progress.
void progressStart(bool quiet, const std::vector<uint64_t> &sizes, bool toStdout);
// The slot of input i (its index in progressStart's list); a slot that is
// never asked when the line is off.
ProgressSlot *progressSlot(size_t i);
void progressPublish(ProgressSlot *slot, const kestroFile *file, uint64_t records);
inline void progressTick(ProgressSlot *slot, const kestroFile *file, uint64_t records) {
    if (slot->due.load(std::memory_order_relaxed)) progressPublish(slot, file, records);
}
// Stops the timer and clears the line; safe to call more than once.
void progressStop();

}  // namespace cli
