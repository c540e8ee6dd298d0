// kestro split: one file into numbered parts, or two files of mates into
// parts that stay paired.

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "cli.h"

namespace cli {

namespace {

const char splitHelp[] =
    "Usage: kestro split (-p PARTS | -s RECORDS) [OPTIONS] FILE [FILE2]\n"
    "\n"
    "Splits FILE (plain or gzip, a pipe, or '-' for standard input) into\n"
    "numbered files in the input's format and compression: reads.fq.gz gives\n"
    "reads.part_001.fq.gz, reads.part_002.fq.gz, ... (a name without a FASTA\n"
    "or FASTQ ending takes .fa or .fq, and .gz when gzip; standard input is\n"
    "'stdin'). With -p, record i (from 0) goes to part i mod PARTS, so the\n"
    "parts differ by at most one record; with -s, parts hold RECORDS records\n"
    "each, the last one the rest. A part is made when its first record comes.\n"
    "Existing files of those names are overwritten.\n"
    "\n"
    "Given FILE2, the two files are split as pairs, record for record: the\n"
    "parts of both hold the same mates. Mates must have the same name, or\n"
    "names that differ only by a final /1, /2 or /3; a pair that does not ends\n"
    "the command with status 1 and a message naming both files and the record\n"
    "number.\n"
    "\n"
    "Options:\n"
    "  -p, --parts PARTS      split into PARTS parts\n"
    "  -s, --size RECORDS     split into parts of RECORDS records\n"
    "  -O, --out-dir DIR      write the parts into DIR (made if missing;\n"
    "                         default: the current directory)\n"
    "  -l, --level N          gzip level, 0 (stored) to 12 (smallest); by default\n"
    "                         the library's\n"
    "  -@, --threads N        gzip worker threads per part, 0 for none (by\n"
    "                         default one per core, at most 4)\n"
    "  -q, --quiet            no progress line on standard error\n"
    "      --lenient          read by the C API's rules, not the strict ones\n"
    "  -h, --help             show this help and exit\n"
    "\n"
    "Examples:\n"
    "  kestro split -p 4 reads.fq.gz -O parts\n"
    "  kestro split -s 1000000 reads_1.fq.gz reads_2.fq.gz\n";

// The names of an input's parts: DIR/STEM.part_NNN.EXT.
struct PartNames {
    std::string prefix;  // DIR/STEM.part_
    std::string suffix;  // .EXT
    int digits = 3;

    std::string name(uint64_t number) const {
        std::string n = std::to_string(number);
        if (n.size() < (size_t)digits) n.insert(0, digits - n.size(), '0');
        return prefix + n + suffix;
    }
};

bool strip(std::string *s, const char *suffix) {
    if (!endsWith(*s, suffix)) return false;
    s->resize(s->size() - strlen(suffix));
    return true;
}

PartNames partNames(const Input &input, const std::string &dir, int digits) {
    std::string stem = input.isStdin ? "stdin" : input.name.substr(input.name.rfind('/') + 1);
    // The compression the parts will have, under the input's own ending.
    std::string compression;
    for (const char *ending : {".gz", ".bgz"})
        if (strip(&stem, ending) && input.isGzip()) compression = ending;
    if (input.isGzip() && compression.empty()) compression = ".gz";
    std::string format;
    for (const char *ending : {".fastq", ".fq", ".fasta", ".fa", ".fna", ".fas"})
        if (format.empty() && strip(&stem, ending)) format = ending;
    if (format.empty()) format = input.type() == kestroTypeFastq ? ".fq" : ".fa";
    return PartNames{dir + "/" + stem + ".part_", format + compression, digits};
}

void makeDirectory(const std::string &dir) {
    struct stat info;
    if (stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        failure("cannot make directory " + dir + ": " + strerror(errno));
}

}  // namespace

int runSplit(int argc, char **argv) {
    CommandLine line("split", splitHelp,
                     {{'p', "parts", true}, {'s', "size", true}, {'O', "out-dir", true}, outputOptionDefs[2],
                      outputOptionDefs[3]},
                     argc, argv);
    OutputSettings output;
    uint64_t parts = 0, size = 0;
    std::string dir = ".";
    for (int code; (code = line.next()) != -1;) {
        if (output.take(line, code)) continue;
        // Every part stays open: past the open-file limit, opening fails.
        if (code == 'p') parts = (uint64_t)line.intInRange("number of parts", 1, 100000);
        if (code == 's') size = line.positiveCount("number of records");
        if (code == 'O') dir = line.value();
    }
    if ((parts > 0) == (size > 0)) line.misuse("give one of -p PARTS and -s RECORDS");
    if (dir.empty()) line.misuse("option '-O' needs a value");
    std::vector<std::string> files = line.operands();
    if (files.empty()) line.misuse("missing FILE argument");
    if (files.size() > 2) line.misuse("unexpected argument '" + files[2] + "'");
    refuseStdinTwice(line, files);

    std::vector<std::unique_ptr<Input>> inputs;
    for (const std::string &file : files) inputs.push_back(openInput(file));
    bool paired = inputs.size() == 2;
    if (output.compressionGiven && !inputs[0]->isGzip() && !(paired && inputs[1]->isGzip()))
        line.misuse("options '-l' and '-@' apply to gzip parts, made from gzip input");
    makeDirectory(dir);
    int digits = std::max<int>(3, (int)std::to_string(parts).size());
    std::vector<PartNames> names;
    for (const auto &input : inputs) names.push_back(partNames(*input, dir, digits));
    if (paired && names[0].prefix == names[1].prefix && names[0].suffix == names[1].suffix)
        failure("the parts of " + files[0] + " and " + files[1] + " would have the same names");

    std::vector<uint64_t> sizes;
    for (const auto &input : inputs) sizes.push_back(input->size);
    progressStart(line.quiet(), sizes, false);
    // outputs[i][part]: with -p every part stays open; with -s only part 0,
    // the current one, which the next replaces.
    std::vector<std::vector<std::unique_ptr<Output>>> outputs(inputs.size());
    for (auto &own : outputs) own.resize(parts > 0 ? parts : 1);
    std::vector<const Input *> sources;
    for (const auto &input : inputs) sources.push_back(input.get());
    std::vector<kestroRecord *> records(inputs.size(), NULL);
    uint64_t currentPart = 0;
    for (uint64_t index = 0;; index++) {
        if (paired ? !readMates(*inputs[0], inputs[1].get(), &records[0], &records[1])
                   : (records[0] = kestroRead(inputs[0]->file, records[0])) == NULL)
            break;
        uint64_t part = parts > 0 ? index % parts : index / size;
        for (size_t i = 0; i < inputs.size(); i++) {
            std::unique_ptr<Output> &out = outputs[i][parts > 0 ? part : 0];
            if (parts == 0 && out && part != currentPart) {
                out->finish();
                out.reset();
            }
            if (!out) {
                std::string name = names[i].name(part + 1);
                refuseOverwrite(sources, name);
                out.reset(new Output(name, inputs[i]->isGzip(), output));
            }
            out->write(records[i], inputs[i]->type());
            progressTick(progressSlot(i), inputs[i]->file, index + 1);
        }
        currentPart = part;
    }
    for (auto &own : outputs)
        for (auto &out : own)
            if (out) out->finish();
    return 0;
}

}  // namespace cli
