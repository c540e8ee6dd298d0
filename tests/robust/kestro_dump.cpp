// kestro_dump: runs reading and writing sessions on the library and prints
// what it gave, byte for byte, for the differential test
// (tests/robust/differential.py) to compare with the model of the formats.
//
//   kestro_dump JOBFILE
//
// Each line of JOBFILE is one job. A job may end the process (the library's
// way of refusing misuse and bad input), so the jobs run in a child
// process, one after another on threads of their own, until one ends it (or
// leaves a standard stream closed, or leaked); the next child goes on with
// the job after that one. A fork for each job would cost more than most
// jobs, under ASan several times more. Each job's status is the child's
// exit status when it ended the process, and 0 (or the leak checker's 23)
// when it came to its end.
//
//   read READER SOURCE PATH
//       READER: any (kestroRead), fasta or fastq (one format's reader),
//       view (kestroReadView, printed as the record it views);
//       SOURCE: file (open PATH) or stdin (PATH becomes standard input).
//       Reads up to 2 records, resets, reads to the end and once more,
//       resets, reads to the end, closes.
//   write FORMAT OUT GZIP LINEWIDTH INCLUDECOMMENT CASEMODE RECORDS
//       Writes the records of the file RECORDS (fields "-" for none or
//       "LEN:BYTES", four per record) as FORMAT (fasta or fastq) to OUT
//       ("-" for standard output), gzip when GZIP is 1, then prints each
//       record's sequence as the writer left it (not for standard output).
//
// For every job it prints "#STATUS OUTLEN ERRLEN\n" and then the job's
// standard output and standard error; STATUS is the exit status, or 1000
// plus the signal that ended the child. Events on standard output:
//   R<field><field><field><field>\n   a record; a field is LEN:BYTES, or -
//                                      for a quality the record lacks
//   N\n                                a read that returned null
//   T\n                                kestroReset
//   S<field>\n                         a sequence after writing
//   !TEXT\n                            a broken promise of the API
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kestro.h"
#include "kestro_private.h"

// A job that the library ends on misuse (exit with status 1) leaves its
// handle open, as any caller would: the leak checker looks only after jobs
// that came to their end, where every handle has been closed, and never at
// a process's exit.
static bool jobFinished = false;
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return !jobFinished; }

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
extern "C" int __lsan_do_recoverable_leak_check(void);
// The leak check stops and scans the whole process, which costs more than
// most jobs: it runs only when the job ends with more bytes allocated than
// it began with (a leak is a block still allocated; a block the job leaves
// reachable, such as a cache the next job uses again, also counts here and
// is then judged by the check itself). Its status is the one the checker
// gives a process that ends with leaks.
static size_t allocatedBytes() { return __sanitizer_get_current_allocated_bytes(); }
static int leakCheck() {
    jobFinished = true;
    int leaked = __lsan_do_recoverable_leak_check();
    jobFinished = false;
    return leaked ? 23 : 0;
}
#else
static size_t allocatedBytes() { return 0; }
static int leakCheck() { return 0; }
#endif

namespace {

void putField(const kestroString *s) {
    if (!s) {
        fputs("-", stdout);
        return;
    }
    printf("%llu:", (unsigned long long)s->length);
    fwrite(s->data, 1, s->length, stdout);
}

// Every string handed out holds its bytes and a zero byte inside its block.
bool wellFormed(const kestroString *s) { return s && s->length < s->capacity && s->data[s->length] == 0; }

void printRecord(const kestroFile *sf, const kestroRecord *r, kestroRecord *(*reader)(kestroFile *, kestroRecord *)) {
    fputs("R", stdout);
    putField(r->name);
    putField(r->comment);
    putField(r->sequence);
    putField(r->quality);
    fputs("\n", stdout);
    if (!wellFormed(r->name) || !wellFormed(r->comment) || !wellFormed(r->sequence) ||
        (r->quality && !wellFormed(r->quality)))
        fputs("!string not terminated inside its block\n", stdout);
    kestroFileType readAs = reader == kestroReadFasta   ? kestroTypeFasta
                            : reader == kestroReadFastq ? kestroTypeFastq
                                                        : sf->type;
    if (r->type != readAs || (r->quality != nullptr) != (readAs == kestroTypeFastq))
        fputs("!record type or quality does not fit the reader\n", stdout);
    if (sf->record != r) fputs("!handle does not hold the record returned\n", stdout);
}

void putBytes(kestroBytes b) {
    printf("%llu:", (unsigned long long)b.length);
    if (b.length) fwrite(b.data, 1, b.length, stdout);
}

// kestroReadView as a reader: prints the record viewed, and gives the
// handle's record back (or null at the end) for the session's loop.
kestroRecord *viewReader(kestroFile *sf, kestroRecord *) {
    kestroRecordView view;
    if (!kestroReadView(sf, &view)) return nullptr;
    fputs("R", stdout);
    putBytes(view.name);
    putBytes(view.comment);
    putBytes(view.sequence);
    if (view.type == kestroTypeFastq)
        putBytes(view.quality);
    else
        fputs("-", stdout);
    fputs("\n", stdout);
    if (view.type != sf->type || (view.type == kestroTypeFasta && view.quality.length != 0))
        fputs("!view type or quality does not fit the handle\n", stdout);
    static kestroRecord viewed;  // not null, never read
    return &viewed;
}

void readJob(const char *readerName, const char *source, const char *path) {
    kestroRecord *(*reader)(kestroFile *, kestroRecord *) = kestroRead;
    bool views = !strcmp(readerName, "view");
    if (views) reader = viewReader;
    if (!strcmp(readerName, "fasta")) reader = kestroReadFasta;
    if (!strcmp(readerName, "fastq")) reader = kestroReadFastq;
    kestroOpenOptions options = {path, false, seqOpenModeRead};
    kestroOpenOptions *chosen = &options;
    if (!strcmp(source, "stdin")) {
        int fd = open(path, O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) exit(90);
        close(fd);
        chosen = &__defaultStdinOptions;
    }
    kestroFile *sf = kestroOpen(chosen);
    if (!sf) {
        fputs("!open failed\n", stdout);
        return;
    }
    const int limits[3] = {2, -1, -1};
    for (int pass = 0; pass < 3; pass++) {
        if (pass > 0) {
            kestroReset(sf);
            fputs("T\n", stdout);
        }
        // After a reset a file handle holds no record and standard input
        // still holds its last one: either way, hand back what it holds.
        kestroRecord *r = sf->record;
        int count = 0;
        while (limits[pass] < 0 || count < limits[pass]) {
            fflush(stdout);  // a read may end the process
            r = reader(sf, r);
            if (!r) {
                fputs("N\n", stdout);
                if (sf->record) fputs("!handle holds a record after the end\n", stdout);
                if (pass == 1 && reader(sf, nullptr) == nullptr) fputs("N\n", stdout);
                break;
            }
            if (!views) printRecord(sf, r, reader);
            count++;
        }
    }
    kestroClose(sf);
}

kestroString *takeField(const std::string &all, size_t &at) {
    if (at < all.size() && all[at] == '-') {
        at++;
        return nullptr;
    }
    size_t colon = all.find(':', at);
    if (colon == std::string::npos) exit(91);
    size_t n = strtoull(all.c_str() + at, nullptr, 10);
    kestroString *s = (kestroString *)malloc(sizeof *s);
    s->length = n;
    s->capacity = n + 1;
    s->data = (char *)malloc(n + 1);
    memcpy(s->data, all.data() + colon + 1, n);
    s->data[n] = 0;
    at = colon + 1 + n;
    return s;
}

std::string slurp(const char *path) {
    std::string all;
    FILE *f = fopen(path, "rb");
    if (!f) exit(92);
    char block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) all.append(block, n);
    fclose(f);
    return all;
}

void writeJob(char **field) {
    bool fastq = !strcmp(field[1], "fastq");
    bool toStdout = !strcmp(field[2], "-");
    // Standard output is always plain, whatever the caller asked for.
    kestroOpenOptions options = {toStdout ? nullptr : field[2], field[3][0] == '1', seqOpenModeWrite};
    kestroWriteOptions write;
    write.lineWidth = strtoull(field[4], nullptr, 10);
    // Any byte may stand in these two fields when the caller is C: store
    // the bytes rather than values of the C++ types.
    unsigned char include = (unsigned char)atoi(field[5]);
    int32_t caseMode = (int32_t)strtol(field[6], nullptr, 10);
    memcpy(&write.includeComment, &include, 1);
    memcpy(&write.caseMode, &caseMode, sizeof caseMode);

    std::string all = slurp(field[7]);
    std::vector<kestroRecord *> records;
    for (size_t at = 0; at < all.size();) {
        kestroRecord *r = (kestroRecord *)calloc(1, sizeof *r);
        r->type = fastq ? kestroTypeFastq : kestroTypeFasta;
        r->name = takeField(all, at);
        r->comment = takeField(all, at);
        r->sequence = takeField(all, at);
        r->quality = takeField(all, at);
        records.push_back(r);
    }
    kestroFile *sf = kestroOpen(&options);
    if (!sf) {
        fputs("!open failed\n", stdout);
        return;
    }
    for (kestroRecord *r : records) {
        if (fastq)
            kestroWriteFastq(sf, r, &write);
        else
            kestroWriteFasta(sf, r, &write);
    }
    kestroClose(sf);
    for (kestroRecord *r : records) {
        if (!toStdout) {
            fputs("S", stdout);
            putField(r->sequence);
            fputs("\n", stdout);
        }
        kestroFreeRecord(r);
    }
}

void runJob(char *line) {
    char *field[9] = {};
    int n = 0;
    for (char *tok = strtok(line, " \n"); tok && n < 9; tok = strtok(nullptr, " \n")) field[n++] = tok;
    if (n == 4 && !strcmp(field[0], "read")) {
        readJob(field[1], field[2], field[3]);
    } else if (n == 8 && !strcmp(field[0], "write")) {
        writeJob(field);
    } else {
        fputs("!bad job\n", stdout);
    }
}

std::string drain(int fd) {
    std::string all;
    lseek(fd, 0, SEEK_SET);
    char block[65536];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) all.append(block, n);
    return all;
}

// Rewinds and empties the file behind descriptor fd (one of the memory
// files that standard output and error go to).
void emptyFile(int fd) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) _exit(3);
}

void writeAll(int fd, const std::string &bytes) {
    for (size_t at = 0; at < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) _exit(3);
        at += n;
    }
}

std::string result(int code, const std::string &out, const std::string &err) {
    return "#" + std::to_string(code) + " " + std::to_string(out.size()) + " " + std::to_string(err.size()) + "\n" +
           out + err;
}

// A job on standard input or output leaves it closed, as the library
// closes the stream of a handle at kestroClose: the child ends after it
// (as it does after a job that leaked).
bool closesAStandardStream(const std::string &job) {
    return (job.compare(0, 6, "write ") == 0 && job.find(" - ") != std::string::npos) ||
           (job.compare(0, 5, "read ") == 0 && job.find(" stdin ") != std::string::npos);
}

// A child's loop: runs jobs from `first` on, with standard output and error
// going to the memory files out and err, emptied before each job, and
// appends each finished job's result to the memory file results; "=\n"
// there says that the child ended on its own before the next job.
[[noreturn]] void runJobs(const std::vector<std::string> &jobs, size_t first, int out, int err, int results) {
    dup2(out, 1);
    dup2(err, 2);
    // Each job runs on a thread of its own, so that no stale pointer left
    // on its stack hides a leak from the check after it. glibc keeps a
    // finished thread's stack, and the block of its thread-local storage,
    // for the next thread: threads started and ended here leave them behind
    // before any count starts, for the job's thread and the workers it may
    // start (a gzip reader's one, a BGZF writer's one per core).
    {
        std::vector<std::thread> warmUp(4);
        for (std::thread &t : warmUp) t = std::thread([] {});
        for (std::thread &t : warmUp) t.join();
    }
    for (size_t i = first; i < jobs.size(); i++) {
        emptyFile(out);
        emptyFile(err);
        std::vector<char> line(jobs[i].begin(), jobs[i].end());
        line.push_back(0);
        size_t before = allocatedBytes();
        std::thread job(runJob, line.data());
        job.join();
        fflush(stdout);
        fflush(stderr);
        int code = allocatedBytes() > before ? leakCheck() : 0;
        writeAll(results, result(code, drain(out), drain(err)));
        // After a leak the next job starts in a fresh child, so that each
        // report names only its own job's blocks.
        if ((code != 0 || closesAStandardStream(jobs[i])) && i + 1 < jobs.size()) {
            writeAll(results, "=\n");
            _exit(0);
        }
    }
    _exit(0);
}

// Takes the whole results out of a child's memory file, in order; returns
// how many jobs they cover, and whether the child ended on its own.
size_t takeResults(int results, std::string &into, bool &endedOnItsOwn) {
    std::string all = drain(results);
    size_t at = 0, count = 0;
    endedOnItsOwn = false;
    while (at < all.size()) {
        if (all.compare(at, std::string::npos, "=\n") == 0) {
            endedOnItsOwn = true;
            break;
        }
        size_t end = all.find('\n', at);
        unsigned long long outLength = 0, errLength = 0;
        int code = 0;
        if (end == std::string::npos || sscanf(all.c_str() + at, "#%d %llu %llu", &code, &outLength, &errLength) != 3 ||
            end + 1 + outLength + errLength > all.size())
            break;
        size_t next = end + 1 + outLength + errLength;
        into.append(all, at, next - at);
        at = next;
        count++;
    }
    return count;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: kestro_dump JOBFILE [READ_BUFFER]\n");
        return 2;
    }
    // Read buffers and standard input's growth steps of READ_BUFFER bytes.
    if (argc == 3 && atoi(argv[2]) > 0)
        kestro_internal::setReadBufferSizes((uint64_t)atoi(argv[2]), (uint64_t)atoi(argv[2]));
    FILE *jobFile = fopen(argv[1], "r");
    if (!jobFile) {
        perror(argv[1]);
        return 2;
    }
    std::vector<std::string> jobs;
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, jobFile) > 0) jobs.push_back(line);
    free(line);
    fclose(jobFile);

    int out = memfd_create("out", 0), err = memfd_create("err", 0), results = memfd_create("results", 0);
    if (out < 0 || err < 0 || results < 0) return 3;
    for (size_t next = 0; next < jobs.size();) {
        emptyFile(results);
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) return 3;
        if (pid == 0) runJobs(jobs, next, out, err, results);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string done;
        bool endedOnItsOwn = false;
        next += takeResults(results, done, endedOnItsOwn);
        fwrite(done.data(), 1, done.size(), stdout);
        if (next == jobs.size() || endedOnItsOwn) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;  // ended after a finished job
            continue;
        }
        // The job that ended the child: its status, and what it wrote.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        std::string ended = result(code, drain(out), drain(err));
        fwrite(ended.data(), 1, ended.size(), stdout);
        next++;
    }
    return 0;
}
