// The rules a handle reads and writes by (kestroSetRules), the mate rule and
// the pair reader, warnings, and the write-function handle. The table of
// strict verdicts through every face is tests/python/test_reading_rules.py;
// here are the C API's own contracts.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"

namespace {

// Carries a library error out of a C callback as a C++ exception. Message, kind and code are
// copied in, so a test can still check them once the call that reported the error has been
// unwound.
struct Failure : std::runtime_error {
    explicit Failure(const kestroError *e) : std::runtime_error(e->message), kind(e->kind), code(e->code) {}
    kestroErrorKind kind;
    int code;
};

// Throws through the library call that reported the error, so that call never returns to the test.
// Its handle is still open and must be closed by whoever catches the Failure.
void throwFailure(const kestroError *error, void *) { throw Failure(error); }

// Installs throwFailure for one scope. The destructor sets no handler rather than the one before,
// so two of these must not nest: the inner one's end would also switch off the outer one.
struct ThrowingHandler {
    ThrowingHandler() { kestroSetErrorHandler(throwFailure, nullptr); }
    ~ThrowingHandler() { kestroSetErrorHandler(nullptr, nullptr); }
};

// A readable descriptor fed `bytes` by a thread, as a pipe from a program.
// A reader that stops early leaves the writer EPIPE, not SIGPIPE.
struct Pipe {
    int readEnd = -1;
    std::thread feeder;
    // Member initialisers run before the constructor body, so SIGPIPE is already ignored when the
    // feeder thread starts writing.
    void (*previousSigpipe)(int) = signal(SIGPIPE, SIG_IGN);
    explicit Pipe(std::string bytes) {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe");
        readEnd = ends[0];
        // A pipe holds only a limited amount, so writing megabytes here in the constructor would
        // block before any reader exists. The thread has its own copy of the write descriptor and
        // takes over the bytes.
        feeder = std::thread([fd = ends[1], bytes = std::move(bytes)] {
            size_t done = 0;
            while (done < bytes.size()) {
                // One write may accept only part of the rest, so `done` moves by what was taken.
                // An error, such as EPIPE after the reader has gone, ends the loop.
                ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += (size_t)n;
            }
            // The reader sees the end of input only when the write end is closed; without this it
            // would wait forever after the last byte.
            close(fd);
        });
    }
    ~Pipe() {
        close(readEnd);  // a writer still writing then fails with EPIPE
        // The order matters: joining before the read end is closed could wait forever on a blocked
        // write, and restoring SIGPIPE before the join could let a late write kill the process.
        feeder.join();
        signal(SIGPIPE, previousSigpipe);
    }
};

// The options borrow the characters of `path` and are stored in the caller's variable, so both
// outlive this call. A temporary string must not be passed if the options are used afterwards.
kestroFile *openPath(kestroOpenOptions &options, const std::string &path) {
    options = {path.c_str(), false, seqOpenModeRead};
    return kestroOpen(&options);
}

// Every record of an open handle read by `rules`, or the failure's message.
std::string readVerdict(kestroFile *sf, kestroRules rules, std::vector<Rec> *records) {
    ThrowingHandler handler;
    EXPECT_EQ(kestroSetRules(sf, rules), 0);
    std::string verdict;
    try {
        // The first call gets NULL and each later one gets the previous record back, so toRec
        // takes the values out before the next read. Records read before a failure stay in
        // `*records`, which lets a test check both them and the message.
        for (kestroRecord *r = NULL; (r = kestroRead(sf, r)) != NULL;) records->push_back(toRec(r));
    } catch (const Failure &failure) {
        verdict = failure.what();
    }
    // Placed after the try block so that the handle is closed both at a normal end and after a
    // caught failure.
    kestroClose(sf);
    return verdict;
}

}  // namespace

TEST(Rules, SetRulesRefusesWhatItCannotServe) {
    EXPECT_EQ(kestroSetRules(NULL, kestroRulesStrict), -1);
    EXPECT_EQ(errno, EINVAL);
    std::string path = tempPath(".fq");
    writeFile(path, "@r\nA\n+\nI\n@s\nC\n+\nI\n");
    kestroOpenOptions options;
    kestroFile *sf = openPath(options, path);
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(kestroSetRules(sf, (kestroRules)7), -1);
    EXPECT_EQ(errno, EINVAL);
    kestroRecord *r = kestroRead(sf, NULL);
    ASSERT_NE(r, nullptr);
    // The refusal above already left EINVAL in errno; clearing it makes the next check prove that
    // this call set it.
    errno = 0;
    EXPECT_EQ(kestroSetRules(sf, kestroRulesStrict), -1) << "a read handle takes its rules before its first record";
    EXPECT_EQ(errno, EINVAL);
    kestroReset(sf);  // reading again from the start, it may change them
    EXPECT_EQ(kestroSetRules(sf, kestroRulesStrict), 0);
    kestroClose(sf);
}

// The same inputs under both rules: the default keeps the C API's reading
// exactly (TAB dropped from FASTA headers, text before the first marker
// skipped, a FASTQ record cut short read as it stands), the strict rules
// give the sound records or fail. Both from a file and from a stream.
TEST(Rules, DefaultAndStrictReadingSideBySide) {
    struct Case {
        const char *title;
        std::string input;
        std::vector<Rec> byDefault;
        std::vector<Rec> strict;
        std::string strictFailure;  // a prefix, "" when strict reading succeeds
    };
    // In the first row the default drops the TAB and joins "s1" and "desc" into one name, while
    // strict reading ends the name there. In the third, the default starts at the '@' inside
    // "user@x", so the name is "x" and the next lines join as the sequence ">sA". In the last, the
    // quality "I" is shorter than "AC", so the lines after it are taken in too: "I", "@s", "A",
    // "+" and "I" make 6 bytes.
    const std::vector<Case> cases = {
        {"TAB in a FASTA header", ">s1\tdesc x\nAC\n", {fa("s1desc", "x", "AC")}, {fa("s1", "desc x", "AC")}, ""},
        {"TAB in a FASTQ header", "@r1\tx\nA\n+\nI\n", {fq("r1\tx", "", "A", "I")}, {fq("r1", "x", "A", "I")}, ""},
        {"text before the first record", "# by user@x\n>s\nA\n", {fq("x", "", ">sA", "")}, {},
         "INPUT: not FASTA or FASTQ: line 1 begins with '#'"},
        {"blank text first", "\n\n \n>s\nA\n", {fa("s", "", "A")}, {fa("s", "", "A")}, ""},
        {"a record cut after its header", "@r\nA\n+\nI\n@s\n", {fq("r", "", "A", "I"), fq("s", "", "", "")},
         {fq("r", "", "A", "I")}, "FASTQ record 2 (s) at line 5 of INPUT: the input ends after its header"},
        {"quality too short", "@r\nAC\n+\nI\n@s\nA\n+\nI\n", {fq("r", "", "AC", "I@sA+I")}, {},
         "FASTQ record 1 (r) at line 1 of INPUT: quality is 6 bytes long, the sequence 2"},
    };
    for (const Case &c : cases) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(std::string(c.title) + (stream ? " (stream)" : " (file)"));
            std::string path = tempPath(".txt");
            writeFile(path, c.input);
            for (kestroRules rules : {kestroRulesDefault, kestroRulesStrict}) {
                std::vector<Rec> records;
                kestroOpenOptions options;
                // Opened anew for each set of rules, because a descriptor keeps its offset and a
                // second read would otherwise begin where the first stopped.
                int fd = stream ? open(path.c_str(), O_RDONLY) : -1;
                kestroFile *sf = stream ? kestroOpenFd(fd, "INPUT") : openPath(options, path);
                ASSERT_NE(sf, nullptr);
                // Under the default rules a stream that opens with other text stays untyped until
                // asked, so the guess comes before reading. Strict reading goes without it, as it
                // has to judge that leading text itself.
                if (stream && rules == kestroRulesDefault) kestroGuessType(sf);
                std::string verdict = readVerdict(sf, rules, &records);
                if (fd >= 0) close(fd);
                std::string failure = c.strictFailure;
                // The stream was opened under the name INPUT, so its messages match the table as
                // written. A handle opened by path reports the path, which is put in here; a row
                // names INPUT at most once, so one replacement is enough.
                if (!stream && failure.find("INPUT") != std::string::npos)
                    failure.replace(failure.find("INPUT"), 5, path);
                if (rules == kestroRulesDefault) {
                    EXPECT_EQ(records, c.byDefault);
                    EXPECT_EQ(verdict, "");
                } else {
                    // Records are compared even where strict reading fails: the row cut after its
                    // header must still give record r before the error about s.
                    EXPECT_EQ(records, c.strict);
                    EXPECT_EQ(verdict.substr(0, failure.size()), failure) << verdict;
                }
            }
        }
    }
}

// A stream is typed by content with no limit on the blank text before its
// first record, in flat memory; under the default rules, text that is not
// blank is skipped up to the first marker, however long, once asked.
TEST(Rules, StreamsAreTypedPastAnyLengthOfLeadingText) {
    // 6 MiB of newlines, and below it 5 MiB of "junk" lines (1,048,576 times 5 bytes). Neither
    // contains '>' or '@', so the first marker met is that of the one record.
    std::string blank(6 << 20, '\n'), junk;
    for (int i = 0; i < (1 << 20); i++) junk += "junk\n";
    std::string record = "@r\nACGT\n+\nIIII\n";
    {
        Pipe pipe(blank + record);
        kestroFile *sf = kestroOpenFd(pipe.readEnd, "blank");
        ASSERT_NE(sf, nullptr);
        EXPECT_EQ(sf->type, kestroTypeFastq) << "typed at open";
        std::vector<Rec> records;
        EXPECT_EQ(readVerdict(sf, kestroRulesStrict, &records), "");
        EXPECT_EQ(records, std::vector<Rec>{fq("r", "", "ACGT", "IIII")});
    }
    {
        Pipe pipe(junk + record);
        kestroFile *sf = kestroOpenFd(pipe.readEnd, "junk");
        ASSERT_NE(sf, nullptr);
        EXPECT_EQ(sf->type, kestroTypeUnknown) << "left to the rules";
        // This call reads past the junk to find the marker. It has to come before readVerdict,
        // which only sets the rules and reads.
        EXPECT_EQ(kestroGuessType(sf), kestroTypeFastq);
        std::vector<Rec> records;
        EXPECT_EQ(readVerdict(sf, kestroRulesDefault, &records), "");
        EXPECT_EQ(records, std::vector<Rec>{fq("r", "", "ACGT", "IIII")});
    }
    {
        Pipe pipe(junk + record);
        kestroFile *sf = kestroOpenFd(pipe.readEnd, "junk");
        ASSERT_NE(sf, nullptr);
        std::vector<Rec> records;
        // Strict reading gives up at the very first byte, with most of the 5 MiB unsent. This is
        // the case in which the feeder may still be writing when the Pipe is destroyed.
        EXPECT_EQ(readVerdict(sf, kestroRulesStrict, &records), "junk: not FASTA or FASTQ: line 1 begins with 'j'");
        EXPECT_TRUE(records.empty());
    }
}

TEST(Rules, MissingBgzfEndBlockWarnsByDefaultAndFailsStrictlyAfterEveryRecord) {
    std::string text;
    for (int i = 0; i < 50; i++) text += "@r" + std::to_string(i) + "\nACGT\n+\nIIII\n";
    std::string whole = bgzfBytes(text, 100);
    // The BGZF end-of-file block is an empty block of 28 bytes. Removing exactly that leaves every
    // data block whole, so all 50 records can still be decompressed.
    std::string cut = whole.substr(0, whole.size() - 28);  // the end-of-file block gone
    std::string path = tempPath(".fq.gz");
    writeFile(path, cut);
    struct Warnings {
        std::vector<std::string> seen;
        // Static, so that it can be passed as a plain C callback; the object to fill comes back
        // through `context`. The message is copied into a string because the warning belongs to
        // the library.
        static void keep(const kestroError *warning, void *context) {
            static_cast<Warnings *>(context)->seen.push_back(warning->message);
        }
    } warnings;
    kestroSetWarningHandler(Warnings::keep, &warnings);
    for (kestroRules rules : {kestroRulesDefault, kestroRulesStrict}) {
        // Emptied for each pass, so that the strict one can show that it fails without also
        // warning.
        warnings.seen.clear();
        std::vector<Rec> records;
        kestroOpenOptions options;
        std::string verdict = readVerdict(openPath(options, path), rules, &records);
        EXPECT_EQ(records.size(), 50u) << "every record before the cut";
        if (rules == kestroRulesDefault) {
            EXPECT_EQ(verdict, "");
            EXPECT_EQ(warnings.seen, std::vector<std::string>{
                                         path + " has no BGZF end-of-file block: the file is probably truncated."});
        } else {
            EXPECT_EQ(verdict, "Failed to read " + path + ": no BGZF end-of-file block: the file is truncated");
            EXPECT_TRUE(warnings.seen.empty());
        }
    }
    // The handler points at the local `warnings`, so it has to go before this function returns. It
    // also has to be unset before the child runs, or the text would be collected instead of
    // printed.
    kestroSetWarningHandler(nullptr, nullptr);
    // Without a handler the warning is one line on standard error.
    ChildResult child = runInChild("", [&] {
        kestroOpenOptions options;
        readAllFrom(openPath(options, path));
    });
    EXPECT_EQ(child.err, "Warning: " + path + " has no BGZF end-of-file block: the file is probably truncated.\n");
}

TEST(Mates, NamesAreMatesWhenEqualOrEqualButForAFinalMateNumber) {
    struct Case {
        const char *first, *second;
        bool mates;
    };
    // A final "/1", "/2" or "/3" is left out of the comparison, on either side or both, so "r/1"
    // pairs with "r" and even with "r/1". "/4" is no mate number, "r1" has no slash, and "r/12"
    // does not end in slash and one digit. In the last row the remaining names are "ab" and "a",
    // which differ.
    const Case cases[] = {
        {"r", "r", true},       {"r/1", "r/2", true},   {"r/2", "r/1", true},  {"r/1", "r", true},
        {"r/1", "r/1", true},   {"r/3", "r/1", true},   {"r/1", "s/2", false}, {"r/4", "r/1", false},
        {"r1", "r2", false},    {"", "", true},         {"/1", "/2", true},    {"r/1", "r/12", false},
        {"ab/1", "a/2", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kestroIsMate(c.first, strlen(c.first), c.second, strlen(c.second)), c.mates)
            << c.first << " " << c.second;
}

TEST(Mates, PairsFromTwoInputsOrOneInterleaved) {
    struct Case {
        const char *title;
        std::string first, second;  // second "": interleaved
        size_t pairs;
        std::string failure;  // with FIRST and SECOND for the files
    };
    // `pairs` counts what was returned before the end or the failure. In "not mates" the a pair is
    // counted, then b/1 meets c/2 and record 2 fails. Interleaved input is numbered by single
    // records, so the lone b/1 after one pair is record 3.
    const std::vector<Case> cases = {
        {"two files", ">a/1\nA\n>b/1\nC\n", ">a/2\nG\n>b/2\nT\n", 2, ""},
        {"interleaved", "@a/1\nA\n+\nI\n@a/2\nC\n+\nI\n", "", 1, ""},
        {"second ends first", ">a\nA\n>b\nC\n", ">a\nG\n", 1, "SECOND ends after record 1 while FIRST goes on"},
        {"first ends first", ">a\nA\n", ">a\nG\n>b\nC\n", 1, "FIRST ends after record 1 while SECOND goes on"},
        {"not mates", ">a/1\nA\n>b/1\nC\n", ">a/2\nG\n>c/2\nT\n", 1,
         "record 2 of FIRST (b/1) and of SECOND (c/2) are not mates"},
        {"formats differ", ">a\nA\n", "@a\nA\n+\nI\n", 0, "FIRST is FASTA but SECOND is FASTQ"},
        {"interleaved, unpaired last", ">a/1\nA\n>a/2\nC\n>b/1\nG\n", "", 1,
         "FIRST ends after record 3, which has no mate"},
        {"interleaved, not mates", ">a/1\nA\n>b/2\nC\n", "", 0, "records 1 and 2 of FIRST (a/1, b/2) are not mates"},
    };
    // Two inputs side by side are read as records and as views, with one verdict.
    for (bool views : {false, true})
    for (const Case &c : cases) {
        // An interleaved case has no second handle, and the view reader is exercised here only
        // with two inputs.
        if (views && c.second.empty()) continue;
        SCOPED_TRACE(std::string(c.title) + (views ? ", views" : ""));
        std::string firstPath = tempPath(".fx"), secondPath = tempPath(".fx");
        writeFile(firstPath, c.first);
        writeFile(secondPath, c.second);
        kestroOpenOptions firstOptions, secondOptions;
        kestroFile *first = openPath(firstOptions, firstPath);
        // NULL as the second handle makes kestroReadPair take both mates from the first.
        kestroFile *second = c.second.empty() ? NULL : openPath(secondOptions, secondPath);
        kestroRecord *a = NULL, *b = NULL;
        size_t pairs = 0;
        std::string failure;
        {
            ThrowingHandler handler;
            try {
                kestroRecordView view1, view2;
                // The `== 1` belongs to kestroReadPair alone, since it binds tighter than the
                // conditional; the view reader's result is tested for being non-zero.
                while (views ? kestroReadPairView(first, second, &view1, &view2)
                             : kestroReadPair(first, second, &a, &b) == 1) {
                    if (views)
                        EXPECT_TRUE(kestroIsMate(view1.name.data, view1.name.length, view2.name.data,
                                                 view2.name.length));
                    else
                        EXPECT_TRUE(kestroIsMate(a->name->data, a->name->length, b->name->data, b->name->length));
                    pairs++;
                }
                // At the end of the input the pair reader leaves both pointers NULL. In the views
                // pass they were never set.
                EXPECT_EQ(a, nullptr);
                EXPECT_EQ(b, nullptr);
            } catch (const Failure &f) {
                EXPECT_EQ(f.kind, kestroErrorPairing);
                failure = f.what();
            }
        }
        // The handles hold the records, after a failure too (ASan finds a leak or double free).
        kestroClose(first);
        kestroClose(second);
        std::string expected = c.failure;
        // Swaps each placeholder for the real path, as often as it occurs. A path must not itself
        // contain FIRST or SECOND, or the inner loop would find it again and never finish.
        for (auto [token, path] : {std::pair<std::string, std::string>{"FIRST", firstPath}, {"SECOND", secondPath}})
            for (size_t at; (at = expected.find(token)) != std::string::npos;) expected.replace(at, token.size(), path);
        EXPECT_EQ(pairs, c.pairs);
        EXPECT_EQ(failure, expected);
    }
}

// A write function receives exactly the bytes a file would, and its failure
// is the handle's write failure.
TEST(Writer, WriteFunctionGetsTheFileBytes) {
    std::string path = tempPath(".fq");
    kestroOpenOptions options = {path.c_str(), false, seqOpenModeWrite};
    kestroFile *file = kestroOpen(&options);
    std::string got;
    // Captures nothing, so it converts to a C function pointer, and reaches `got` through the
    // context. Returning 0 reports success; the pieces are joined in the order they arrive.
    auto append = [](void *context, const void *bytes, uint64_t size) {
        static_cast<std::string *>(context)->append((const char *)bytes, size);
        return 0;
    };
    kestroFile *sink = kestroOpenWriter(append, &got, "sink");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(sink, nullptr);
    kestroWriteOptions wrap = {3, true, kestroCaseUpper};
    for (int i = 0; i < 20000; i++) {  // beyond one write buffer
        kestroRecord *r = toRecord(fq("r" + std::to_string(i), "c", "acgtacgt", "IIIIIIII"));
        kestroWriteFastq(file, r, &wrap);
        kestroWriteFastq(sink, r, &wrap);
        kestroFreeRecord(r);
    }
    // Both handles are closed before the comparison, because closing writes out what is still
    // buffered; compared earlier, either side could be missing its tail.
    kestroClose(file);
    kestroClose(sink);
    EXPECT_EQ(got, readFile(path));

    // Sets errno before returning -1, since that is where the handle's error gets its code and its
    // reason.
    auto refuse = [](void *, const void *, uint64_t) {
        errno = ENOSPC;
        return -1;
    };
    EXPECT_EQ(kestroOpenWriter(NULL, NULL, "x"), nullptr);
    kestroFile *full = kestroOpenWriter(refuse, NULL, "full");
    ASSERT_NE(full, nullptr);
    kestroRecord *r = toRecord(fa("r", "", "ACGT"));
    // A record this small stays in the buffer, so `refuse` is first called by kestroClose. That is
    // why the throwing handler is needed only from just before the close.
    kestroWriteFasta(full, r, NULL);
    kestroFreeRecord(r);
    ThrowingHandler handler;
    try {
        kestroClose(full);
        FAIL() << "the failed write was not reported";
    } catch (const Failure &f) {
        EXPECT_EQ(f.kind, kestroErrorWrite);
        EXPECT_EQ(f.code, ENOSPC);
        // The end of the message is the system's own text for ENOSPC, after the name given to
        // kestroOpenWriter.
        EXPECT_EQ(std::string(f.what()), "Failed to write full: No space left on device");
    }
}
