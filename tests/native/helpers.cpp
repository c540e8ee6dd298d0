/*
 * Supplies tests with input sources, record readers and child processes. readAll puts bytes into
 * the chosen source, drains it through the given reader and returns plain Rec values that own
 * their text. The standard input source is read in a forked child, because descriptor 0 belongs to
 * the whole process; its records come back as text through the child's captured output. A child
 * started by startChild has to be passed to finishChild, which waits for it, collects its output
 * and deletes its files. Temporary names come from tempPath, and the directory behind them goes
 * when the process that made it exits normally. The thread helpers read /proc/self/task, so they
 * depend on Linux.
 */
#include "helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

// KESTRO_TEST_READ_BUFFER=N: handles read through buffers of N bytes, and
// standard input grows N bytes at a time (ctest runs the readers' suites at
// 1 and 3 bytes as well as at the normal size).
static const bool readBufferChosen = [] {
    const char *size = getenv("KESTRO_TEST_READ_BUFFER");
    // An unset, non-numeric, zero or negative value leaves the library's own sizes in place. This
    // runs while statics are initialised, so the sizes are set before main opens a handle.
    if (size && atoi(size) > 0) kestro_internal::setReadBufferSizes((uint64_t)atoi(size), (uint64_t)atoi(size));
    return true;
}();

int poolThreadsNow() { return (int)blockedSignalsOfThreads("kestro-worker").size(); }

// Sets the pool size to 0, polls about once a millisecond, up to 5000 times, until no worker is
// listed, then puts the former size back. The result is the number of workers still alive at the
// last look, so 0 means they all ended.
int endPoolThreads() {
    int size = kestroWorkerThreads();
    kestroSetWorkerThreads(0);
    int left = poolThreadsNow();
    for (int i = 0; i < 5000 && left > 0; i++) {
        usleep(1000);
        left = poolThreadsNow();
    }
    kestroSetWorkerThreads(size);
    return left;
}

// Gives one mask per live thread whose name matches, so the size of the result doubles as a thread
// count, which is how poolThreadsNow uses it. Linux keeps at most 15 characters of a thread name,
// so a longer name never matches.
std::vector<uint64_t> blockedSignalsOfThreads(const std::string &name) {
    std::vector<uint64_t> masks;
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return masks;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string task = std::string("/proc/self/task/") + entry->d_name;
        // The kernel ends comm with a newline, hence the one added here. A thread that ends during
        // the scan makes readFile return an empty string, which matches no name.
        if (readFile(task + "/comm") != name + "\n") continue;
        std::string status = readFile(task + "/status");
        size_t at = status.find("SigBlk:");
        // The 7 skips "SigBlk:"; strtoull then passes over the white space and reads the mask as
        // hexadecimal.
        if (at != std::string::npos) masks.push_back(strtoull(status.c_str() + at + 7, nullptr, 16));
    }
    closedir(dir);
    return masks;
}

std::ostream &operator<<(std::ostream &out, const Rec &r) {
    out << "{name=\"" << r.name << "\" comment=\"" << r.comment << "\" seq=\"" << r.sequence << "\"";
    if (r.hasQuality) out << " qual=\"" << r.quality << "\"";
    return out << "}";
}

// Puts a carriage return before every newline, so "a\nb" grows from 3 to 4 bytes. One already
// there is kept, so "\r\n" becomes "\r\r\n".
std::string crlf(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

Rec fa(std::string name, std::string comment, std::string sequence) {
    return Rec{std::move(name), std::move(comment), std::move(sequence), "", false};
}

Rec fq(std::string name, std::string comment, std::string sequence, std::string quality) {
    return Rec{std::move(name), std::move(comment), std::move(sequence), std::move(quality), true};
}

static std::string str(const kestroString *s) {
    if (!s) return "";
    // Every string handed out ends in a zero byte inside its block.
    if (s->length >= s->capacity || s->data[s->length] != 0) throw std::runtime_error("unterminated string");
    return std::string(s->data, s->length);
}

// Copies everything, so the result outlives the record. hasQuality follows the pointer rather than
// the length, which keeps a FASTQ record with empty quality apart from a FASTA record.
Rec toRec(const kestroRecord *r) {
    Rec out{str(r->name), str(r->comment), str(r->sequence), str(r->quality), r->quality != nullptr};
    return out;
}

// The caller owns the result; viewReader releases its one with kestroFreeRecord.
kestroRecord *toRecord(const Rec &r) {
    kestroRecord *out = kestro_internal::newRecord(r.hasQuality ? kestroTypeFastq : kestroTypeFasta);
    kestro_internal::appendBytes(out->name, r.name.data(), r.name.size());
    kestro_internal::appendBytes(out->comment, r.comment.data(), r.comment.size());
    kestro_internal::appendBytes(out->sequence, r.sequence.data(), r.sequence.size());
    if (out->quality) kestro_internal::appendBytes(out->quality, r.quality.data(), r.quality.size());
    return out;
}

namespace {

// The directory of the suite's temporary files, made at the first tempPath
// and removed with everything in it when the process that made it ends
// normally, so that the suites leave nothing behind. Forked children put
// their files there too (named by their process, not to meet the parent's
// later ones) and leave it be.
struct TempDirectory {
    std::string path;
    pid_t owner = 0;
    ~TempDirectory() {
        // A forked child inherits this object, and a child that ends through exit runs this
        // destructor as well. Comparing process ids keeps it from deleting files the parent still
        // needs.
        if (owner == getpid()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};

}  // namespace

std::string tempPath(const std::string &suffix) {
    static TempDirectory temporaries;
    static int counter = 0;
    if (temporaries.path.empty()) {
        const char *dir = getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/kestro-test-XXXXXX";
        // mkdtemp replaces the six X characters in place, so pattern holds the real name
        // afterwards.
        if (!mkdtemp(&pattern[0])) throw std::runtime_error("cannot make a directory like " + pattern);
        temporaries.path = pattern;
        temporaries.owner = getpid();
    }
    return temporaries.path + "/" + std::to_string(getpid()) + "-" + std::to_string(counter++) + suffix;
}

void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), bytes.size());
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string instead of an exception. The /proc scans rely
// on this when a thread disappears between listing and reading.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string gzipBytes(const std::string &bytes) {
    std::string path = tempPath(".gz");
    gzFile gz = gzopen(path.c_str(), "wb");
    // With empty input nothing is written, and gzclose still produces a valid gzip file of no
    // bytes.
    if (!bytes.empty()) gzwrite(gz, bytes.data(), bytes.size());
    gzclose(gz);
    std::string out = readFile(path);
    unlink(path.c_str());
    return out;
}

// Compresses each blockSize bytes of text as a block of its own. blockSize must be at least 1, or
// the loop would not advance, and small enough that a block's total length fits the 16-bit field.
// Empty input gives just the closing 28 bytes.
std::string bgzfBytes(const std::string &bytes, size_t blockSize) {
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += blockSize) {
        std::string text = bytes.substr(at, blockSize);
        z_stream z = {};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);  // raw deflate
        // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH has
        // room to complete.
        std::string deflated(deflateBound(&z, text.size()), '\0');
        z.next_in = (Bytef *)text.data();
        z.avail_in = text.size();
        z.next_out = (Bytef *)&deflated[0];
        z.avail_out = deflated.size();
        deflate(&z, Z_FINISH);
        deflated.resize(z.total_out);
        deflateEnd(&z);
        // The 18 is the 16 fixed header bytes plus this 2-byte length; the 8 is the checksum and
        // the text size. With 30 deflated bytes the block is 56 long, and 55 is stored as the
        // bytes 37 00 in hexadecimal.
        size_t blockLength = 18 + deflated.size() + 8;  // BSIZE holds this less one
        auto le = [&](uint32_t v, int n) {
            for (int i = 0; i < n; i++) out += (char)(v >> (8 * i));
        };
        // The explicit length matters: the literal contains zero bytes, and a string built without
        // it would stop at the first.
        out += std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
        le(blockLength - 1, 2);
        out += deflated;
        le(crc32(0, (const Bytef *)text.data(), text.size()), 4);
        le(text.size(), 4);
    }
    return out + std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0\x1b\0\x03\0\0\0\0\0\0\0\0\0", 28);
}

// gzread continues across concatenated members, so a file of many blocks comes back as one string.
// It also passes uncompressed files through unchanged, so a matching result alone does not prove
// that the file was compressed.
std::string gunzipFile(const std::string &path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) throw std::runtime_error("cannot open " + path);
    std::string out;
    char block[65536];
    int n;
    while ((n = gzread(gz, block, sizeof block)) > 0) out.append(block, n);
    gzclose(gz);
    return out;
}

const char *sourceName(Source s) {
    switch (s) {
    case Source::Plain: return "plain file";
    case Source::Gzip: return "gzip file";
    case Source::Bgzf: return "BGZF file";
    case Source::GzipDescriptor: return "gzip file descriptor";
    default: return "stdin";
    }
}

const Source allSources[5] = {Source::Plain, Source::Gzip, Source::Bgzf, Source::GzipDescriptor, Source::Stdin};

// Hands the open handle to readAllFrom, which closes it.
std::vector<Rec> readAllPath(const std::string &path, Reader reader) {
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeRead};
    kestroFile *sf = kestroOpen(&options);
    if (!sf) throw std::runtime_error("cannot open " + path);
    return readAllFrom(sf, reader);
}

// Passes each record back to the reader for reuse, so toRec must copy it before the next call.
// Takes over the handle and closes it after the extra read past the end.
std::vector<Rec> readAllFrom(kestroFile *sf, Reader reader) {
    std::vector<Rec> out;
    kestroRecord *r = nullptr;
    while ((r = reader(sf, r)) != nullptr) out.push_back(toRec(r));
    // Exhausted handles keep answering null.
    if (reader(sf, nullptr) != nullptr) throw std::runtime_error("read after the end gave a record");
    kestroClose(sf);
    return out;
}

// Lets kestroReadView stand in where a record reader is expected. The returned record belongs to
// the thread's single slot: the next call on the same thread frees it, whichever handle that call
// reads, and the caller must not free it. The record passed in is ignored.
kestroRecord *viewReader(kestroFile *sf, kestroRecord *) {
    thread_local std::unique_ptr<kestroRecord, void (*)(kestroRecord *)> copy(nullptr, kestroFreeRecord);
    copy.reset();
    kestroRecordView view;
    if (!kestroReadView(sf, &view)) return nullptr;
    auto text = [](kestroBytes b) { return b.length ? std::string(b.data, b.length) : std::string(); };
    Rec r{text(view.name), text(view.comment), text(view.sequence), text(view.quality),
          view.type == kestroTypeFastq};
    copy.reset(toRecord(r));
    // str, called by toRec, demands a zero byte after the text. The quality pointer may be null,
    // as for FASTA, and is then skipped.
    for (kestroString *s : {copy->name, copy->comment, copy->sequence, copy->quality})
        if (s) s->data[s->length] = 0;  // as a reader's strings are
    return copy.get();
}

// Records travel from the child as length-prefixed fields.
static void putField(std::string &out, const std::string &s) {
    out += std::to_string(s.size()) + ":" + s;
}

// Reads one field at `at` and moves `at` past it. From 0 in "4:chr10:" the colon is at 1, the
// length is 4, the field is "chr1" and `at` becomes 6, where the empty field "0:" starts. Lengths
// decide the ends, so fields may hold colons or newlines.
static std::string takeField(const std::string &in, size_t &at) {
    size_t colon = in.find(':', at);
    size_t n = std::stoul(in.substr(at, colon - at));
    std::string s = in.substr(colon + 1, n);
    at = colon + 1 + n;
    return s;
}

// Writer and parser must agree on the order: name, comment, sequence, quality, then one flag byte.
// A FASTA record r1 with sequence AC travels as "2:r10:2:AC0:-". Since the child's standard output
// is the channel, read must print nothing there itself.
std::vector<Rec> recordsFromChild(const std::string &stdinBytes, const std::function<std::vector<Rec>()> &read) {
    ChildResult child = runInChild(stdinBytes, [&read] {
        std::string out;
        for (const Rec &rec : read()) {
            for (const std::string *f : {&rec.name, &rec.comment, &rec.sequence, &rec.quality}) putField(out, *f);
            out += rec.hasQuality ? "Q" : "-";
        }
        fwrite(out.data(), 1, out.size(), stdout);
    });
    if (child.exitCode != 0) throw std::runtime_error("reading in a child failed: " + child.err);
    std::vector<Rec> out;
    const std::string &all = child.out;
    for (size_t at = 0; at < all.size();) {
        Rec r;
        r.name = takeField(all, at);
        r.comment = takeField(all, at);
        r.sequence = takeField(all, at);
        r.quality = takeField(all, at);
        r.hasQuality = all[at++] == 'Q';
        out.push_back(r);
    }
    return out;
}

std::vector<Rec> readAll(const std::string &bytes, Source source, Reader reader) {
    if (source == Source::Stdin) {
        return recordsFromChild(bytes, [reader] {
            kestroFile *sf = kestroOpen(&__defaultStdinOptions);
            std::vector<Rec> out;
            kestroRecord *r = nullptr;
            while ((r = reader(sf, r)) != nullptr) out.push_back(toRec(r));
            kestroClose(sf);
            return out;
        });
    }
    std::string path = tempPath(source == Source::Plain ? ".txt" : ".gz");
    // The block size splits the text into at most 16 blocks and is never 0: 100 bytes give 100 /
    // 16 + 1 = 7, so 15 blocks, and empty input gives 1.
    writeFile(path, source == Source::Plain  ? bytes
                    : source == Source::Bgzf ? bgzfBytes(bytes, bytes.size() / 16 + 1)
                                             : gzipBytes(bytes));
    std::vector<Rec> out;
    if (source == Source::GzipDescriptor) {
        int fd = open(path.c_str(), O_RDONLY);
        kestroFile *sf = kestroOpenFd(fd, path.c_str());
        if (!sf) throw std::runtime_error("cannot open " + path);
        out = readAllFrom(sf, reader);
        // Closed after readAllFrom is done, since the handle reads through this descriptor.
        close(fd);
    } else {
        out = readAllPath(path, reader);
    }
    unlink(path.c_str());
    return out;
}

// A child ends either by _exit after its body or by the library's exit on
// misuse, with its handles still open as the caller left them: under
// LeakSanitizer that is no leak, so the check at exit is off in children.
static bool inChild = false;
// LeakSanitizer finds this hook by its name, so it needs C linkage and default visibility. The
// parent keeps its leak check, because startChild sets inChild in the child's copy of memory
// alone.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return inChild; }

#if defined(__SANITIZE_ADDRESS__)
// This compiler's AddressSanitizer takes no lock of its allocator across
// fork(): a child forked while another thread is inside malloc waits on
// that thread's lock forever at its own first malloc (glibc's malloc locks
// its arenas across fork, so the library's children are safe without the
// sanitizer). Under it, a test forks once the process's other threads
// (workers, a codec's own threads) are all asleep, waiting for room or for
// input: none of them is then inside the allocator. The wait is bounded;
// a thread that never sleeps gets the fork as before.
static bool otherThreadsAsleep() {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return true;
    std::string self = std::to_string(gettid());
    bool asleep = true;
    while (struct dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.' || self == entry->d_name) continue;
        std::string stat = readFile(std::string("/proc/self/task/") + entry->d_name + "/stat");
        size_t nameEnd = stat.rfind(')');  // the state follows the name, which may hold spaces
        // In "123 (a b) S" the last parenthesis is at 8 and the state at 10. Any state other than
        // S counts as awake; a thread that has just ended has an empty stat and does not hold up
        // the fork.
        if (nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] != 'S') asleep = false;
    }
    closedir(tasks);
    return asleep;
}

// One look is just a snapshot, so three quiet ones in a row are required, about a millisecond
// apart, and any busy one restarts the count. After 2000 looks it gives up waiting.
static void waitForOtherThreadsToSleep() {
    int quietInARow = 0;
    for (int tries = 0; tries < 2000 && quietInARow < 3; tries++) {
        quietInARow = otherThreadsAsleep() ? quietInARow + 1 : 0;
        if (quietInARow < 3) usleep(1000);
    }
}
#else
static void waitForOtherThreadsToSleep() {}
#endif

namespace {

struct StartedChild {
    pid_t pid;
    std::string in, out, err;
};

// The three names are made before the fork, so both processes know them. Input and output go
// through files rather than pipes, so neither side can block on the other, however much is
// written.
StartedChild startChild(const std::string &stdinBytes, const std::function<void()> &body) {
    StartedChild child{-1, tempPath(".in"), tempPath(".out"), tempPath(".err")};
    writeFile(child.in, stdinBytes);
    // Text still buffered at the fork would be copied into the child and flushed into its captured
    // output as well.
    fflush(stdout);
    fflush(stderr);
    waitForOtherThreadsToSleep();
    child.pid = fork();
    if (child.pid == 0) {
        inChild = true;
        int fdIn = open(child.in.c_str(), O_RDONLY);
        int fdOut = open(child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fdErr = open(child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fdIn, 0);
        dup2(fdOut, 1);
        dup2(fdErr, 2);
        body();
        fflush(stdout);
        fflush(stderr);
        // _exit skips destructors and exit handlers, and keeps the child from returning into the
        // parent's test run. That is why the streams are flushed by hand just before.
        _exit(0);
    }
    return child;
}

// Waits first, so the files are complete when read. Either exitCode or signal is set, according to
// how the child ended; the other keeps its initial value.
ChildResult finishChild(const StartedChild &child) {
    int status = 0;
    waitpid(child.pid, &status, 0);
    ChildResult result;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = readFile(child.out);
    result.err = readFile(child.err);
    unlink(child.in.c_str());
    unlink(child.out.c_str());
    unlink(child.err.c_str());
    return result;
}

}  // namespace

ChildResult runInChild(const std::string &stdinBytes, const std::function<void()> &body) {
    return finishChild(startChild(stdinBytes, body));
}

// Results come in the order of bodies, because the oldest child is always awaited first, even if a
// later one has finished. With atOnce 2 and three bodies, the third starts once the first has
// ended. atOnce must be at least 1, as the front of an empty queue would be taken otherwise.
std::vector<ChildResult> runInChildren(const std::vector<std::function<void()>> &bodies, size_t atOnce) {
    std::vector<ChildResult> results;
    std::deque<StartedChild> running;
    for (const std::function<void()> &body : bodies) {
        if (running.size() >= atOnce) {
            results.push_back(finishChild(running.front()));
            running.pop_front();
        }
        running.push_back(startChild("", body));
    }
    for (const StartedChild &child : running) results.push_back(finishChild(child));
    return results;
}

ChildResult runCommand(const std::string &command) {
    std::string out = tempPath(".out"), err = tempPath(".err");
    // The shell applies these redirections to the last command in the text, so in "a; b" just the
    // output of b is captured.
    int status = system((command + " >'" + out + "' 2>'" + err + "' </dev/null").c_str());
    ChildResult result;
    if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = readFile(out);
    result.err = readFile(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return result;
}

// Takes the first candidate that holds a README.md, with KESTRO_CORPUS ahead of the built-in
// places. An empty result means no corpus was found, and callers must check for it, unless
// KESTRO_REQUIRE_CORPUS is non-empty, which turns that case into an exception.
std::string corpusDir() {
    const char *env = getenv("KESTRO_CORPUS");
    std::string candidates[] = {env ? env : "", KESTRO_SOURCE_DIR "/../shared/corpus", "/work/shared/corpus"};
    struct stat st;
    for (const std::string &dir : candidates)
        if (!dir.empty() && stat((dir + "/README.md").c_str(), &st) == 0) return dir;
    const char *required = getenv("KESTRO_REQUIRE_CORPUS");
    if (required && *required)
        throw std::runtime_error("the sample corpus is required (KESTRO_REQUIRE_CORPUS) but not found: set KESTRO_CORPUS");
    return "";
}

namespace {
void throwFailure(const kestroError *error, void *) { throw ThrownFailure(error); }
}  // namespace

// While this object lives, a reported library error becomes a ThrownFailure exception. Its end
// installs a null handler whatever was set before, so the end of an inner scope stops the throwing
// for an outer one too.
ScopedThrowingHandler::ScopedThrowingHandler() { kestroSetErrorHandler(throwFailure, nullptr); }
ScopedThrowingHandler::~ScopedThrowingHandler() { kestroSetErrorHandler(nullptr, nullptr); }
