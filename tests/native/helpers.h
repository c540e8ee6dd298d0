// Shared helpers of the native tests: records as plain values, temporary
// files, and a child process for everything that ends the process or uses
// the standard streams.
#pragma once

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestro_private.h"

// The library's fixed sizes, checked against it by FixedSizes (test_core.cpp):
// the read buffer of a file or stream, the steps in which standard input is
// held, and the write buffer (the first two as the library starts: tests
// may set them smaller, KESTRO_TEST_READ_BUFFER).
constexpr uint64_t defaultReadBuffer = 16384;
constexpr uint64_t defaultStdinGrowth = 16384;
constexpr uint64_t writeBufferSize = 131072;

// A library failure as a C++ exception, and the handler that throws it for
// this thread's library calls while it is in scope (the default after).
struct ThrownFailure : std::runtime_error {
    explicit ThrownFailure(const kestroError *e) : std::runtime_error(e->message), kind(e->kind) {}
    kestroErrorKind kind;
};
struct ScopedThrowingHandler {
    ScopedThrowingHandler();
    ~ScopedThrowingHandler();
};

struct Rec {
    std::string name, comment, sequence, quality;
    bool hasQuality = false;
    bool operator==(const Rec &o) const {
        return name == o.name && comment == o.comment && sequence == o.sequence &&
               quality == o.quality && hasQuality == o.hasQuality;
    }
};
std::ostream &operator<<(std::ostream &out, const Rec &r);

// One reading case: an input and the records it must give.
struct ReadCase {
    const char *title;
    std::string input;
    std::vector<Rec> expected;
};

// The reading rules as tables (read_cases.cpp).
std::vector<ReadCase> fastaReadCases();
std::vector<ReadCase> fastqReadCases();

// The text with every LF made CR LF.
std::string crlf(const std::string &s);

// Records as the readers should give them.
Rec fa(std::string name, std::string comment, std::string sequence);
Rec fq(std::string name, std::string comment, std::string sequence, std::string quality);
Rec toRec(const kestroRecord *r);
// A new record holding r's fields (no quality string unless r has one);
// free it with kestroFreeRecord.
kestroRecord *toRecord(const Rec &r);

std::string tempPath(const std::string &suffix = "");
void writeFile(const std::string &path, const std::string &bytes);
std::string readFile(const std::string &path);
// The blocked-signal masks (SigBlk) of this process's threads named `name`
// (the library names its workers), one per thread.
std::vector<uint64_t> blockedSignalsOfThreads(const std::string &name);
// The worker pool's threads in this process now.
int poolThreadsNow();
// Ends the worker pool's threads (idle ones otherwise stay a while), waits
// until they have left the process (at most 5 s), and sets the size back;
// returns the pool's threads still there (0 unless one is stuck).
int endPoolThreads();
std::string gzipBytes(const std::string &bytes);
// BGZF: the text in gzip members of `blockSize` bytes of text each (the
// last shorter), each with the BC extra field, then the BGZF end-of-file
// block.
std::string bgzfBytes(const std::string &bytes, size_t blockSize);
std::string gunzipFile(const std::string &path);

// Where a test's input comes from: a plain, gzip or BGZF file by path (BGZF
// in about 16 blocks, so that small inputs cross member boundaries too), a
// gzip file through kestroOpenFd on its descriptor, or standard input.
enum class Source { Plain, Gzip, Bgzf, GzipDescriptor, Stdin };
const char *sourceName(Source s);
extern const Source allSources[5];

using Reader = kestroRecord *(*)(kestroFile *, kestroRecord *);
// Reads every record of `bytes` from the given source with `reader`, passing
// each record back in. Standard input is read in a child process.
std::vector<Rec> readAll(const std::string &bytes, Source source, Reader reader = kestroRead);
std::vector<Rec> readAllPath(const std::string &path, Reader reader = kestroRead);
// Every record of an open handle, which it then closes.
std::vector<Rec> readAllFrom(kestroFile *sf, Reader reader = kestroRead);

// A Reader over kestroReadView: the record viewed, copied into a record of
// this thread's own (valid until the next call; null at the end).
kestroRecord *viewReader(kestroFile *sf, kestroRecord *);

struct ChildResult {
    int exitCode = -1;  // -1 when the child did not exit normally
    int signal = 0;
    std::string out, err;
};
// Runs `body` in a forked child with `stdinBytes` as its standard input and
// its standard output and error captured; the child exits 0 after `body`.
ChildResult runInChild(const std::string &stdinBytes, const std::function<void()> &body);
// Runs each body as runInChild does, with no standard input, up to `atOnce`
// children at a time; their results in the order of the bodies. For tables
// of cases whose children mostly wait: under ThreadSanitizer a child that
// ends while the pool's idle threads live on first sleeps a second.
std::vector<ChildResult> runInChildren(const std::vector<std::function<void()>> &bodies, size_t atOnce = 8);

// Runs `read` in a child (see runInChild) with `stdinBytes` as its standard
// input, and returns the records it gave.
std::vector<Rec> recordsFromChild(const std::string &stdinBytes, const std::function<std::vector<Rec>()> &read);

// Runs a shell command; its standard output, standard error and exit status.
ChildResult runCommand(const std::string &command);

// Directory of the shared sample corpus ($KESTRO_CORPUS, ../shared/corpus
// beside the repository, or /work/shared/corpus), or "" when it is not on
// this machine: the tests that read it then skip. Where KESTRO_REQUIRE_CORPUS
// is set (CI sets it) a missing corpus throws, and those tests fail.
std::string corpusDir();

// A string literal with every byte, NULs included.
template <size_t N>
std::string raw(const char (&s)[N]) {
    return std::string(s, N - 1);
}
