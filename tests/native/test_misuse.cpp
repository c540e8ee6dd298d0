// Misuse: a call the handle cannot serve ends the process with status 1 and
// one line on standard error; a call it can serve goes on. Every kind of
// handle meets every call in one table, so that no combination goes
// untried. (Normal buffers only: with tiny ones the file without a marker
// ends at a fill boundary and reads as exhausted.)
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "helpers.h"

using namespace kestro_internal;

namespace {

const std::string fastaText = ">r1 c\nACGT\n>r2\nGG\n";
const std::string fastqText = "@r1 c\nACGT\n+\nIIII\n@r2\nGG\n+\nHH\n";
const std::string unmarkedText = "no record marker here\n";

enum Call { Read, ReadFasta, ReadFastq, WriteFasta, WriteFastq, Reset, callCount };
const char *const callNames[callCount] = {"kestroRead",       "kestroReadFasta",  "kestroReadFastq",
                                          "kestroWriteFasta", "kestroWriteFastq", "kestroReset"};

kestroRecord *recordToWrite() {
    kestroRecord *r = newRecord(kestroTypeFastq);
    appendBytes(r->name, "w", 1);
    appendBytes(r->sequence, "AC", 2);
    appendBytes(r->quality, "II", 2);
    return r;
}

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
    return kestroOpen(new kestroOpenOptions{strdup(path.c_str()), gzip, mode});
}

kestroFile *afterWriting(kestroFile *sf, Call write) {
    makeCall(sf, write);
    return sf;
}

int64_t readFastqText(void *context, void *buffer, uint64_t size) {
    size_t &at = *static_cast<size_t *>(context);
    size_t n = std::min<size_t>(size, fastqText.size() - at);
    memcpy(buffer, fastqText.data() + at, n);
    at += n;
    return (int64_t)n;
}

struct Paths {
    std::string fasta = tempPath(".fa"), fastq = tempPath(".fq"), fastqGz = tempPath(".fq.gz"),
                unmarked = tempPath(".txt"), output = tempPath(".out");
};

struct HandleRow {
    const char *title;
    std::string stdinBytes;
    std::function<kestroFile *(const Paths &)> open;
    std::string expected[callCount];  // "" where the call is served
};

const std::string served;
const std::string fastaFromFastq = "Cannot read fasta record from a fastq file.\n";
const std::string fastqFromFasta = "Cannot read fastq record from a fasta file.\n";
const std::string readWriteHandle = "Cannot read from a file opened in write mode.\n";
const std::string writeReadHandle = "Cannot write to a file opened in read mode.\n";
std::string rewindStream(const std::string &name) {
    return "Cannot rewind " + name + ": a stream can be read only once.\n";
}

std::vector<HandleRow> handleRows() {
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
        // A write handle takes its type from its first record; until then a
        // reader finds the type wrong before it finds the mode wrong.
        {"new write file", "", [](const Paths &p) { return openPath(p.output, seqOpenModeWrite); },
         {served, fastaFromFastq, fastqFromFasta, served, served, served}},
        {"write file after a FASTA record", "",
         [](const Paths &p) { return afterWriting(openPath(p.output, seqOpenModeWrite), WriteFasta); },
         {readWriteHandle, readWriteHandle, fastqFromFasta, served, served, served}},
        {"write file after a FASTQ record", "",
         [](const Paths &p) { return afterWriting(openPath(p.output, seqOpenModeWrite), WriteFastq); },
         {readWriteHandle, fastaFromFastq, readWriteHandle, served, served, served}},
        {"new gzip write file", "", [](const Paths &p) { return openPath(p.output, seqOpenModeWrite, true); },
         {served, fastaFromFastq, fastqFromFasta, served, served, served}},
        {"new standard output", "", [=](const Paths &) { return stdoutHandle(); },
         {served, fastaFromFastq, fastqFromFasta, served, served, served}},
        {"standard output after a FASTA record", "", [=](const Paths &) { return afterWriting(stdoutHandle(), WriteFasta); },
         {readWriteHandle, readWriteHandle, fastqFromFasta, served, served, served}},
        {"standard output after a FASTQ record", "", [=](const Paths &) { return afterWriting(stdoutHandle(), WriteFastq); },
         {readWriteHandle, fastaFromFastq, readWriteHandle, served, served, served}},
        {"new gzip descriptor", "", [=](const Paths &) { return gzipDescriptor(); },
         {served, fastaFromFastq, fastqFromFasta, served, served, served}},
        {"gzip descriptor after a FASTA record", "", [=](const Paths &) { return afterWriting(gzipDescriptor(), WriteFasta); },
         {readWriteHandle, readWriteHandle, fastqFromFasta, served, served, served}},
        {"gzip descriptor after a FASTQ record", "", [=](const Paths &) { return afterWriting(gzipDescriptor(), WriteFastq); },
         {readWriteHandle, fastaFromFastq, readWriteHandle, served, served, served}},
    };
}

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
                    fputs("the handle did not open\n", stderr);
                    return;
                }
                makeCall(sf, (Call)call);
            });
            const std::string &want = row.expected[call];
            EXPECT_EQ(child.exitCode, want.empty() ? 0 : 1) << row.title << ", " << callNames[call];
            EXPECT_EQ(child.err, want) << row.title << ", " << callNames[call];
        }
    }
    // Refused writes leave the inputs as they were.
    EXPECT_EQ(readFile(paths.fasta), fastaText);
    EXPECT_EQ(readFile(paths.fastq), fastqText);
    EXPECT_EQ(gunzipFile(paths.fastqGz), fastqText);
    for (const std::string &path : {paths.fasta, paths.fastq, paths.fastqGz, paths.unmarked, paths.output})
        unlink(path.c_str());
}

}  // namespace
