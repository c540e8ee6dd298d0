// Misuse: a call the handle cannot serve ends the process with status 1 and
// one line on standard error; a call it can serve goes on. Every kind of
// handle meets every call in one table, so that no combination goes
// untried. (Normal buffers only: with tiny ones the file without a marker
// ends at a fill boundary and reads as exhausted.)
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "helpers.h"

using namespace kestro_internal;

namespace {

const std::string fastaText = ">r1 c\nACGT\n>r2\nGG\n";
const std::string fastqText = "@r1 c\nACGT\n+\nIIII\n@r2\nGG\n+\nHH\n";
// Holds neither '>' nor '@', so the file opens but has no type that either of the typed readers
// would accept.
const std::string unmarkedText = "no record marker here\n";

// The order is shared by callNames and by the expected columns of each HandleRow, which are
// indexed with these values. A new call goes before callCount, in all three places at the same
// position.
enum Call { Read, ReadFasta, ReadFastq, WriteFasta, WriteFastq, Reset, callCount };
const char *const callNames[callCount] = {"kestroRead",       "kestroReadFasta",  "kestroReadFastq",
                                          "kestroWriteFasta", "kestroWriteFastq", "kestroReset"};

// One record serves both writers: its quality is as long as its sequence, as FASTQ needs, and the
// FASTA writer is given it as well. The caller does not free it, since it is made in a child that
// ends soon after.
kestroRecord *recordToWrite() {
    kestroRecord *r = newRecord(kestroTypeFastq);
    appendBytes(r->name, "w", 1);
    appendBytes(r->sequence, "AC", 2);
    appendBytes(r->quality, "II", 2);
    return r;
}

// Results are dropped, because the tests judge a call by the exit status and standard error of the
// process alone. Each read passes no record and each write no options, so nothing but the handle
// can cause a refusal.
void makeCall(kestroFile *sf, Call call) {
    switch (call) {
    case Read: kestroRead(sf, nullptr); break;
    case ReadFasta: kestroReadFasta(sf, nullptr); break;
    case ReadFastq: kestroReadFastq(sf, nullptr); break;
    case WriteFasta: kestroWriteFasta(sf, recordToWrite(), nullptr); break;
    case WriteFastq: kestroWriteFastq(sf, recordToWrite(), nullptr); break;
    default: kestroReset(sf); break;
    }
}

// Handles are opened in the child, which ends without closing them: the
// options records are never freed.
kestroFile *openPath(const std::string &path, seqOpenMode mode, bool gzip = false) {
    // A handle keeps its options for as long as it lives, so they go on the heap with a path of
    // their own; a local record would be gone once this function returned.
    return kestroOpen(new kestroOpenOptions{strdup(path.c_str()), gzip, mode});
}

// Gives back a handle that has already taken one record, and with it a type, so that the table can
// try the calls on it in that state too.
kestroFile *afterWriting(kestroFile *sf, Call write) {
    makeCall(sf, write);
    return sf;
}

int64_t readFastqText(void *context, void *buffer, uint64_t size) {
    // The context is the offset of the next byte and moves on with each call. For the 30 bytes of
    // fastqText and a size of 20 the calls return 20, 10 and then 0, which marks the end.
    size_t &at = *static_cast<size_t *>(context);
    size_t n = std::min<size_t>(size, fastqText.size() - at);
    memcpy(buffer, fastqText.data() + at, n);
    at += n;
    return (int64_t)n;
}

// The names are made once in the parent, so that it can remove the files after the children have
// ended. All children that write use the same output path, one after the other.
struct Paths {
    std::string fasta = tempPath(".fa"), fastq = tempPath(".fq"), fastqGz = tempPath(".fq.gz"),
                unmarked = tempPath(".txt"), output = tempPath(".out");
};

struct HandleRow {
    const char *title;
    std::string stdinBytes;
    // Called inside the child and never in the parent, because a refused call ends the process;
    // for the rows that write a first record, so could the opening itself.
    std::function<kestroFile *(const Paths &)> open;
    std::string expected[callCount];  // "" where the call is served
};

// The empty string stands for success throughout: status 0 and nothing on standard error.
const std::string served;
// Messages are compared with the whole of standard error, so each carries its newline, and a
// second line of output would fail the row.
const std::string fastaFromFastq = "Cannot read fasta record from a fastq file.\n";
const std::string fastqFromFasta = "Cannot read fastq record from a fasta file.\n";
const std::string readWriteHandle = "Cannot read from a file opened in write mode.\n";
const std::string writeReadHandle = "Cannot write to a file opened in read mode.\n";
// The name is the one the stream was opened with, such as "reads"; descriptor 0 opened without a
// name is called "stdin".
std::string rewindStream(const std::string &name) {
    return "Cannot rewind " + name + ": a stream can be read only once.\n";
}

// Whether kestroReset is served depends on how the input was opened: standard input through the
// default options can be rewound, while the same descriptor given to kestroOpenFd cannot, nor can
// a read function. Write handles accept a reset, and also a record of the other format after their
// first one.
std::vector<HandleRow> handleRows() {
    // The rows outlive this function, so the lambdas below that use the stdout and descriptor
    // helpers capture them by value; a reference would dangle by the time the test opens a handle.
    auto stdinHandle = [](const Paths &) { return kestroOpen(&__defaultStdinOptions); };
    auto stdoutHandle = [] { return kestroOpen(&__defaultStdoutOptions); };
    auto gzipDescriptor = [] { return kestroOpenWriteFd(1, true, nullptr); };
    // Read, ReadFasta, ReadFastq, WriteFasta, WriteFastq, Reset
    return {
        {"FASTA file", "", [](const Paths &p) { return openPath(p.fasta, seqOpenModeRead); },
         {served, served, fastqFromFasta, writeReadHandle, writeReadHandle, served}},
        {"FASTQ file", "", [](const Paths &p) { return openPath(p.fastq, seqOpenModeRead); },
         {served, fastaFromFastq, served, writeReadHandle, writeReadHandle, served}},
        {"FASTQ gzip file", "", [](const Paths &p) { return openPath(p.fastqGz, seqOpenModeRead); },
         {served, fastaFromFastq, served, writeReadHandle, writeReadHandle, served}},
        {"file without a record marker", "", [](const Paths &p) { return openPath(p.unmarked, seqOpenModeRead); },
         {served, fastaFromFastq, fastqFromFasta, writeReadHandle, writeReadHandle, served}},
        {"FASTA on standard input", fastaText, stdinHandle,
         {served, served, fastqFromFasta, writeReadHandle, writeReadHandle, served}},
        {"FASTQ on standard input", fastqText, stdinHandle,
         {served, fastaFromFastq, served, writeReadHandle, writeReadHandle, served}},
        {"FASTA stream on a descriptor", fastaText, [](const Paths &) { return kestroOpenFd(0, nullptr); },
         {served, served, fastqFromFasta, writeReadHandle, writeReadHandle, rewindStream("stdin")}},
        {"FASTQ stream from a read function", "",
         [](const Paths &) { return kestroOpenReader(readFastqText, new size_t(0), "reads"); },
         {served, fastaFromFastq, served, writeReadHandle, writeReadHandle, rewindStream("reads")}},
        // Every reader refuses a write handle for its mode, before its type
        // (which a write handle takes from its first record) is looked at.
        {"new write file", "", [](const Paths &p) { return openPath(p.output, seqOpenModeWrite); },
         {readWriteHandle, readWriteHandle, readWriteHandle, served, served, served}},
        {"write file after a FASTA record", "",
         [](const Paths &p) { return afterWriting(openPath(p.output, seqOpenModeWrite), WriteFasta); },
         {readWriteHandle, readWriteHandle, readWriteHandle, served, served, served}},
        {"write file after a FASTQ record", "",
         [](const Paths &p) { return afterWriting(openPath(p.output, seqOpenModeWrite), WriteFastq); },
         {readWriteHandle, readWriteHandle, readWriteHandle, served, served, served}},
        {"new gzip write file", "", [](const Paths &p) { return openPath(p.output, seqOpenModeWrite, true); },
         {readWriteHandle, readWriteHandle, readWriteHandle, served, served, served}},
        {"new standard output", "", [=](const Paths &) { return stdoutHandle(); },
         {readWriteHandle, readWriteHandle, readWriteHandle, served, served, served}},
        {"standard output after a FASTA record", "", [=](const Paths &) { return afterWriting(stdoutHandle(), WriteFasta); },
         {readWriteHandle, readWriteHandle, readWriteHandle, served, served, served}},
        {"standard output after a FASTQ record", "", [=](const Paths &) { return afterWriting(stdoutHandle(), WriteFastq); },
         {readWriteHandle, readWriteHandle, readWriteHandle, served, served, served}},
        {"new gzip descriptor", "", [=](const Paths &) { return gzipDescriptor(); },
         {readWriteHandle, readWriteHandle, readWriteHandle, served, served, served}},
        {"gzip descriptor after a FASTA record", "", [=](const Paths &) { return afterWriting(gzipDescriptor(), WriteFasta); },
         {readWriteHandle, readWriteHandle, readWriteHandle, served, served, served}},
        {"gzip descriptor after a FASTQ record", "", [=](const Paths &) { return afterWriting(gzipDescriptor(), WriteFastq); },
         {readWriteHandle, readWriteHandle, readWriteHandle, served, served, served}},
    };
}

// Each pair of handle and call gets a child of its own, since a refusal ends the process and a
// served call changes the handle. The input files are written once, before the first child, and
// shared by all of them.
TEST(Misuse, EveryHandleMeetsEveryCall) {
    Paths paths;
    writeFile(paths.fasta, fastaText);
    writeFile(paths.fastq, fastqText);
    writeFile(paths.fastqGz, gzipBytes(fastqText));
    writeFile(paths.unmarked, unmarkedText);
    for (const HandleRow &row : handleRows()) {
        for (int call = 0; call < callCount; call++) {
            ChildResult child = runInChild(row.stdinBytes, [&] {
                kestroFile *sf = row.open(paths);
                if (!sf) {
                    // Without this line a handle that failed to open would end the child with
                    // status 0 and no output, and pass as a served call. The text matches no
                    // expected message, so the row fails whatever it expects.
                    fputs("the handle did not open\n", stderr);
                    return;
                }
                makeCall(sf, (Call)call);
            });
            // One string decides both checks: an empty one asks for status 0 and silence, any
            // other for status 1 and exactly that text.
            const std::string &want = row.expected[call];
            EXPECT_EQ(child.exitCode, want.empty() ? 0 : 1) << row.title << ", " << callNames[call];
            EXPECT_EQ(child.err, want) << row.title << ", " << callNames[call];
        }
    }
    // Refused writes leave the inputs as they were.
    EXPECT_EQ(readFile(paths.fasta), fastaText);
    EXPECT_EQ(readFile(paths.fastq), fastqText);
    // Compared after decompression, against the text the file was made from.
    EXPECT_EQ(gunzipFile(paths.fastqGz), fastqText);
    for (const std::string &path : {paths.fasta, paths.fastq, paths.fastqGz, paths.unmarked, paths.output})
        unlink(path.c_str());
}

// A null where a call needs a handle, options or a record: the misuse
// message and status 1, never a crash. kestroReset and kestroClose take
// null and do nothing, as they always have.
struct NullRow {
    const char *title;
    // Unlike a HandleRow, a row makes its whole call here and opens a handle itself if it needs
    // one, still inside the child.
    std::function<void(const Paths &)> call;
    std::string expected;  // "" where the call is served
};

TEST(Misuse, NullArguments) {
    Paths paths;
    writeFile(paths.fastq, fastqText);
    // The rows with a null record need a handle that can be written to, or the check of the handle
    // would answer first and hide the one for the record.
    auto writer = [](const Paths &p) { return openPath(p.output, seqOpenModeWrite); };
    const std::string noHandleRead = "Cannot read: no file handle given.\n";
    const std::string noHandleWrite = "Cannot write: no file handle given.\n";
    const std::string noRecord = "Cannot write: no record given.\n";
    std::vector<NullRow> rows = {
        {"kestroRead without a handle", [](const Paths &) { kestroRead(nullptr, nullptr); }, noHandleRead},
        {"kestroReadFasta without a handle", [](const Paths &) { kestroReadFasta(nullptr, nullptr); }, noHandleRead},
        {"kestroReadFastq without a handle", [](const Paths &) { kestroReadFastq(nullptr, recordToWrite()); },
         noHandleRead},
        {"kestroOpen without options", [](const Paths &) { kestroOpen(nullptr); },
         "Cannot open: no options given.\n"},
        {"kestroGuessType without a handle", [](const Paths &) { kestroGuessType(nullptr); },
         "Cannot guess the type: no file handle given.\n"},
        {"kestroWriteFasta without a handle", [](const Paths &) { kestroWriteFasta(nullptr, recordToWrite(), nullptr); },
         noHandleWrite},
        {"kestroWriteFastq without a handle", [](const Paths &) { kestroWriteFastq(nullptr, recordToWrite(), nullptr); },
         noHandleWrite},
        {"kestroWriteFasta without a record", [=](const Paths &p) { kestroWriteFasta(writer(p), nullptr, nullptr); },
         noRecord},
        {"kestroWriteFastq without a record", [=](const Paths &p) { kestroWriteFastq(writer(p), nullptr, nullptr); },
         noRecord},
        {"kestroReset without a handle", [](const Paths &) { kestroReset(nullptr); }, served},
        {"kestroClose without a handle", [](const Paths &) { kestroClose(nullptr); }, served},
        // Options null mean the defaults, and a record null a new one.
        {"kestroWriteFastq without options", [=](const Paths &p) { kestroWriteFastq(writer(p), recordToWrite(), nullptr); },
         served},
        {"kestroRead without a record",
         [](const Paths &p) { kestroRead(openPath(p.fastq, seqOpenModeRead), nullptr); }, served},
    };
    for (const NullRow &row : rows) {
        ChildResult child = runInChild("", [&] { row.call(paths); });
        // Tells a crash from a refusal: a process killed by a signal is reported here, apart from
        // its exit status.
        EXPECT_EQ(child.signal, 0) << row.title;
        EXPECT_EQ(child.exitCode, row.expected.empty() ? 0 : 1) << row.title;
        EXPECT_EQ(child.err, row.expected) << row.title;
    }
    for (const std::string &path : {paths.fastq, paths.output}) unlink(path.c_str());
}

// A descriptor that is not open gives no handle and EBADF, and the process
// goes on.
TEST(Misuse, DescriptorNotOpen) {
    // Only a marker, never passed to kestroOpenFd: the real number is known only once the child
    // has opened its descriptor.
    const int justClosed = -2;  // a descriptor the child opens and closes
    // Covers a negative number, one that was valid a moment before, and 1048576, far above the
    // descriptors a child has open.
    for (int given : {-1, justClosed, 1 << 20}) {
        ChildResult child = runInChild("", [&] {
            int fd = given;
            if (fd == justClosed) {
                // dup takes the lowest free number, so closing it leaves a plausible small
                // descriptor that nothing holds.
                fd = dup(0);
                close(fd);
            }
            // Cleared first so that the text printed below can only come from the failed open and
            // not from an earlier call, such as the dup or close above.
            errno = 0;
            kestroFile *sf = kestroOpenFd(fd, nullptr);
            // Both arguments are worked out before printf runs, so its own output cannot change
            // the errno that is shown.
            printf("%s %s", sf ? "handle" : "null", strerror(errno));
        });
        EXPECT_EQ(child.exitCode, 0) << given << child.err;
        EXPECT_EQ(child.out, std::string("null ") + strerror(EBADF)) << given;
        // Silence and status 0 show that a bad descriptor is reported to the caller and does not
        // take the path of the misuse messages.
        EXPECT_EQ(child.err, "") << given;
    }
}

}  // namespace
