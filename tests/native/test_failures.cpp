// What the library does with inputs it cannot or must not read, and how its
// failures reach a caller: the open rules for paths and modes, and the
// per-thread error handler that turns a process-ending failure into an
// exception the caller catches.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "helpers.h"

namespace {

// What a throwing handler saw.
struct Failure : std::runtime_error {
    Failure(const kestroError *e)
        : std::runtime_error(e->message), kind(e->kind), code(e->code),
          filename(e->filename ? e->filename : "") {}
    kestroErrorKind kind;
    int code;
    std::string filename;
};

void throwFailure(const kestroError *error, void *) { throw Failure(error); }

// Installs the throwing handler for one scope.
struct ThrowingHandler {
    ThrowingHandler() { kestroSetErrorHandler(throwFailure, nullptr); }
    ~ThrowingHandler() { kestroSetErrorHandler(nullptr, nullptr); }
};

// The handle keeps options.filename: `path` must outlive it.
kestroFile *openPath(kestroOpenOptions &options, const std::string &path, seqOpenMode mode = seqOpenModeRead) {
    options = {path.c_str(), false, mode};
    return kestroOpen(&options);
}

}  // namespace

// A path is read from its start more than once, which only a regular file
// allows: a device such as /dev/zero would never end and a pipe or socket
// would lose its first bytes. Each is refused with one line before any read.
TEST(OpenRules, PathsThatAreNotRegularFilesAreRefusedBeforeAnyRead) {
    std::string fifo = tempPath(".fifo"), socketPath = tempPath(".sock");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(listener, (sockaddr *)&address, sizeof address), 0);
    struct Case {
        std::string path, message;
    } cases[] = {
        {"/dev/zero", "Cannot read /dev/zero: a character device is not a regular file; give its data on standard input.\n"},
        {"/dev/null", "Cannot read /dev/null: a character device is not a regular file; give its data on standard input.\n"},
        {fifo, "Cannot read " + fifo + ": a pipe cannot be rewound; give its data on standard input.\n"},
        {socketPath, "Cannot read " + socketPath + ": a socket is not a regular file; give its data on standard input.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ChildResult child = runInChild("", [&] {
            kestroOpenOptions options;
            openPath(options, c.path);
        });
        EXPECT_EQ(child.exitCode, 1);
        EXPECT_EQ(child.err, c.message);
        EXPECT_EQ(child.out, "");
    }
    close(listener);
    unlink(fifo.c_str());
    unlink(socketPath.c_str());
}

// Only a path that does not exist is "does not exist"; any other failure
// to open an input returns null with errno, as a write path does.
TEST(OpenRules, AnInputThatExistsButCannotBeOpenedGivesNullWithErrno) {
    std::string loop = tempPath(".loop"), file = tempPath(".fa");
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    writeFile(file, ">a\nACGT\n");
    kestroOpenOptions options;
    errno = 0;
    EXPECT_EQ(openPath(options, loop), nullptr);
    EXPECT_EQ(errno, ELOOP);
    errno = 0;
    EXPECT_EQ(openPath(options, file + "/inside"), nullptr);
    EXPECT_EQ(errno, ENOTDIR);

    // Out of descriptors: EMFILE, in a child whose limit is the ones it has.
    ChildResult child = runInChild("", [&] {
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        int highest = dup(0);
        limit.rlim_cur = highest + 1;
        setrlimit(RLIMIT_NOFILE, &limit);
        kestroOpenOptions o;
        errno = 0;
        kestroFile *sf = openPath(o, file);
        printf("%s %d", sf ? "handle" : "null", errno);
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.out, "null " + std::to_string(EMFILE));
    EXPECT_EQ(child.err, "");
    unlink(loop.c_str());
    unlink(file.c_str());
}

// A mode other than read or write must not open anything: taken for
// write, it would truncate the file.
TEST(OpenRules, AModeOutsideReadAndWriteOpensNothing) {
    std::string path = tempPath(".fa");
    for (int mode : {2, 3, -1, 0x10000}) {
        writeFile(path, ">keep\nACGT\n");
        kestroOpenOptions options = {path.c_str(), false, (seqOpenMode)mode};
        errno = 0;
        EXPECT_EQ(kestroOpen(&options), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
        EXPECT_EQ(readFile(path), ">keep\nACGT\n") << mode;
        options.filename = nullptr;  // standard streams too
        EXPECT_EQ(kestroOpen(&options), nullptr) << mode;
    }
    unlink(path.c_str());
}

// Each process-ending failure reaches a throwing handler with its kind,
// errno and file, and the handle involved can still be closed.
TEST(ErrorHandler, FailuresReachTheHandlerWithTheirKindAndTheHandleStaysCloseable) {
    std::string fasta = tempPath(".fa"), missing = tempPath(".missing"), truncated = tempPath(".gz");
    writeFile(fasta, ">a\nACGT\n>b\nGG\n");
    std::string gz = gzipBytes(">a\nACGT\n");
    writeFile(truncated, gz.substr(0, gz.size() - 5));
    struct Case {
        const char *title;
        std::function<void(kestroFile **)> call;
        kestroErrorKind kind;
        std::string message;
    } cases[] = {
        {"missing input", [&](kestroFile **) { kestroOpenOptions o; openPath(o, missing); },
         kestroErrorNotFound, "File " + missing + " does not exist."},
        {"device by path", [&](kestroFile **) { kestroOpenOptions o; openPath(o, "/dev/zero"); },
         kestroErrorInput,
         "Cannot read /dev/zero: a character device is not a regular file; give its data on standard input."},
        {"wrong reader", [&](kestroFile **sf) {
             static kestroOpenOptions o;
             *sf = openPath(o, fasta);
             kestroReadFastq(*sf, nullptr);
         },
         kestroErrorMisuse, "Cannot read fastq record from a fasta file."},
        {"reading a write handle", [&](kestroFile **sf) {
             static kestroOpenOptions o;
             static const std::string out = tempPath(".out");  // the handle keeps the name
             *sf = openPath(o, out, seqOpenModeWrite);
             unlink(out.c_str());
             kestroRecord record = {};
             kestroWriteFasta(*sf, &record, nullptr);
             kestroReadFasta(*sf, nullptr);
         },
         kestroErrorMisuse, "Cannot read from a file opened in write mode."},
        {"truncated gzip", [&](kestroFile **sf) {
             static kestroOpenOptions o;
             *sf = openPath(o, truncated);
             kestroRecord *r = nullptr;
             while ((r = kestroRead(*sf, r)) != nullptr) {
             }
         },
         kestroErrorData, "Failed to read " + truncated + ": unexpected end of file"},
        {"full disk on close", [&](kestroFile **sf) {
             static kestroOpenOptions o;
             static const std::string full = "/dev/full";  // the handle keeps the name
             *sf = openPath(o, full, seqOpenModeWrite);
             kestroRecord record = {};
             kestroWriteFasta(*sf, &record, nullptr);
             kestroFile *closing = *sf;
             *sf = nullptr;  // closed below, even though it fails
             kestroClose(closing);
         },
         kestroErrorWrite, "Failed to write /dev/full: No space left on device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        kestroFile *sf = nullptr;
        bool thrown = false;
        {
            ThrowingHandler handler;
            try {
                c.call(&sf);
            } catch (const Failure &f) {
                thrown = true;
                EXPECT_EQ(f.kind, c.kind);
                EXPECT_EQ(f.what(), c.message);
                if (c.kind == kestroErrorWrite) EXPECT_EQ(f.code, ENOSPC);
                if (c.kind == kestroErrorNotFound) EXPECT_EQ(f.code, ENOENT);
            }
        }
        EXPECT_TRUE(thrown);
        if (sf) {
            // After damage in the input a read gives null rather than going on.
            if (c.kind == kestroErrorData) EXPECT_EQ(kestroRead(sf, sf->record), nullptr);
            kestroClose(sf);
        }
    }
    unlink(fasta.c_str());
    unlink(truncated.c_str());
}

// The handler belongs to the thread that set it: another thread's failure
// still ends the process with the message, and without a handler the
// library behaves as before.
TEST(ErrorHandler, IsPerThreadAndTheDefaultStillEndsTheProcess) {
    std::string missing = tempPath(".missing");
    ChildResult child = runInChild("", [&] {
        ThrowingHandler handler;
        void *context = &handler;
        if (kestroGetErrorHandler(&context) != throwFailure || context != nullptr) puts("handler not kept");
        std::thread other([&] {
            if (kestroGetErrorHandler(nullptr) != nullptr) puts("handler leaked to another thread");
            kestroOpenOptions o;
            openPath(o, missing);
        });
        other.join();
        puts("not reached");
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "File " + missing + " does not exist.\n");
}

// A handler that returns cannot make the library go on: the default runs.
TEST(ErrorHandler, AHandlerThatReturnsStillEndsTheProcess) {
    ChildResult child = runInChild("", [] {
        kestroSetErrorHandler([](const kestroError *e, void *) { fprintf(stdout, "seen %d\n", (int)e->kind); },
                              nullptr);
        kestroOpenOptions o;
        openPath(o, "/dev/zero");
        puts("not reached");
    });
    EXPECT_EQ(child.exitCode, 1);
    EXPECT_EQ(child.out, "seen 3\n");
    EXPECT_EQ(child.err,
              "Cannot read /dev/zero: a character device is not a regular file; give its data on standard input.\n");
}
