// kestro demux: records into one file per sample, by the barcode in their
// headers; two files of mates as pairs.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string_view>
#include <unordered_map>

#include "cli.h"

namespace cli {

namespace {

const char demuxHelp[] =
    "Usage: kestro demux [OPTIONS] FILE [FILE2]\n"
    "\n"
    "Writes each record of FILE (plain or compressed, a pipe, or '-' for standard\n"
    "input) to the file of its sample in DIR (-O), by the barcode in its header:\n"
    "SAMPLE.fq.gz for FASTQ, SAMPLE.fa.gz for FASTA (BGZF; SAMPLE.fq with\n"
    "--plain, SAMPLE.fq.zst with --zstd), in the order of the input.\n"
    "\n"
    "The barcode is the last ':'-separated field of the first word of the\n"
    "header's comment (ACGTACGT in '@r1 1:N:0:ACGTACGT'; a dual index\n"
    "'ACGT+TTGG' is one barcode), or with -r the first capture group (else the\n"
    "whole match) of a regular expression (Perl syntax) searched in the header\n"
    "line: the name, a space and the comment. Without -b, each barcode is a\n"
    "sample of its own name; with -b, a table of lines 'BARCODE SAMPLE' (TAB or\n"
    "spaces between; empty lines and lines beginning with '#' skipped) names the\n"
    "samples, several barcodes may name one, and with -m N a barcode of the\n"
    "same length that differs from a table barcode at N places or fewer is\n"
    "taken as it (a table whose barcodes of two samples differ at 2N places or\n"
    "fewer, so that one barcode could be near both, is refused). With a table,\n"
    "every sample's file is made, also when no record comes for it.\n"
    "\n"
    "Records without a barcode, with one not in the table, or with one that\n"
    "cannot name a file go to DIR/unmatched.fq.gz (made in every run; another\n"
    "name with --unmatched, none with --discard-unmatched). A name is used for\n"
    "a file only when it is made of letters, digits and '.', '_', '+', '-',\n"
    "does not begin with '.' and is at most 200 bytes long; a table's sample\n"
    "names must be such names.\n"
    "\n"
    "Given FILE2, the two files are read as pairs, record for record, and the\n"
    "mates of a pair go to one sample, by the barcode of FILE's record:\n"
    "SAMPLE_1.fq.gz and SAMPLE_2.fq.gz. Mates must have the same name, or names\n"
    "that differ only by a final /1, /2 or /3; a pair that does not ends the\n"
    "command with status 1 and a message naming both files and the record\n"
    "number.\n"
    "\n"
    "An existing file of an output's name ends the command with status 1 before\n"
    "it is written (the table's samples and the unmatched file are checked\n"
    "before anything is read), unless --force is given. A record of one sample\n"
    "more than --max-outputs ends the command with status 1; in every failure,\n"
    "the records read before it are in their files. At the end, the records\n"
    "(pairs for two files) and bases of each sample are shown on standard error\n"
    "(not with -q) and written to --summary FILE as TSV: sample, records, bases;\n"
    "samples in the order of their names, the unmatched last.\n"
    "\n"
    "Options:\n"
    "  -O, --out-dir DIR      write the samples' files into DIR (made if\n"
    "                         missing, with every missing directory above it;\n"
    "                         default: the current directory)\n"
    "  -r, --regex RE         the barcode is what RE finds in the header line\n"
    "  -b, --barcodes TABLE   the samples' barcodes\n"
    "  -m, --mismatches N     with -b: accept barcodes N (0 to 2) places from a\n"
    "                         table barcode (default 0)\n"
    "      --unmatched NAME   the file of records of no sample (default\n"
    "                         'unmatched')\n"
    "      --discard-unmatched  write no file of the records of no sample\n"
    "      --max-outputs N    at most N samples (default 10000)\n"
    "      --summary FILE     the records and bases of each sample as TSV ('-':\n"
    "                         standard output)\n"
    "  -f, --force            overwrite existing files of the outputs' names\n"
    "      --plain            write plain text, not BGZF\n"
    "      --zstd             write zstd, not BGZF\n"
    "{compression}\n"
    "  -q, --quiet            no progress line and no summary on standard error\n"
    "      --lenient          read by the C API's rules, not the strict ones\n"
    "  -h, --help             show this help and exit\n"
    "\n"
    "Examples:\n"
    "  kestro demux -b samples.tsv -m 1 reads_1.fq.gz reads_2.fq.gz -O by-sample\n"
    "  kestro demux -r '^\\S+_([ACGT]+)' reads.fq.gz -O out --summary counts.tsv\n";

enum { unmatchedOption = firstLongOnly, discardOption, maxOutputsOption, summaryOption, plainOption };

const size_t longestName = 200;

// A barcode or sample name taken for a file name: nothing that leads out of
// the directory ('/', "..", a name beginning with '.'), no byte a shell or
// another system takes for something else.
bool isFileName(std::string_view name) {
    if (name.empty() || name.size() > longestName || name[0] == '.') return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '+' || c == '-'))
            return false;
    return true;
}

// A name from the data shown in a message: printable bytes as they are,
// the start of a long one.
std::string shown(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < 100; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 32 && c < 127) {
            out += (char)c;
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return text.size() > 100 ? out + "..." : out;
}

// The places where two barcodes of one length differ, counted up to `enough`.
size_t hammingDistance(std::string_view a, std::string_view b, size_t enough) {
    size_t distance = 0;
    for (size_t i = 0; i < a.size() && distance < enough; i++) distance += a[i] != b[i];
    return distance;
}

// Where a record's barcode is: the comment's Illumina field, or what a
// regular expression finds in the header line.
class BarcodeFinder {
  public:
    explicit BarcodeFinder(const Regexes *regex) : regex_(regex) {}

    bool find(const kestroRecordView &record, std::string_view *barcode) {
        if (regex_) {
            // One reused buffer: the header as it was written, with the
            // separator as a space (a record read in pieces has no other).
            header_.assign(record.name.data ? record.name.data : "", record.name.length);
            if (record.comment.length > 0) {
                header_ += ' ';
                header_.append(record.comment.data, record.comment.length);
            }
            return regex_->search(0, header_.data(), header_.size(), barcode) && !barcode->empty();
        }
        // 1:N:0:BARCODE, the comment's first word; other words may follow.
        const char *comment = record.comment.data;
        size_t end = 0;
        while (end < record.comment.length && comment[end] != ' ' && comment[end] != '\t') end++;
        size_t start = end;
        while (start > 0 && comment[start - 1] != ':') start--;
        if (start == 0 || start == end) return false;
        *barcode = std::string_view(comment + start, end - start);
        return true;
    }

  private:
    const Regexes *regex_;
    std::string header_;
};

// A sample and its outputs: one file, or two for pairs.
struct Sample {
    std::string name;
    std::unique_ptr<Output> outputs[2];
    uint64_t records = 0;
    uint64_t bases = 0;
};

// One barcode of a table, where it was found.
struct TableBarcode {
    std::string barcode;
    uint32_t sample;
    size_t line;
};

struct Settings {
    std::string dir = ".";
    std::string unmatchedName = "unmatched";
    bool discardUnmatched = false;
    bool force = false;
    uint64_t maxOutputs = 10000;
    size_t mismatches = 0;
    kestroCodec codec = kestroCodecGzip;
    OutputSettings output;
};

// The samples and the way from a barcode to one. Sample 0 is the unmatched
// records'. A barcode seen once is looked up in one hash map ever after:
// the table's barcodes from the start; a barcode near one of them (-m) or a
// new sample's (no table) when first seen; barcodes of no sample too, up to
// a bound, so that a run of unusable barcodes costs no more than the map.
class Samples {
  public:
    Samples(const Settings &settings, const std::vector<std::unique_ptr<Input>> &inputs)
        : settings_(settings), inputs_(inputs) {
        for (const auto &input : inputs) sources_.push_back(input.get());
        samples_.emplace_back(new Sample());
        samples_[0]->name = settings.unmatchedName;
    }

    // Reads the table and checks it, refusing what is wrong with it by file
    // and line.
    void loadTable(const std::string &path) {
        table_ = true;
        std::string text = readWholeFile(path);
        std::unordered_map<std::string, uint32_t> sampleNumbers;
        std::unordered_map<std::string, size_t> barcodeLines;
        size_t number = 0;
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            number++;
            std::vector<std::string> fields;
            for (size_t at = 0; at < line.size();) {
                at = line.find_first_not_of(" \t\r", at);
                if (at == std::string::npos) break;
                size_t stop = std::min(line.find_first_of(" \t\r", at), line.size());
                fields.push_back(line.substr(at, stop - at));
                at = stop;
            }
            if (fields.empty() || fields[0][0] == '#') continue;
            std::string where = path + ":" + std::to_string(number) + ": ";
            if (fields.size() != 2)
                failure(where + "expected a barcode and a sample name, found " + std::to_string(fields.size()) +
                        " fields");
            const std::string &barcode = fields[0], &name = fields[1];
            if (!isFileName(name))
                failure(where + "sample name '" + shown(name) +
                        "' cannot name a file (letters, digits and . _ + -, not beginning with '.', at most 200 "
                        "bytes)");
            if (name == settings_.unmatchedName)
                failure(where + "sample '" + name +
                        "' has the name of the unmatched records' file; give another with --unmatched");
            auto known = sampleNumbers.find(name);
            uint32_t sample;
            if (known != sampleNumbers.end()) {
                sample = known->second;
            } else {
                sample = (uint32_t)samples_.size();
                sampleNumbers.emplace(name, sample);
                samples_.emplace_back(new Sample());
                samples_.back()->name = name;
            }
            auto seen = barcodeLines.find(barcode);
            if (seen != barcodeLines.end()) {
                const TableBarcode &before = tableBarcodes_[seen->second];
                if (before.sample != sample)
                    failure(where + "barcode " + barcode + " of sample " + name + " is sample " +
                            samples_[before.sample]->name + "'s at line " + std::to_string(before.line));
                continue;
            }
            barcodeLines.emplace(barcode, tableBarcodes_.size());
            tableBarcodes_.push_back({barcode, sample, number});
            remember(barcode, sample);
        }
        if (tableBarcodes_.empty()) failure(path + " holds no barcode");
        if (samples_.size() - 1 > settings_.maxOutputs)
            failure(path + " names " + std::to_string(samples_.size() - 1) + " samples, more than --max-outputs " +
                    std::to_string(settings_.maxOutputs));
        refuseNearBarcodes(path);
    }

    // The files made before anything is read: the unmatched file, and every
    // sample of a table; all checked before the first is made.
    void openFixed() {
        for (size_t i = settings_.discardUnmatched ? 1 : 0; i < samples_.size(); i++) check(*samples_[i]);
        for (size_t i = settings_.discardUnmatched ? 1 : 0; i < samples_.size(); i++) open(*samples_[i]);
    }

    // The sample of a record's barcode; 0 for none.
    uint32_t find(std::string_view barcode, const kestroRecordView &record) {
        auto known = byBarcode_.find(barcode);
        if (known != byBarcode_.end()) return known->second;
        uint32_t sample = table_ ? nearest(barcode) : newSample(barcode, record);
        if (sample != 0 || unmatchedBarcodes_ < maxUnmatchedBarcodes) {
            unmatchedBarcodes_ += sample == 0;
            remember(std::string(barcode), sample);
        }
        return sample;
    }

    Sample &operator[](uint32_t i) { return *samples_[i]; }

    void finish() {
        for (auto &sample : samples_)
            for (auto &output : sample->outputs)
                if (output) output->finish();
    }

    // The summary's rows: the samples by name, the unmatched last.
    void summarize(FILE *to) const {
        std::vector<const Sample *> rows;
        for (size_t i = 1; i < samples_.size(); i++) rows.push_back(samples_[i].get());
        std::sort(rows.begin(), rows.end(), [](const Sample *a, const Sample *b) { return a->name < b->name; });
        rows.push_back(samples_[0].get());
        fputs("sample\trecords\tbases\n", to);
        for (const Sample *row : rows)
            fprintf(to, "%s\t%llu\t%llu\n", row->name.c_str(), (unsigned long long)row->records,
                    (unsigned long long)row->bases);
    }

  private:
    // Barcodes of no sample held in the map at most; the rest are looked
    // for again each time they come.
    static const size_t maxUnmatchedBarcodes = 1 << 18;

    void remember(const std::string &barcode, uint32_t sample) {
        keys_.push_back(barcode);  // a deque: the views of the map's keys stay valid
        byBarcode_.emplace(std::string_view(keys_.back()), sample);
    }

    // Two barcodes of different samples within 2N of each other: a barcode
    // could then be within N of both. Refused, rather than found ambiguous
    // record by record: a table that cannot tell its samples apart is a
    // mistake to fix before the run.
    void refuseNearBarcodes(const std::string &path) const {
        if (settings_.mismatches == 0) return;
        size_t limit = 2 * settings_.mismatches;
        for (size_t i = 0; i < tableBarcodes_.size(); i++)
            for (size_t j = i + 1; j < tableBarcodes_.size(); j++) {
                const TableBarcode &a = tableBarcodes_[i], &b = tableBarcodes_[j];
                if (a.sample == b.sample || a.barcode.size() != b.barcode.size()) continue;
                size_t distance = hammingDistance(a.barcode, b.barcode, limit + 1);
                if (distance <= limit)
                    failure(path + ": barcodes " + a.barcode + " (line " + std::to_string(a.line) + ", sample " +
                            samples_[a.sample]->name + ") and " + b.barcode + " (line " + std::to_string(b.line) +
                            ", sample " + samples_[b.sample]->name + ") differ at " + std::to_string(distance) +
                            " places: with -m " + std::to_string(settings_.mismatches) +
                            ", a barcode could be near both");
            }
    }

    // The sample of the table barcode within -m places of `barcode`, or 0.
    // The table has no two such barcodes of different samples.
    uint32_t nearest(std::string_view barcode) const {
        if (settings_.mismatches == 0) return 0;
        for (const TableBarcode &entry : tableBarcodes_)
            if (entry.barcode.size() == barcode.size() &&
                hammingDistance(entry.barcode, barcode, settings_.mismatches + 1) <= settings_.mismatches)
                return entry.sample;
        return 0;
    }

    // A barcode not seen before, without a table: a new sample when it can
    // name a file.
    uint32_t newSample(std::string_view barcode, const kestroRecordView &record) {
        if (!isFileName(barcode) || barcode == settings_.unmatchedName) return 0;
        if (samples_.size() - 1 >= settings_.maxOutputs)
            failure("record " + std::to_string(kestroRecordsRead(inputs_[0]->file)) + " of " + inputs_[0]->name +
                    " (" + shown(std::string_view(record.name.data, record.name.length)) + ") has barcode " +
                    std::string(barcode) + ", of a sample beyond the " + std::to_string(settings_.maxOutputs) +
                    " of --max-outputs");
        samples_.emplace_back(new Sample());
        Sample &sample = *samples_.back();
        sample.name = std::string(barcode);
        check(sample);
        open(sample);
        return (uint32_t)samples_.size() - 1;
    }

    std::string pathOf(const Sample &sample, size_t i) const {
        std::string mate = inputs_.size() == 2 ? "_" + std::to_string(i + 1) : "";
        const char *format = inputs_[i]->type() == kestroTypeFasta ? ".fa" : ".fq";
        const char *compression = settings_.codec == kestroCodecGzip   ? ".gz"
                                  : settings_.codec == kestroCodecZstd ? ".zst"
                                                                       : "";
        return settings_.dir + "/" + sample.name + mate + format + compression;
    }

    void check(const Sample &sample) const {
        for (size_t i = 0; i < inputs_.size(); i++) {
            std::string path = pathOf(sample, i);
            refuseOverwrite(sources_, path);
            if (!settings_.force) refuseExisting("output", path);
        }
    }

    void open(Sample &sample) {
        for (size_t i = 0; i < inputs_.size(); i++) {
            std::string path = pathOf(sample, i);
            // Two names of one file (a link made in DIR before the run, names
            // that differ in case on a file system that does not tell case)
            // would mix two samples in it.
            struct stat info;
            if (stat(path.c_str(), &info) == 0) {
                auto made = madeFiles_.find({info.st_dev, info.st_ino});
                if (made != madeFiles_.end()) failure("outputs " + made->second + " and " + path + " are one file");
            }
            try {
                sample.outputs[i].reset(new Output(path, settings_.codec, settings_.output));
                openOutputs_++;
                if (stat(path.c_str(), &info) == 0) madeFiles_.emplace(std::make_pair(info.st_dev, info.st_ino), path);
            } catch (const Failure &) {
                int errnum = errno;
                if (errnum != EMFILE && errnum != ENFILE) throw;
                struct rlimit limit;
                getrlimit(RLIMIT_NOFILE, &limit);
                failure("cannot open " + path + ": too many open files, with " + std::to_string(openOutputs_) +
                        " outputs open (this process may have " +
                        std::to_string((unsigned long long)limit.rlim_cur) +
                        " files open; raise the limit with 'ulimit -n', or demultiplex fewer samples at a time)");
            }
        }
    }

    const Settings &settings_;
    const std::vector<std::unique_ptr<Input>> &inputs_;
    std::vector<const Input *> sources_;
    std::vector<std::unique_ptr<Sample>> samples_;
    bool table_ = false;
    std::vector<TableBarcode> tableBarcodes_;
    std::deque<std::string> keys_;
    std::unordered_map<std::string_view, uint32_t> byBarcode_;
    size_t unmatchedBarcodes_ = 0;
    size_t openOutputs_ = 0;
    std::map<std::pair<dev_t, ino_t>, std::string> madeFiles_;  // the outputs made, by their files
};

// Every output is a file open at once: the soft limit of open files is
// raised to the hard one.
void raiseOpenFileLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);  // where it fails, the limit stays and EMFILE says so
    }
}

void writeSummary(const Samples &samples, const std::string &path) {
    if (isStdoutPath(path)) {
        samples.summarize(stdout);
        finishStdout();
        return;
    }
    FILE *to = fopen(path.c_str(), "w");
    if (!to) failure("cannot open " + path + " for writing: " + strerror(errno));
    samples.summarize(to);
    bool failed = ferror(to);
    int errnum = errno;
    if (fclose(to) != 0 && !failed) {
        failed = true;
        errnum = errno;
    }
    if (failed) failure("cannot write " + path + ": " + strerror(errnum));
}

}  // namespace

int runDemux(int argc, char **argv) {
    CommandLine line("demux", demuxHelp,
                     {{'O', "out-dir", true},
                      {'r', "regex", true},
                      {'b', "barcodes", true},
                      {'m', "mismatches", true},
                      {unmatchedOption, "unmatched", true},
                      {discardOption, "discard-unmatched", false},
                      {maxOutputsOption, "max-outputs", true},
                      {summaryOption, "summary", true},
                      {'f', "force", false},
                      {plainOption, "plain", false},
                      outputOptionDefs[2],
                      outputOptionDefs[3],
                      outputOptionDefs[4]},
                     argc, argv);
    Settings settings;
    std::string regex, table, summary;
    bool regexGiven = false, mismatchesGiven = false, plain = false;
    for (int code; (code = line.next()) != -1;) {
        if (settings.output.take(line, code)) continue;
        switch (code) {
        case 'O':
            settings.dir = line.value();
            if (settings.dir.empty()) line.misuse("option '" + line.name() + "' needs a value");
            break;
        case 'r':
            regex = line.value();
            regexGiven = true;
            break;
        case 'b':
            table = line.value();
            if (table.empty()) line.misuse("option '" + line.name() + "' needs a value");
            break;
        case 'm':
            settings.mismatches = (size_t)line.intInRange("number of mismatches", 0, 2);
            mismatchesGiven = true;
            break;
        case unmatchedOption:
            settings.unmatchedName = line.value();
            if (!isFileName(settings.unmatchedName))
                line.misuse("invalid name '" + settings.unmatchedName +
                            "' for the unmatched file: letters, digits and . _ + -, not beginning with '.', at most "
                            "200 bytes");
            break;
        case discardOption:
            settings.discardUnmatched = true;
            break;
        case maxOutputsOption:
            settings.maxOutputs = line.positiveCount("number of outputs");
            break;
        case summaryOption:
            summary = line.value();
            if (summary.empty()) line.misuse("option '" + line.name() + "' needs a value");
            break;
        case 'f':
            settings.force = true;
            break;
        case plainOption:
            plain = true;
            break;
        }
    }
    if (mismatchesGiven && table.empty()) line.misuse("option '-m' needs a table of barcodes (-b)");
    if (plain && settings.output.zstd) line.misuse("options '--plain' and '--zstd' exclude each other");
    if (plain && settings.output.compressionGiven) line.misuse("options '-l' and '-@' apply to compressed output");
    settings.codec = plain ? kestroCodecNone : settings.output.zstd ? kestroCodecZstd : kestroCodecGzip;
    settings.output.check(line, {settings.codec});
    std::vector<std::string> files = line.operands();
    if (files.empty()) line.misuse("missing FILE argument");
    if (files.size() > 2) line.misuse("unexpected argument '" + files[2] + "'");
    refuseStdinTwice(line, files);
    Regexes regexes;
    if (regexGiven) {
        std::string what = regexes.add(regex);
        if (!what.empty()) line.misuse(what);
    }

    std::vector<std::unique_ptr<Input>> inputs;
    for (const std::string &file : files) inputs.push_back(openInput(file));
    bool paired = inputs.size() == 2;
    raiseOpenFileLimit();
    Samples samples(settings, inputs);
    if (!table.empty()) samples.loadTable(table);
    if (!summary.empty()) {
        std::vector<const Input *> sources;
        for (const auto &input : inputs) sources.push_back(input.get());
        refuseOverwrite(sources, summary);
    }
    makeDirectories(settings.dir);
    samples.openFixed();

    std::vector<uint64_t> sizes;
    for (const auto &input : inputs) sizes.push_back(input->size);
    progressStart(line.quiet(), sizes, false);
    ProgressSlot *slots[2] = {progressSlot(0), paired ? progressSlot(1) : nullptr};
    BarcodeFinder finder(regexGiven ? &regexes : nullptr);
    kestroFile *first = inputs[0]->file, *second = paired ? inputs[1]->file : nullptr;
    kestroRecordView records[2];
    for (uint64_t count = 1;; count++) {
        if (paired ? !kestroReadPairView(first, second, &records[0], &records[1]) : !kestroReadView(first, &records[0]))
            break;
        std::string_view barcode;
        Sample &sample = samples[finder.find(records[0], &barcode) ? samples.find(barcode, records[0]) : 0];
        sample.records++;
        for (size_t i = 0; i < inputs.size(); i++) {
            sample.bases += records[i].sequence.length;
            if (sample.outputs[i]) sample.outputs[i]->write(records[i], records[i].type);
            progressTick(slots[i], inputs[i]->file, count);
        }
    }
    samples.finish();
    progressStop();
    if (!line.quiet()) samples.summarize(stderr);
    if (!summary.empty()) writeSummary(samples, summary);
    return 0;
}

}  // namespace cli
