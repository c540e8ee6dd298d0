// kestro qc: the quality report of each input (or pair of inputs) as an
// HTML page, a JSON file of its figures and a fastqc_data.txt for MultiQC,
// all written by the library from one pass over the records.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "cli.h"

namespace cli {

namespace {

// Turns sequence files into quality reports, one job for each input or pair of mates. runQc parses
// the options, builds the jobs, and checks names and inputs before it creates the output
// directory. runJob then fills one collector per input, reading a single file in parts or straight
// through, or two files in step, and hands the collectors to writeReports. Progress slots are
// shared by position: an input's index in the full list is its slot number, and the sizes given to
// progressStart follow the same order. Jobs may run at the same time, so each owns its collectors
// and writes under names checked to be distinct.
const char qcHelp[] =
    "Usage: kestro qc [OPTIONS] FILE...\n"
    "       kestro qc [OPTIONS] -1 R1 -2 R2\n"
    "       kestro qc [OPTIONS] --paired R1 R2 [R1 R2]...\n"
    "\n"
    "Reads each FILE (FASTA or FASTQ, plain or compressed, a pipe, or '-' for\n"
    "standard input) once and writes its quality report into DIR:\n"
    "  NAME_qc.html               the report: one page of plots, each with its\n"
    "                             numbers, openable offline (no script, no\n"
    "                             network), light or dark as the browser is\n"
    "  NAME_qc.json               every figure of the report\n"
    "  NAME_qc/fastqc_data.txt    the figures in FastQC's module layout, which\n"
    "                             MultiQC reads (run multiqc DIR)\n"
    "NAME is the file's name without its directory and its .gz, .fq, .fastq,\n"
    ".fa, .fasta or .fna endings ('stdin' for standard input). With -1 and -2,\n"
    "or --paired, two files are mates: one page holds both, with a JSON file\n"
    "and a fastqc_data.txt for each mate.\n"
    "\n"
    "Sections, each marked pass, warn or fail: per-position quality (box per\n"
    "position: median, quartiles, 10th and 90th percentiles, mean), per-read\n"
    "mean quality, per-position base composition, per-read GC% against a\n"
    "fitted normal, per-position N content, length distribution, duplication\n"
    "levels, overrepresented sequences, adapter content, and a summary (the\n"
    "columns of kestro stats -a). FASTA input has no quality sections.\n"
    "Positions are single up to 100, then binned a tenth of their decade wide\n"
    "(101-110, ..., 1001-1100). Duplication counts the reads of the first\n"
    "100,000 distinct sequence starts (first 50 bases) over the whole file.\n"
    "One plain, BGZF or framed zstd file with -t N is read in parts on N\n"
    "threads: the figures are those of one thread, but for duplication and\n"
    "overrepresented sequences, whose tracked starts are then the first of\n"
    "each part.\n"
    "\n"
    "Options:\n"
    "  -o, --outdir DIR   where the reports go (default: the current\n"
    "                     directory; made if missing)\n"
    "  -1 R1, -2 R2       a pair of files of mates\n"
    "  -p, --paired       the FILEs are pairs of files of mates, R1 R2 in turn\n"
    "  -t, --threads N    read N inputs (or parts of one file) at once\n"
    "                     (default 1)\n"
    "  -q, --quiet        no progress line on standard error\n"
    "  -h, --help         show this help and exit\n"
    "\n"
    "Example:\n"
    "  kestro qc -t 2 -o qc/ *.fq.gz && multiqc qc/\n";

// The sample's name: the path's last part without compression and format
// endings.
std::string sampleName(const std::string &path) {
    // Standard input has no file name to shorten, so it gets a fixed one.
    if (isStdinName(path)) return "stdin";
    std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    // The size test keeps a file named just ".gz" from ending up with an empty name. There is no
    // break, so "x.bgz.gz" loses both endings.
    for (const char *ending : {".gz", ".bgz"})
        if (endsWith(name, ending) && name.size() > strlen(ending)) name.resize(name.size() - strlen(ending));
    // At most one format ending goes: "reads_1.fq.gz" is "reads_1.fq" by now and becomes
    // "reads_1", while "x.fa.fq" stops at "x.fa".
    for (const char *ending : {".fq", ".fastq", ".fa", ".fasta", ".fna"})
        if (endsWith(name, ending) && name.size() > strlen(ending)) {
            name.resize(name.size() - strlen(ending));
            break;
        }
    return name;
}

// Lets a unique_ptr release a collector through the library's own function instead of delete.
struct QcFree {
    void operator()(kestroQc *qc) const { kestroQcFree(qc); }
};
using QcPointer = std::unique_ptr<kestroQc, QcFree>;

// Callers use the result without testing it, so they rely on failure not returning.
QcPointer newQc() {
    QcPointer qc(kestroQcNew());
    if (!qc) failure("out of memory");
    return qc;
}

// Writes a library text (freed here) to a path; a failure names the path.
void writeText(char *text, const std::string &path) {
    // Takes ownership before anything else, so that the text is freed on return. It must be memory
    // that free accepts.
    std::unique_ptr<char, decltype(&free)> hold(text, free);
    if (!text) failure("cannot write " + path + ": out of memory");
    FILE *out = fopen(path.c_str(), "w");
    if (!out) failure("cannot write " + path + ": " + strerror(errno));
    size_t length = strlen(text);
    bool written = fwrite(text, 1, length, out) == length;
    // Saved at once, because fclose may change errno before the message is built.
    int error = errno;
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up first here. The
    // call stands left of && so that the file is closed even after a failed write, whose earlier
    // error is then kept.
    if (fclose(out) != 0 && written) written = false, error = errno;
    if (!written) failure("cannot write " + path + ": " + strerror(error));
}

// Creates the last component of the path only, so its parent must exist. An existing directory is
// accepted, but EEXIST is also what a plain file gives, hence the stat. In that case errno is set
// to ENOTDIR so that the message gives the real obstacle rather than "File exists".
void makeDirectory(const std::string &path) {
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
        errno = ENOTDIR;
    }
    failure("cannot make directory " + path + ": " + strerror(errno));
}

// One report: one input, or the two mates of a pair.
struct Job {
    // One entry for a single input, two for a pair with R1 first.
    std::vector<std::string> inputs;
    // Runs parallel to inputs and holds indexes into the size list given to progressStart.
    std::vector<size_t> slots;  // progress slot of each input
};

// Expects names and qcs in the same order, and dir to exist already. Each input gets its own JSON
// file and fastqc_data.txt, while the page is written once for the whole job and named after the
// first input.
void writeReports(const std::string &dir, const std::vector<std::string> &names, const std::vector<kestroQc *> &qcs) {
    for (size_t i = 0; i < names.size(); i++) {
        writeText(kestroQcJson(qcs[i], names[i].c_str()), dir + "/" + names[i] + "_qc.json");
        // The directory has to come before the text inside it, since writeText only opens files.
        makeDirectory(dir + "/" + names[i] + "_qc");
        writeText(kestroQcFastqcData(qcs[i], names[i].c_str()), dir + "/" + names[i] + "_qc/fastqc_data.txt");
    }
    // These pointers borrow from names, which must stay unchanged until the page has been made.
    std::vector<const char *> labels;
    for (const std::string &name : names) labels.push_back(name.c_str());
    std::string title = names.size() == 2 ? names[0] + " and " + names[1] : names[0];
    writeText(kestroQcHtml(qcs.data(), labels.data(), names.size(), title.c_str()),
              dir + "/" + names[0] + "_qc.html");
}

// One plain or BGZF file read in parts on threads, a collector per part
// merged in file order into `total`.
void readInParts(const std::string &name, const std::vector<kestroSplit> &splits, unsigned threads, size_t slotIndex,
                 kestroQc *total) {
    // Sized in advance so that each worker fills its own element and the vector never reallocates
    // while parts are being read.
    std::vector<QcPointer> parts(splits.size());
    ProgressSlot *slot = progressSlot(slotIndex);
    std::atomic<uint64_t> records{0};
    readParts(
        name, splits, threads,
        [&](size_t i, kestroFile *in) {
            // Each part has a private collector, so adding records needs no lock. It is moved into
            // the shared vector only after the part's last record.
            QcPointer part = newQc();
            for (kestroRecordView record; kestroReadView(in, &record);) kestroQcAddView(part.get(), &record);
            parts[i] = std::move(part);
        },
        [&](size_t i) {
            if (parts[i]) kestroQcMerge(total, parts[i].get());  // none when the part failed
            // Frees the collector as soon as it is merged, so memory holds only the parts still
            // waiting or being read.
            parts[i].reset();
            // Progress moves to where the next part starts, or to the file's size after the last
            // one. With 3 parts, finishing part 1 stores the offset of part 2, and finishing part
            // 2 stores the size.
            slot->bytes.store(i + 1 < splits.size() ? splits[i + 1].sourceOffset : inputSize(name),
                              std::memory_order_relaxed);
        });
}

// The threads argument is a copy that planParts may raise, so the change stays within this job.
void runJob(const Job &job, const std::string &dir, unsigned threads) {
    std::vector<std::string> names;
    // held owns the collectors and qcs lists the same ones as plain pointers for the library
    // calls. Growth of held moves the owners but not the collectors, so those pointers stay valid.
    std::vector<QcPointer> held;
    std::vector<kestroQc *> qcs;
    for (const std::string &input : job.inputs) {
        names.push_back(sampleName(input));
        held.push_back(newQc());
        qcs.push_back(held.back().get());
    }
    std::vector<kestroSplit> splits;
    // The false says that the parts do not keep their records, which lets a BGZF file use the
    // whole pool: with 2 threads asked for and a pool of 8, it is read 8 parts at once. An empty
    // plan, as for standard input, a small file or a single thread, means reading straight through
    // below.
    if (job.inputs.size() == 1) splits = planParts(job.inputs[0], &threads, false);
    if (!splits.empty()) {
        readInParts(job.inputs[0], splits, threads, job.slots[0], qcs[0]);
    } else if (job.inputs.size() == 1) {
        std::unique_ptr<Input> input = openInput(job.inputs[0]);
        ProgressSlot *slot = progressSlot(job.slots[0]);
        kestroRecordView record;
        uint64_t records = 0;
        while (kestroReadView(input->file, &record)) {
            kestroQcAddView(qcs[0], &record);
            progressTick(slot, input->file, ++records);
        }
        // Publishes the final count once the loop is over, in addition to the ticks made along the
        // way.
        progressPublish(slot, input->file, records);
    } else {
        std::unique_ptr<Input> first = openInput(job.inputs[0]), second = openInput(job.inputs[1]);
        ProgressSlot *slots[2] = {progressSlot(job.slots[0]), progressSlot(job.slots[1])};
        kestroRecordView a, b;
        uint64_t pairs = 0;
        // Both files advance together, so one count serves both progress slots.
        while (kestroReadPairView(first->file, second->file, &a, &b)) {
            kestroQcAddView(qcs[0], &a);
            kestroQcAddView(qcs[1], &b);
            pairs++;
            progressTick(slots[0], first->file, pairs);
            progressTick(slots[1], second->file, pairs);
        }
        progressPublish(slots[0], first->file, pairs);
        progressPublish(slots[1], second->file, pairs);
    }
    // Reports are written only after reading has ended, whichever branch did it.
    writeReports(dir, names, qcs);
}

}  // namespace

int runQc(int argc, char **argv) {
    CommandLine line("qc", qcHelp,
                     {{'o', "outdir", true},
                      {'1', "in1", true},
                      {'2', "in2", true},
                      {'p', "paired", false},
                      {'t', "threads", true}},
                     argc, argv);
    std::string dir = ".", mate1, mate2;
    unsigned threads = 1;
    bool paired = false;
    for (int code; (code = line.next()) != -1;) {
        if (code == 'o')
            dir = line.value();
        else if (code == '1')
            mate1 = line.value();
        else if (code == '2')
            mate2 = line.value();
        else if (code == 'p')
            paired = true;
        else if (code == 't')
            threads = (unsigned)line.intInRange("number of threads", 1, 256);
    }
    std::vector<std::string> operands = line.operands();
    std::vector<Job> jobs;
    std::vector<std::string> all;
    if (!mate1.empty() || !mate2.empty()) {
        if (mate1.empty() || mate2.empty()) line.misuse("-1 and -2 go together");
        if (!operands.empty()) line.misuse("FILE arguments with -1 and -2");
        if (paired) line.misuse("--paired with -1 and -2");
        // From here on -1 and -2 are handled as --paired with two operands. The test for an
        // explicit --paired has to come before paired is set.
        operands = {mate1, mate2};
        paired = true;
    }
    if (operands.empty()) line.misuse("missing FILE argument");
    if (paired && operands.size() % 2 != 0)
        line.misuse("--paired takes the files of mates two by two: " + std::to_string(operands.size()) + " given");
    size_t perJob = paired ? 2 : 1;
    // The operand index doubles as the slot number: with --paired, files a b c d make the jobs {a,
    // b} with slots 0 and 1, and {c, d} with slots 2 and 3.
    for (size_t i = 0; i < operands.size(); i += perJob)
        jobs.push_back(paired ? Job{{operands[i], operands[i + 1]}, {i, i + 1}} : Job{{operands[i]}, {i}});
    // The loops below compare sample names, not paths: "x/reads.fq" and "y/reads.fq.gz" both give
    // "reads" and would overwrite each other's reports. An even i followed by j == i + 1 marks the
    // two mates of one pair, which get their own message.
    all = operands;
    // Reports are named by their first file; a pair's mates name its JSON files.
    for (size_t i = 0; i < all.size(); i++)
        for (size_t j = i + 1; j < all.size(); j++)
            if (sampleName(all[i]) == sampleName(all[j]))
                line.misuse(paired && j == i + 1 && i % 2 == 0
                                ? "the mates' files '" + all[i] + "' and '" + all[j] + "' have the same name"
                                : "'" + all[i] + "' and '" + all[j] + "' would write reports of the same name");
    // An empty directory name would turn dir + "/" into the root directory.
    if (dir.empty()) line.misuse("empty --outdir");
    refuseStdinTwice(line, all);

    std::vector<uint64_t> sizes;
    // All inputs are checked before the output directory is made or any job starts.
    for (const std::string &name : all) {
        checkInput(name);
        sizes.push_back(inputSize(name));
    }
    makeDirectory(dir);
    progressStart(line.quiet(), sizes, false);

    // One job alone may be read in parts on every thread; more run
    // `threads` at once on the worker pool, and the first failure in the
    // order of the inputs is reported once the jobs still running end.
    if (jobs.size() == 1 || threads <= 1) {
        // A lone job receives the full thread count. With one thread, several jobs run one after
        // another in input order.
        for (const Job &job : jobs) runJob(job, dir, jobs.size() == 1 ? threads : 1);
    } else {
        // Each job gets one thread here, so planParts returns no parts and the total stays within
        // the requested number. The last two callbacks are empty because a job writes its own
        // reports and leaves nothing to collect.
        runInOrder(jobs.size(), threads, [&](size_t i) { runJob(jobs[i], dir, 1); }, [](size_t) {}, [] {});
    }
    return 0;
}

}  // namespace cli
