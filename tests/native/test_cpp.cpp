// kestro.hpp, the C++ face: the reading rules through Reader against the C
// API's records, ownership and moves, failures thrown as kestro::Error only
// from the wrapper's own calls, and Writer's options and round trips.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "helpers.h"
#include "kestro.hpp"

namespace {

using kestro::FileType;

// The strings are copied because a view points into memory the reader uses again, so a Rec must
// not depend on it after the next record is read. The type comes from the caller, as a view does
// not say whether its record is FASTA or FASTQ.
Rec toRec(const kestro::RecordView &r, FileType type) {
    return Rec{std::string(r.name), std::string(r.comment), std::string(r.sequence), std::string(r.quality),
               type == FileType::Fastq};
}

// Starts at the reader's current record, not at the start of the input: a reader standing at the
// second of three records gives the last two.
std::vector<Rec> readRecords(kestro::Reader &reader) {
    std::vector<Rec> out;
    for (const kestro::RecordView &record : reader) out.push_back(toRec(record, reader.type()));
    return out;
}

// A pipe whose write end a thread fills with `bytes` and then closes.
struct FedPipe {
    // Closed by the destructor, so a FedPipe has to outlive the Reader made over its descriptor.
    // The tests declare the pipe first, and the reader is then destroyed before it.
    int readEnd = -1;
    std::thread feeder;
    explicit FedPipe(std::string bytes) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        readEnd = fds[0];
        // Writing needs its own thread: a pipe holds a limited amount, and a longer text written
        // before anything reads would block for good. The closure owns the descriptor number and
        // the moved bytes, so it uses no member of the struct.
        feeder = std::thread([fd = fds[1], bytes = std::move(bytes)] {
            // A reader that stops early makes the write fail with EPIPE,
            // not end the process.
            sigset_t pipeSignal;
            sigemptyset(&pipeSignal);
            sigaddset(&pipeSignal, SIGPIPE);
            // The signal mask belongs to the thread, so the test's own thread keeps its handling
            // of SIGPIPE.
            pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
            // A write may take fewer bytes than it was given, so the next one starts where the
            // last ended. Empty bytes skip the loop, and the reader meets the end of input at
            // once.
            for (size_t at = 0; at < bytes.size();) {
                ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                if (n <= 0) break;  // the reader went away
                at += (size_t)n;
            }
            ::close(fd);
        });
    }
    ~FedPipe() {
        ::close(readEnd);  // before the join: a feeder still writing then stops
        // A std::thread that is still joinable when destroyed ends the process, so the join cannot
        // be left out.
        feeder.join();
    }
};

// Every way a Reader can be made.
enum class From { Path, GzipPath, Stdin, Pipe, GzipPipe, Stream, GzipStream };
// Kept by hand beside the enum: a value added to From is tested only once it is listed here too.
const From everyOpener[] = {From::Path,     From::GzipPath, From::Stdin,     From::Pipe,
                            From::GzipPipe, From::Stream,   From::GzipStream};
// The default branch stands for GzipStream, so a new value without a case of its own would be
// reported as "gzip istream".
const char *fromName(From from) {
    switch (from) {
    case From::Path: return "path";
    case From::GzipPath: return "gzip path";
    case From::Stdin: return "stdin";
    case From::Pipe: return "pipe";
    case From::GzipPipe: return "gzip pipe";
    case From::Stream: return "istream";
    default: return "gzip istream";
    }
}

// The reading-rule tables are those of the C API's own rules.
std::vector<Rec> readThrough(From from, const std::string &text) {
    const kestro::Rules rules = kestro::Rules::Default;
    // Standard input has no gzip form here, because the reader refuses gzip data there, as
    // OpeningFailuresAreThrown checks.
    bool gzip = from == From::GzipPath || from == From::GzipPipe || from == From::GzipStream;
    std::string bytes = gzip ? gzipBytes(text) : text;
    switch (from) {
    case From::Path:
    case From::GzipPath: {
        std::string path = tempPath(gzip ? ".gz" : ".txt");
        writeFile(path, bytes);
        kestro::Reader reader(path, rules);
        std::vector<Rec> out = readRecords(reader);
        // The reader still has the file open at this point. On POSIX only the name goes now, and
        // the data lasts until the descriptor is closed.
        unlink(path.c_str());
        return out;
    }
    case From::Stdin:
        // A process has a single standard input, so this read goes through recordsFromChild, which
        // is given the bytes to feed. The rules are captured by value.
        return recordsFromChild(bytes, [rules] {
            kestro::Reader reader = kestro::Reader::fromStdin(rules);
            return readRecords(reader);
        });
    case From::Pipe:
    case From::GzipPipe: {
        // Declared before the reader, so that on return the reader is destroyed first, then the
        // pipe is closed and its feeder joined.
        FedPipe pipe(bytes);
        kestro::Reader reader = kestro::Reader::fromFd(pipe.readEnd, "", rules);
        return readRecords(reader);
    }
    // Serves both Stream and GzipStream. The bytes were compressed above if needed, and the reader
    // is not told which kind it gets. The stream is declared first because the reader draws on it.
    default: {
        std::istringstream stream(bytes);
        kestro::Reader reader = kestro::Reader::fromStream(stream, "", rules);
        return readRecords(reader);
    }
    }
}

// The C API's result for plain input is the reference, worked out once for each case and compared
// with all the openers. The test checks agreement only and does not look at what the tables
// themselves expect.
TEST(CppReader, EveryRuleReadsAsTheCApiReadsIt) {
    std::vector<ReadCase> cases = fastaReadCases();
    for (ReadCase &c : fastqReadCases()) cases.push_back(c);
    for (const ReadCase &c : cases) {
        std::vector<Rec> viaC = readAll(c.input, Source::Plain);
        for (From from : everyOpener)
            EXPECT_EQ(readThrough(from, c.input), viaC) << c.title << " from " << fromName(from);
    }
}

// Records are numbered from 0, so fastqText(2) holds read0 and read1. Each has 12 bases, the
// comment "c" and an '@' inside its quality, a character that also marks a header line.
std::string fastqText(int records, const std::string &prefix = "read") {
    std::string text;
    for (int i = 0; i < records; i++)
        text += "@" + prefix + std::to_string(i) + " c\nACGTACGTTGCA\n+\nIIIII@IIIIII\n";
    return text;
}

// A temporary file removed at the end of the test.
struct TempFile {
    std::string path;
    // Build it in place, as the tests do with emplace: a copy would remove the same path when it
    // is destroyed.
    explicit TempFile(const std::string &bytes, const std::string &suffix = ".txt") : path(tempPath(suffix)) {
        writeFile(path, bytes);
    }
    ~TempFile() { unlink(path.c_str()); }
};

// A record that lies whole in the read buffer is viewed there; the first
// (found after the search for a first marker) and one that runs past a fill
// are assembled in the handle's record and viewed there.
TEST(CppReader, RecordsAreViewsOfTheHandlesBytes) {
    TempFile file(fastqText(3) + std::string(100000, 'x'));  // a long tail grows the last quality
    kestro::Reader reader(file.path, kestro::Rules::Default);
    EXPECT_EQ(reader.type(), FileType::Fastq);
    std::vector<std::string> where;
    for (const kestro::RecordView &record : reader) {
        const kestroFile *handle = reader.handle();
        const kestroRecord *held = handle->record;
        // Both ends of the field have to lie inside the block. The caller passes the buffer's
        // capacity, so this shows which memory a field is in, not that the bytes there are
        // current.
        auto in = [](std::string_view field, const char *begin, uint64_t size) {
            return field.data() >= begin && field.data() + field.size() <= begin + size;
        };
        // The sequence decides the case and the other fields must agree with it, so a record split
        // between the buffer and the held record fails. In the other branch each view must begin
        // exactly where the held string begins.
        if (in(record.sequence, handle->buffer.data, handle->buffer.capacity)) {
            EXPECT_TRUE(in(record.name, handle->buffer.data, handle->buffer.capacity));
            EXPECT_TRUE(in(record.quality, handle->buffer.data, handle->buffer.capacity));
            where.push_back("buffer");
        } else {
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(record.name.data(), held->name->data);
            EXPECT_EQ(record.sequence.data(), held->sequence->data);
            EXPECT_EQ(record.quality.data(), held->quality->data);
            EXPECT_EQ(record.quality.size(), held->quality->length);
            where.push_back("record");
        }
    }
    // read0 is assembled as the first record, read1 lies whole in the buffer, and read2 is
    // assembled because its quality runs on into the long tail.
    EXPECT_EQ(where, (std::vector<std::string>{"record", "buffer", "record"}));
    EXPECT_EQ(reader.handle()->record, nullptr);  // freed by the library at the end
}

TEST(CppReader, BeginStandsAtTheCurrentRecordAndResetStartsAgain) {
    TempFile plain(fastqText(5)), gzip(gzipBytes(fastqText(5)), ".gz");
    for (const TempFile *file : {&plain, &gzip}) {
        kestro::Reader reader(file->path);
        std::vector<std::string> names;
        for (const kestro::RecordView &record : reader) {
            names.emplace_back(record.name);
            // Leaving here skips the loop's increment, so read1 stays the current record.
            if (names.size() == 2) break;
        }
        EXPECT_EQ(reader.begin()->name, "read1");  // still the record left at
        // An iterator keeps no place of its own: stepping it moves the reader. From read1, ++it
        // goes to read2 and it++ to read3, and a new begin() then stands at read3 as well.
        auto it = reader.begin();
        ++it;
        it++;
        EXPECT_EQ(it->name, "read3");
        // Counting the distance reads the input to its end, which is why begin() equals end() on
        // the next line.
        EXPECT_EQ(std::distance(reader.begin(), reader.end()), 2);  // read3 and read4
        EXPECT_TRUE(reader.begin() == reader.end());
        reader.reset();
        EXPECT_EQ(readRecords(reader).size(), 5u);
        // This second reset is made after a full read, so it also shows that a reader at its end
        // can start again.
        reader.reset();
        EXPECT_EQ(reader.begin()->name, "read0");
    }
}

TEST(CppReader, ResetOnStandardInputKeepsItsRecordAndOnAStreamThrows) {
    // The child sends back one record read before the reset and three read after it, which makes
    // the four counted below.
    std::vector<Rec> again = recordsFromChild(fastqText(3), [] {
        kestro::Reader reader = kestro::Reader::fromStdin();
        std::vector<Rec> out = {toRec(*reader.begin(), reader.type())};
        // Remembered by address. If the reset replaced the record, the child returns an empty
        // list, and the parent sees 0 records where it asks for 4.
        const kestroRecord *held = reader.handle()->record;
        reader.reset();
        // The library keeps standard input's record for the next read.
        if (reader.handle()->record != held) return std::vector<Rec>();
        for (Rec &r : readRecords(reader)) out.push_back(r);
        return out;
    });
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[0].name, "read0");
    EXPECT_EQ(again[1].name, "read0");
    EXPECT_EQ(again[3].name, "read2");

    // Both sources are built on every pass and only one is read. The unused pipe does no harm,
    // since its destructor closes the read end and joins the feeder.
    for (From from : {From::Pipe, From::Stream}) {
        std::string text = fastqText(3);
        FedPipe pipe(text);
        std::istringstream stream(text);
        kestro::Reader reader = from == From::Pipe ? kestro::Reader::fromFd(pipe.readEnd, "reads")
                                                   : kestro::Reader::fromStream(stream, "reads");
        // One record is taken before the reset, so that the checks at the end can tell a reader
        // left in place from one that lost its position.
        EXPECT_EQ(reader.begin()->name, "read0");
        try {
            reader.reset();
            ADD_FAILURE() << "reset of a stream did not throw";
        } catch (const kestro::Error &error) {
            EXPECT_EQ(error.kind(), kestro::ErrorKind::Misuse);
            EXPECT_STREQ(error.what(), "Cannot rewind reads: a stream can be read only once.");
            EXPECT_STREQ(error.filename(), "reads");
        }
        // Where it was: the next record follows.
        auto it = reader.begin();
        EXPECT_EQ(it->name, "read0");
        ++it;
        EXPECT_EQ(it->name, "read1");
    }
}

// The count takes in "." and ".." and the descriptor opendir itself uses, so it is higher than the
// number of files the test holds. Only the difference between two calls means something.
size_t openDescriptors() {
    size_t n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (readdir(dir)) n++;
    closedir(dir);
    return n;
}

TEST(CppPool, SizeIsSetAndAValueOutOfRangeThrows) {
    int size = kestro::workerThreads();
    kestro::setWorkerThreads(3);
    EXPECT_EQ(kestro::workerThreads(), 3);
    // A refused value must leave the setting as it was, so 3 is read back after each throw. The
    // exception is std::invalid_argument, not kestro::Error.
    for (int wrong : {-2, 257}) {
        EXPECT_THROW(kestro::setWorkerThreads(wrong), std::invalid_argument) << wrong;
        EXPECT_EQ(kestro::workerThreads(), 3) << wrong;
    }
    // Puts back the size found at the start, so that the tests that follow do not run with 3
    // threads.
    kestro::setWorkerThreads(size);
}

TEST(CppReader, MovesHandTheHandleOverAndCloseItOnce) {
    TempFile a(fastqText(3, "a")), b(fastqText(3, "b"));
    // The counts below are relative to this one: two readers open give before + 2, the move
    // assignment that closes b's file gives before + 1, and dropping the last handle gives before
    // again.
    size_t before = openDescriptors();
    kestro::Reader first(a.path);
    auto it = first.begin();
    EXPECT_EQ(it->name, "a0");
    kestro::Reader second(std::move(first));
    // A reader moved from acts as an empty one: null handle, unknown type, nothing to iterate
    // over, and a reset that does nothing.
    EXPECT_FALSE(first.isOpen());
    EXPECT_EQ(first.handle(), nullptr);
    EXPECT_EQ(first.type(), FileType::Unknown);
    EXPECT_TRUE(first.begin() == first.end());
    first.reset();  // nothing to reset
    ++it;           // the loop goes on in the reader moved to
    EXPECT_EQ(it->name, "a1");
    EXPECT_EQ(second.begin()->name, "a1");

    kestro::Reader third(b.path);
    EXPECT_EQ(openDescriptors(), before + 2);
    third = std::move(second);  // b's handle is closed, a's goes on from a1
    EXPECT_EQ(openDescriptors(), before + 1);
    std::vector<Rec> rest = readRecords(third);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].name, "a1");
    EXPECT_EQ(rest[1], fq("a2", "c", "ACGTACGTTGCA", "IIIII@IIIIII"));
    first = std::move(third);
    EXPECT_FALSE(third.isOpen());
    // Assigning an empty reader is a way to close the one held. The readers moved from earlier no
    // longer own the handle, so it is closed this once.
    first = kestro::Reader();
    EXPECT_EQ(openDescriptors(), before);
}

// The thread's error handler, as a value.
struct Handler {
    kestroErrorHandler function;
    void *context;
    // The context counts as well as the function: the same function with another context is a
    // different handler.
    bool operator==(const Handler &o) const { return function == o.function && context == o.context; }
};
Handler currentHandler() {
    Handler h;
    h.function = kestroGetErrorHandler(&h.context);
    return h;
}

// What a call through the wrapper threw.
template <class Call>
std::optional<kestro::Error> failureOf(Call call) {
    // Only kestro::Error is caught. Any other exception goes on to the test framework and fails
    // the test there. The error is returned by value, so it can be examined after the reader or
    // writer that threw it is gone.
    try {
        call();
    } catch (const kestro::Error &error) {
        return error;
    }
    return std::nullopt;
}

void expectFailure(const std::optional<kestro::Error> &failure, kestro::ErrorKind kind, int code,
                   const std::string &filename, const std::string &message) {
    // ASSERT leaves this function only, so the calling test goes on. It must come first, because
    // the lines below read through the optional. A code of 0 is expected where no errno value
    // belongs to the failure.
    ASSERT_TRUE(failure.has_value()) << "nothing thrown; expected: " << message;
    EXPECT_EQ(failure->kind(), kind) << message;
    EXPECT_EQ(failure->code(), code) << message;
    EXPECT_EQ(failure->filename(), filename) << message;
    EXPECT_EQ(failure->what(), message);
}

TEST(CppErrors, OpeningFailuresAreThrown) {
    std::string missing = tempPath(".missing");
    try {
        kestro::Reader reader(missing);
        ADD_FAILURE() << "a missing path opened";
    } catch (const kestro::FileNotFound &error) {
        EXPECT_EQ(error.kind(), kestro::ErrorKind::NotFound);
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_EQ(error.filename(), missing);
        EXPECT_EQ(error.what(), "File " + missing + " does not exist.");
        const std::runtime_error &plain = error;  // catchable as a standard exception
        EXPECT_EQ(plain.what(), "File " + missing + " does not exist.");
    }
    // The errno is ENOENT as for the missing input above, but a failed open for writing has the
    // kind Write, not NotFound.
    expectFailure(failureOf([] { kestro::Writer writer("/nonexistent-dir/out.fa", FileType::Fasta); }),
                  kestro::ErrorKind::Write, ENOENT, "/nonexistent-dir/out.fa",
                  "Failed to write /nonexistent-dir/out.fa: No such file or directory");
    // Nothing ever opens the other end of this fifo. An ordinary open for reading would wait for a
    // writer, so the refusal has to come without that wait.
    std::string fifo = tempPath(".fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    expectFailure(failureOf([&] { kestro::Reader reader(fifo); }), kestro::ErrorKind::Input, 0, fifo,
                  "Cannot read " + fifo + ": a pipe cannot be rewound; give its data on standard input.");
    unlink(fifo.c_str());
    std::string out = tempPath(".fq.gz");
    kestro::WriteOptions badLevel;
    badLevel.gzip = true;
    // 13 is just past 12, the highest level the round trip test uses. The message names both
    // settings, and threads shows as -1 because it was left alone.
    badLevel.level = 13;
    expectFailure(failureOf([&] { kestro::Writer writer(out, FileType::Fastq, badLevel); }),
                  kestro::ErrorKind::Misuse, EINVAL, out,
                  "Cannot write " + out + ": gzip level 13 or threads -1 out of range");
    kestro::WriteOptions badZstd;
    badZstd.zstd = true;
    badZstd.level = 23;
    expectFailure(failureOf([&] { kestro::Writer writer(out, FileType::Fastq, badZstd); }),
                  kestro::ErrorKind::Misuse, EINVAL, out,
                  "Cannot write " + out + ": zstd level 23 or threads -1 out of range");
    // Takes the bad level away first, so that the only thing left to refuse is asking for gzip and
    // zstd together.
    badZstd.level = -1;
    badZstd.gzip = true;
    expectFailure(failureOf([&] { kestro::Writer writer(out, FileType::Fastq, badZstd); }),
                  kestro::ErrorKind::Misuse, EINVAL, out, "Cannot write " + out + ": gzip or zstd, not both");
    expectFailure(failureOf([&] { kestro::Writer writer(out, FileType::Unknown); }), kestro::ErrorKind::Misuse,
                  EINVAL, out, "Cannot write " + out + ": FASTA or FASTQ must be chosen");
    unlink(out.c_str());
    EXPECT_EQ(currentHandler(), (Handler{nullptr, nullptr}));

    // These bytes are the start of a gzip header, enough for the input to be recognised. The child
    // prints the kind and the message, or -1 if nothing was thrown, and its exit code of 0 shows
    // that the failure did not end the process.
    ChildResult child = runInChild("\x1f\x8b\x08", [] {
        auto failure = failureOf([] { kestro::Reader::fromStdin(); });
        printf("%d %s", failure ? (int)failure->kind() : -1, failure ? failure->what() : "");
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, std::to_string((int)kestro::ErrorKind::Input) +
                             " stdin is a gzip file, please use zcat or gunzip to decompress");
}

// A stream buffer that fails once `good` bytes are out.
struct FailingBuffer : std::streambuf {
    std::string text;
    explicit FailingBuffer(std::string good) : text(std::move(good)) {
        // The whole text is made readable at once, so underflow is reached only when it is used
        // up. The pointers lead into this object's own string, so the object has to stay where it
        // was built.
        setg(text.data(), text.data(), text.data() + text.size());
    }
    // std::istream catches what its buffer throws during a read and sets its bad bit, so the
    // reader sees a stream gone bad, not this exception.
    int_type underflow() override { throw std::runtime_error("device gone"); }
};

TEST(CppErrors, DamagedInputThrowsAfterTheRecordsBeforeIt) {
    std::string text = fastqText(20000);
    std::vector<Rec> all = readAll(text, Source::Plain);
    std::string gz = gzipBytes(text);
    std::string corrupt = gz;
    // A gzip trailer is 8 bytes, the CRC-32 and then the length, 4 bytes each. The sixth byte from
    // the end is thus the third of the CRC, and the length stays right.
    corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
    struct {
        const char *title;
        std::string bytes;  // unused where the stream itself fails
        bool streamFails;
        kestro::ErrorKind kind;
        int code;
        std::string reason;
        // True only where records are sure to come out before the failure. Where it is false the
        // number of records is left open, not required to be 0.
        bool someRecordsFirst;
    } cases[] = {
        {"gzip cut in half", gz.substr(0, gz.size() / 2), false, kestro::ErrorKind::Data, 0,
         "unexpected end of file", true},
        {"gzip with a damaged check", corrupt, false, kestro::ErrorKind::Data, 0, "incorrect data check", false},
        {"gzip followed by other data", gz + "junk", false, kestro::ErrorKind::Data, 0,
         "trailing data after a gzip member is not gzip", false},
        {"istream that goes bad halfway", "", true, kestro::ErrorKind::Read, EIO, "Input/output error", true},
    };
    for (const auto &c : cases) {
        for (From from : {From::Path, From::Pipe, From::Stream}) {
            if (c.streamFails && from != From::Stream) continue;
            // Optional, so that each pass makes only the source it needs, and outside the lambda,
            // so that the source outlives the reader made inside it.
            std::optional<TempFile> file;
            std::optional<FedPipe> pipe;
            std::istringstream stream(c.bytes);
            // Half of the text may stop in the middle of a record. The count at the end of the
            // loop therefore allows two records fewer than the C API finds in the same half.
            FailingBuffer failing(text.substr(0, text.size() / 2));
            std::istream failingInput(&failing);
            std::string name = "input";
            // The path serves as the name for a file, while the other sources keep "input". The
            // expected message is built from whichever it is.
            if (from == From::Path) name = file.emplace(c.bytes, ".gz").path;
            if (from == From::Pipe) pipe.emplace(c.bytes);
            std::vector<Rec> got;
            auto failure = failureOf([&] {
                kestro::Reader reader = from == From::Path   ? kestro::Reader(name)
                                        : from == From::Pipe ? kestro::Reader::fromFd(pipe->readEnd, name)
                                                             : kestro::Reader::fromStream(
                                                                   c.streamFails ? failingInput : stream, name);
                try {
                    for (const kestro::RecordView &record : reader) got.push_back(toRec(record, reader.type()));
                } catch (...) {
                    // After a failure the reader must stand at its end, so that a caller who
                    // catches the error and loops again gets no damaged records. The exception
                    // then goes on to failureOf.
                    EXPECT_TRUE(reader.begin() == reader.end()) << "records after a failure";
                    throw;
                }
            });
            std::string where = std::string(c.title) + " from " + fromName(from);
            expectFailure(failure, c.kind, c.code, name, "Failed to read " + name + ": " + c.reason);
            // Strictly fewer: even with a fault in the last bytes, some record is held back.
            // Stopping here also keeps std::equal from running past the end of `all`.
            ASSERT_LT(got.size(), all.size()) << where;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << where;
            if (c.someRecordsFirst) EXPECT_GT(got.size(), 0u) << where;
            // Every record read whole before a stream failed comes out
            // first (but the last, whose end the next byte confirms).
            if (c.streamFails)
                EXPECT_GE(got.size() + 2, readAll(text.substr(0, text.size() / 2), Source::Plain).size()) << where;
        }
    }
    EXPECT_EQ(currentHandler(), (Handler{nullptr, nullptr}));
}

// ---- writing

TEST(CppWriter, OptionsReachTheOutput) {
    kestro::WriteOptions defaults, wrappedUpper, lowerNoComment;
    wrappedUpper.lineWidth = 3;
    wrappedUpper.letterCase = kestro::LetterCase::Upper;
    lowerNoComment.letterCase = kestro::LetterCase::Lower;
    lowerNoComment.includeComment = false;
    // With a width of 3, acGTn becomes ACG and TN. The empty record r2 still takes four lines in
    // FASTQ but only its header line in FASTA.
    struct {
        const char *title;
        FileType format;
        kestro::WriteOptions options;
        std::string expected;
    } cases[] = {
        {"FASTQ", FileType::Fastq, defaults, "@r1 c 1\nacGTn\n+\nII@II\n@r2\n\n+\n\n"},
        {"FASTQ lower, no comment", FileType::Fastq, lowerNoComment, "@r1\nacgtn\n+\nII@II\n@r2\n\n+\n\n"},
        {"FASTA", FileType::Fasta, defaults, ">r1 c 1\nacGTn\n>r2\n"},
        {"FASTA wrapped, upper", FileType::Fasta, wrappedUpper, ">r1 c 1\nACG\nTN\n>r2\n"},
    };
    const std::string sequence = "acGTn";
    // Taken by reference without const, because the compression flags are written into the table's
    // own options. Both are set on every pass, so none carries over from the pass before.
    for (auto &c : cases) {
        for (int compression : {0, 1, 2}) {  // plain, gzip, zstd
            bool gzip = compression == 1, zstd = compression == 2;
            c.options.gzip = gzip;
            c.options.zstd = zstd;
            std::string path = tempPath(gzip ? ".gz" : zstd ? ".zst" : ".txt");
            kestro::Writer out(path, c.format, c.options);
            EXPECT_EQ(out.type(), c.format);
            out.write("r1", "c 1", sequence, "II@II");
            out.write(kestro::RecordView{"r2", "", "", ""});
            out.close();
            EXPECT_FALSE(out.isOpen());
            // The options may change the case of the letters, but only in the output: the string
            // passed in must keep its own.
            EXPECT_EQ(sequence, "acGTn") << "the caller's sequence changed";
            std::string bytes = readFile(path);
            // Tested in both directions: gzip output must begin with these two bytes, and plain or
            // zstd output must not.
            EXPECT_EQ(bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b', gzip) << c.title;
            // zstd: a frame after the skippable frame holding its size.
            EXPECT_EQ(bytes.compare(0, 4, "\x50\x2a\x4d\x18") == 0, zstd) << c.title;
            // The zstd output is unpacked by the zstd program, which therefore has to be installed
            // where the tests run.
            std::string text = gzip ? gunzipFile(path)
                               : zstd ? runCommand("zstd -q -d -c '" + path + "'").out
                                      : bytes;
            EXPECT_EQ(text, c.expected) << c.title << (gzip ? " gzip" : zstd ? " zstd" : "");
            unlink(path.c_str());
        }
    }
    // printf holds its text back when standard output is not a terminal, so the order comes out
    // right only if the writer respects what is already waiting. The last printf shows that close
    // leaves standard output usable.
    ChildResult child = runInChild("", [] {
        printf("first\n");
        kestro::Writer out = kestro::Writer::toStdout(FileType::Fasta);
        out.write("r", "", "AC");
        out.close();
        printf("last\n");
    });
    EXPECT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, "first\n>r\nAC\nlast\n");
}

TEST(CppWriter, RoundTripsThroughTheReader) {
    std::string longSequence, longQuality;
    for (int i = 0; i < 300000; i++) {
        longSequence += "ACGTN"[i % 5];
        // Runs through the 94 characters from '!' to '~': i = 93 gives '~' and i = 94 gives '!'
        // again. The quality thus holds '@', '+' and '>', which mark lines elsewhere in the
        // formats.
        longQuality += (char)('!' + i % 94);
    }
    // The first quality begins with '@', as a header would. The third record holds zero bytes and
    // bytes above 127, and its lengths are given because a string made from a bare literal would
    // stop at the first zero.
    std::vector<Rec> records = {
        fq("r1", "lane=1 x", "ACGT", "@III"),
        fq("long", "", longSequence, longQuality),
        fq(std::string("n\0ul\xff", 5), std::string("\x80", 1), std::string("A\0C", 3), std::string("!\0!", 3)),
    };
    for (int i = 0; i < 5000; i++) records.push_back(fq("many" + std::to_string(i), "", "ACGTTGCA", "IIIIIIII"));
    struct {
        bool gzip;
        int level, threads;
    } settings[] = {{false, -1, -1}, {true, -1, -1}, {true, 0, 0}, {true, 1, 2}, {true, 12, 0}};
    // Filled in the order of the settings, and the checks at the end go by index: 0 is plain, 2 is
    // level 0, 3 is level 1 and 4 is level 12. Reordering the table means changing them.
    std::vector<size_t> sizes;
    for (const auto &s : settings) {
        kestro::WriteOptions options;
        options.gzip = s.gzip;
        options.level = s.level;
        options.threads = s.threads;
        std::string path = tempPath(s.gzip ? ".fq.gz" : ".fq");
        {
            kestro::Writer out(path, FileType::Fastq, options);
            for (const Rec &r : records) out.write(r.name, r.comment, r.sequence, r.quality);
        }  // closed by its destructor
        kestro::Reader in(path);
        EXPECT_EQ(readRecords(in), records) << "gzip " << s.gzip << " level " << s.level << " threads " << s.threads;
        sizes.push_back(readFile(path).size());
        unlink(path.c_str());
    }
    // Stored data is not made smaller, and the gzip framing comes on top, so the file is larger
    // than the plain one.
    EXPECT_GT(sizes[2], sizes[0]) << "level 0 stores";
    EXPECT_LT(sizes[4], sizes[3]) << "level 12 is smaller than level 1";
}

TEST(CppWriter, MovesHandTheHandleOverAndAssignmentClosesTheOldOne) {
    std::string a = tempPath(".fa"), b = tempPath(".fa");
    kestro::Writer first(a, FileType::Fasta);
    first.write("a1", "", "AC");
    kestro::Writer second(std::move(first));
    EXPECT_FALSE(first.isOpen());
    EXPECT_EQ(first.type(), FileType::Unknown);
    first.close();  // nothing to close
    // The filename is empty because the name left with the handle. The writer closed further down
    // still has its name and reports it.
    expectFailure(failureOf([&] { first.write("x", "", "A"); }), kestro::ErrorKind::Misuse, 0, "",
                  "Cannot write to a closed writer.");
    second.write("a2", "", "GT");
    kestro::Writer third(b, FileType::Fasta);
    third.write("b1", "", "TT");
    third = std::move(second);  // b is written out and closed
    // Read straight after the assignment, to show that b was written out then and not at some
    // later destructor.
    EXPECT_EQ(readFile(b), ">b1\nTT\n");
    third.close();
    // a1 was written through the first writer and a2 through the second, so data not yet written
    // out must move along with the handle.
    EXPECT_EQ(readFile(a), ">a1\nAC\n>a2\nGT\n");
    expectFailure(failureOf([&] { third.write("x", "", "A"); }), kestro::ErrorKind::Misuse, 0, a,
                  "Cannot write to a closed writer.");
    unlink(a.c_str());
    unlink(b.c_str());
}

// /dev/full takes the open and fails every write with ENOSPC.
TEST(CppWriter, FullDiskIsThrownAndTheProcessGoesOn) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    for (bool gzip : {false, true}) {
        // One record stays in the buffers until close; many fill them.
        for (int records : {1, 50000}) {
            kestro::WriteOptions options;
            options.gzip = gzip;
            // Set before each call, so that after a throw it names the call that was running, and
            // put back to "nothing" if both succeed.
            const char *thrownBy = "nothing";
            std::optional<kestro::Error> failure;
            {
                kestro::Writer out("/dev/full", FileType::Fastq, options);
                try {
                    thrownBy = "write";
                    // A record takes 30 bytes as text, so 50000 of them make about 1.5 MB.
                    for (int i = 0; i < records; i++) out.write("read", "", "ACGTACGTAC", "IIIIIIIIII");
                    thrownBy = "close";
                    out.close();
                    thrownBy = "nothing";
                } catch (const kestro::Error &error) {
                    failure = error;
                }
            }  // after a thrown failure the destructor is quiet
            std::string where = std::string(gzip ? "gzip, " : "plain, ") + std::to_string(records) + " records";
            expectFailure(failure, kestro::ErrorKind::Write, ENOSPC, "/dev/full",
                          "Failed to write /dev/full: No space left on device");
            // With many records either call may be the one that throws, as that depends on when
            // the buffers empty, so only the single record is held to close.
            if (records == 1) EXPECT_STREQ(thrownBy, "close") << where;
        }
    }
    EXPECT_EQ(currentHandler(), (Handler{nullptr, nullptr}));
}

TEST(CppWriter, DestructorClosesAndAFailureThereEndsTheProcessAsInC) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // The writer is destroyed as the lambda ends, with its record still unwritten. The process is
    // expected to stop there, so this runs in a child.
    ChildResult child = runInChild("", [] {
        kestro::Writer out("/dev/full", FileType::Fasta);
        out.write("r", "", "ACGT");
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.err, "Failed to write /dev/full: No space left on device\n");
}

// ---- the handler is the wrapper's only inside the wrapper's calls

struct ThrownByCallersHandler {
    // Carries the context's value out, which shows that the handler was given the right pointer.
    // The type has no tie to kestro::Error, so the two cannot be taken for each other.
    int value;
};
void callersHandler(const kestroError *, void *context) { throw ThrownByCallersHandler{*(int *)context}; }

TEST(CppScope, ACallersHandlerIsPutBackAfterEveryCall) {
    int context = 42;
    kestroSetErrorHandler(callersHandler, &context);
    std::string missing = tempPath(".missing");
    // If the caller's handler were the one called here, ThrownByCallersHandler would come out and
    // this check would fail.
    EXPECT_THROW(kestro::Reader reader(missing), kestro::FileNotFound);
    EXPECT_EQ(currentHandler(), (Handler{callersHandler, &context}));
    std::string gz = gzipBytes(fastqText(10));
    // Cuts 3 of the trailer's 8 bytes. The compressed data is whole, so the fault lies at the very
    // end of the input.
    TempFile truncated(gz.substr(0, gz.size() - 3), ".gz");
    EXPECT_THROW(
        {
            kestro::Reader reader(truncated.path);
            for (const kestro::RecordView &record : reader) (void)record;
        },
        kestro::Error);
    EXPECT_EQ(currentHandler(), (Handler{callersHandler, &context}));
    // A C call now goes to the caller's handler.
    kestroOpenOptions options = {missing.c_str(), false, seqOpenModeRead};
    try {
        kestroOpen(&options);
        ADD_FAILURE() << "a missing path opened";
    } catch (const ThrownByCallersHandler &thrown) {
        EXPECT_EQ(thrown.value, 42);
    }
    // The context is a local variable, so the handler must go before the test returns. Other tests
    // also expect to find no handler set.
    kestroSetErrorHandler(nullptr, nullptr);
}

// A stream buffer whose first read waits until released, saying when it
// has begun to wait.
struct BlockingBuffer : std::streambuf {
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are read and written under the mutex. The reading thread sets `waiting` and the
    // test sets `released`.
    bool waiting = false, released = false;
    std::string text = ">r\nAC\n";
    int_type underflow() override {
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        changed.notify_all();
        // The wait gives up the mutex, so the test can take it and set the flag. Once released,
        // later calls pass straight through.
        changed.wait(lock, [this] { return released; });
        // On the first call no read area is set, so gptr() is null and the text is handed out.
        // When its 6 bytes are used up, gptr() stands at the end and the answer is end of file.
        if (gptr() == text.data() + text.size()) return traits_type::eof();
        setg(text.data(), text.data(), text.data() + text.size());
        return traits_type::to_int_type(text[0]);
    }
};

TEST(CppScope, CCallsOutsideTheWrapperStillEndTheProcess) {
    std::string missing = tempPath(".missing");
    std::string expected = "File " + missing + " does not exist.\n";
    // On the same thread, between the wrapper's calls.
    TempFile file(fastqText(2));
    ChildResult sameThread = runInChild("", [&] {
        kestro::Reader reader(file.path);
        // Returning early lets the child end normally, and the exit code of 1 asked for below is
        // then missing.
        if (reader.begin()->name != "read0") return;
        kestroOpenOptions options = {missing.c_str(), false, seqOpenModeRead};
        kestroOpen(&options);
    });
    EXPECT_EQ(sameThread.exitCode, 1);
    EXPECT_EQ(sameThread.err, expected);
    // On another thread while this one is inside a wrapper call.
    ChildResult otherThread = runInChild("", [&] {
        BlockingBuffer buffer;
        std::istream input(&buffer);
        std::thread wrapper([&] {
            kestro::Reader reader = kestro::Reader::fromStream(input);
            for (const kestro::RecordView &record : reader) (void)record;
        });
        {
            std::unique_lock<std::mutex> lock(buffer.mutex);
            // Makes sure the other thread is inside the reader's read before the C call is made.
            // Without it the call could come too early and the test would show nothing.
            buffer.changed.wait(lock, [&] { return buffer.waiting; });
        }
        kestroOpenOptions options = {missing.c_str(), false, seqOpenModeRead};
        kestroOpen(&options);
        // Reached only if the C call returned. The text then spoils the empty output expected
        // below, and the lines after it release the blocked thread so that the child can finish
        // and not hang.
        printf("not ended\n");
        {
            std::lock_guard<std::mutex> lock(buffer.mutex);
            buffer.released = true;
        }
        buffer.changed.notify_all();
        wrapper.join();
    });
    EXPECT_EQ(otherThread.exitCode, 1);
    EXPECT_EQ(otherThread.out, "");
    EXPECT_EQ(otherThread.err, expected);
}

}  // namespace
