// kestro_dump: runs reading and writing sessions on the library and prints
// what it gave, byte for byte, for the differential test
// (tests/robust/differential.py) to compare with the model of the formats.
//
//   kestro_dump JOBFILE
//
// Each line of JOBFILE is one job, run in a child process of its own (a job
// may end the process, the library's way of refusing misuse):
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
// For every job it prints "#STATUS OUTLEN ERRLEN\n" and then the child's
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
// handle open, as any caller would: the leak check at exit runs only for
// jobs that came to their end, where every handle has been closed.
static bool jobFinished = false;
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return !jobFinished; }

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);  // the sanitizer's runtime
// The leak check stops and scans the whole process, which costs more than
// most jobs: it runs only when the job ends with more bytes allocated than
// it began with (a leak is a block still allocated; a block the job leaves
// reachable, such as a lazily made table, also counts here and is then
// judged by the check itself).
static size_t allocatedBytes() { return __sanitizer_get_current_allocated_bytes(); }
#else
static size_t allocatedBytes() { return 0; }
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

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: kestro_dump JOBFILE [READ_BUFFER]\n");
        return 2;
    }
    // Read buffers and standard input's growth steps of READ_BUFFER bytes.
    if (argc == 3 && atoi(argv[2]) > 0)
        kestro_internal::setReadBufferSizes((uint64_t)atoi(argv[2]), (uint64_t)atoi(argv[2]));
    FILE *jobs = fopen(argv[1], "r");
    if (!jobs) {
        perror(argv[1]);
        return 2;
    }
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, jobs) > 0) {
        int out = memfd_create("out", 0), err = memfd_create("err", 0);
        if (out < 0 || err < 0) return 3;
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            fclose(jobs);
            dup2(out, 1);
            dup2(err, 2);
            close(out);
            close(err);
            // The job runs on a thread of its own, so that no stale pointer
            // left on its stack hides a leak from the check at exit.
            // glibc keeps a finished thread's stack, and the block of its
            // thread-local storage, for the next thread: threads started
            // and ended here leave them behind before the count starts, for
            // the job's thread and the workers it may start (a gzip
            // reader's one, a BGZF writer's one per core).
            {
                std::vector<std::thread> warmUp(4);
                for (std::thread &t : warmUp) t = std::thread([] {});
                for (std::thread &t : warmUp) t.join();
            }
            size_t before = allocatedBytes();
            std::thread job(runJob, line);
            job.join();
            bool allocatedMore = allocatedBytes() > before;
            free(line);
            if (!allocatedMore) {
                fflush(stdout);
                fflush(stderr);
                _exit(0);
            }
            jobFinished = true;
            exit(0);  // not _exit: leak checkers report at exit
        }
        int status = 0;
        waitpid(pid, &status, 0);
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        std::string o = drain(out), e = drain(err);
        close(out);
        close(err);
        printf("#%d %zu %zu\n", code, o.size(), e.size());
        fwrite(o.data(), 1, o.size(), stdout);
        fwrite(e.data(), 1, e.size(), stdout);
    }
    free(line);
    fclose(jobs);
    return 0;
}
