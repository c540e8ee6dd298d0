// kestro split: one file into numbered parts, or two files of mates into
// parts that stay paired.

#include <string.h>

#include <algorithm>

#include "cli.h"

namespace cli {

namespace {

// Deals the records of one input, or of two inputs read as mates, out to numbered output files.
// The inputs are opened first, because partNames derives each part's name from the input's name,
// type and codec. runSplit then checks names, reads record by record, computes the part from the
// record's index and creates an output when its first record arrives. With -p all outputs stay
// open to the end; with -s each input has one current output, finished before the next replaces
// it.
const char splitHelp[] =
    "Usage: kestro split (-p PARTS | -s RECORDS) [OPTIONS] FILE [FILE2]\n"
    "\n"
    "Splits FILE (plain or compressed, a pipe, or '-' for standard input) into\n"
    "numbered files in the input's format and compression: reads.fq.gz gives\n"
    "reads.part_001.fq.gz, reads.part_002.fq.gz, ... (a name without a FASTA\n"
    "or FASTQ ending takes .fa or .fq, and .gz when gzip). The parts of a\n"
    "stream (standard input, a pipe, <(...)) are named 'stdin': stdin.part_001.fq;\n"
    "of two streams split as pairs, 'stdin_1' and 'stdin_2'. With -p, record i\n"
    "(from 0) goes to part i mod PARTS, so the parts differ by at most one\n"
    "record; with -s, parts hold RECORDS records each, the last one the rest.\n"
    "A part is made when its first record comes. An existing file of a part's\n"
    "name ends the command with status 1 before it is written (with -p, the\n"
    "names of all PARTS parts are checked before anything is read), unless\n"
    "--force is given: then it is overwritten.\n"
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
    "  -O, --out-dir DIR      write the parts into DIR (made if missing, with\n"
    "                         every missing directory above it; default: the\n"
    "                         current directory)\n"
    "  -f, --force            overwrite existing files of the parts' names\n"
    "{compression}\n"
    "{reading}\n"
    "\n"
    "Examples:\n"
    "  kestro split -p 4 reads.fq.gz -O parts\n"
    "  kestro split -s 1000000 reads_1.fq.gz reads_2.fq.gz\n";

// The names of an input's parts: DIR/STEM.part_NNN.EXT.
struct PartNames {
    std::string prefix;  // DIR/STEM.part_
    std::string suffix;  // .EXT
    int digits = 3;

    // digits is a minimum, not a limit: with 3, number 7 gives 007 and 1234 stays 1234.
    std::string name(uint64_t number) const {
        std::string n = std::to_string(number);
        if (n.size() < (size_t)digits) n.insert(0, digits - n.size(), '0');
        return prefix + n + suffix;
    }
};

// Shortens s in place and reports whether the ending was there; partNames uses the result to
// remember which ending it took off.
bool strip(std::string *s, const char *suffix) {
    if (!endsWith(*s, suffix)) return false;
    s->resize(s->size() - strlen(suffix));
    return true;
}

// A stream: standard input, or a pipe given by path, whose name (such as
// /dev/fd/63 of <(...)) says nothing of its data and differs from run to run.
bool isStream(const Input &input) { return input.isStdin || input.fd >= 0; }

// `streamStem` names the parts of a stream: "stdin", or "stdin_1" and
// "stdin_2" when both inputs of pairs are streams.
PartNames partNames(const Input &input, const std::string &streamStem, const std::string &dir, int digits) {
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept. From
    // data/reads.fq.gz this leaves reads.fq.gz.
    std::string stem = isStream(input) ? streamStem : input.name.substr(input.name.rfind('/') + 1);
    // The compression the parts will have, under the input's own ending.
    std::string compression;
    kestroCodec codec = input.partCodec();
    // strip comes first in the condition, so the ending goes even when the parts will not be gzip;
    // it is remembered only when both the input and the parts are. That way reads.fq.bgz keeps
    // .bgz on its parts.
    for (const char *ending : {".gz", ".bgz"})
        if (strip(&stem, ending) && codec == kestroCodecGzip && input.isGzip()) compression = ending;
    // These endings are dropped without being remembered, because the codec of the parts, not the
    // input's name, decides what is added below.
    for (const char *ending : {".zst", ".xz", ".bz2"}) strip(&stem, ending);
    if (codec == kestroCodecGzip && compression.empty()) compression = ".gz";
    if (codec == kestroCodecZstd) compression = ".zst";
    std::string format;
    // The empty test stops after one ending: a.fa.fq gives the stem a.fa and the format .fq.
    for (const char *ending : {".fastq", ".fq", ".fasta", ".fa", ".fna", ".fas"})
        if (format.empty() && strip(&stem, ending)) format = ending;
    if (format.empty()) format = input.type() == kestroTypeFastq ? ".fq" : ".fa";
    return PartNames{dir + "/" + stem + ".part_", format + compression, digits};
}

}  // namespace

int runSplit(int argc, char **argv) {
    // The last two options are picked from the shared table by position, so reordering that table
    // changes what split accepts.
    CommandLine line("split", splitHelp,
                     {{'p', "parts", true}, {'s', "size", true}, {'O', "out-dir", true}, {'f', "force", false},
                      outputOptionDefs[3], outputOptionDefs[4]},
                     argc, argv);
    OutputSettings output;
    // Zero stands for an option that was not given, which the check after the loop relies on to
    // refuse both together as well as neither.
    uint64_t parts = 0, size = 0;
    bool force = false;
    std::string dir = ".";
    for (int code; (code = line.next()) != -1;) {
        if (output.take(line, code)) continue;
        // Every part stays open: past the open-file limit, opening fails.
        if (code == 'p') parts = (uint64_t)line.intInRange("number of parts", 1, 100000);
        if (code == 's') size = line.positiveCount("number of records");
        if (code == 'O') dir = line.value();
        if (code == 'f') force = true;
    }
    if ((parts > 0) == (size > 0)) line.misuse("give one of -p PARTS and -s RECORDS");
    // An empty directory would turn the prefix into /STEM and put the parts in the root directory.
    if (dir.empty()) line.misuse("option '-O' needs a value");
    std::vector<std::string> files = line.operands();
    if (files.empty()) line.misuse("missing FILE argument");
    if (files.size() > 2) line.misuse("unexpected argument '" + files[2] + "'");
    refuseStdinTwice(line, files);

    std::vector<std::unique_ptr<Input>> inputs;
    for (const std::string &file : files) inputs.push_back(openInput(file));
    bool paired = inputs.size() == 2;
    if (output.compressionGiven) {
        std::initializer_list<kestroCodec> codecs = {inputs[0]->partCodec(),
                                                     paired ? inputs[1]->partCodec() : kestroCodecNone};
        // Refused only if no input leads to compressed parts; in a pair, one compressed file is
        // enough for the options to apply.
        if (inputs[0]->partCodec() == kestroCodecNone && !(paired && inputs[1]->partCodec() != kestroCodecNone))
            line.misuse("options '-l' and '-@' apply to compressed parts, made from compressed input");
        output.check(line, codecs);
    }
    makeDirectories(dir);
    // Four parts give 3 digits and 1000 parts give 4. With -s the number of parts is unknown and
    // parts is 0, so this gives 3, and names grow wider from part 1000 on.
    int digits = std::max<int>(3, (int)std::to_string(parts).size());
    std::vector<PartNames> names;
    bool twoStreams = paired && isStream(*inputs[0]) && isStream(*inputs[1]);
    for (size_t i = 0; i < inputs.size(); i++)
        names.push_back(partNames(*inputs[i], twoStreams ? "stdin_" + std::to_string(i + 1) : "stdin", dir, digits));
    // Comparing part 1 is enough, since both sides number alike. For example, a/reads.fq and
    // b/reads.fq would both become reads.part_001.fq in the one directory.
    if (paired && sameFile(names[0].name(1), names[1].name(1)))
        failure("the parts of " + files[0] + " and " + files[1] + " would have the same names");
    std::vector<const Input *> sources;
    for (const auto &input : inputs) sources.push_back(input.get());
    // A part is checked before it is made; with -p, every part before any
    // record is read.
    auto checkPart = [&](const std::string &name) {
        // Not subject to --force, which lifts only the check for existing files.
        refuseOverwrite(sources, name);
        if (!force) refuseExisting("part", name);
    };
    // With -s parts is 0 and this loop does nothing; those names are checked one by one as the
    // parts come up.
    for (const PartNames &own : names)
        for (uint64_t part = 1; part <= parts; part++) checkPart(own.name(part));

    std::vector<uint64_t> sizes;
    for (const auto &input : inputs) sizes.push_back(input->size);
    progressStart(line.quiet(), sizes, false);
    // outputs[i][part]: with -p every part stays open; with -s only part 0,
    // the current one, which the next replaces.
    std::vector<std::vector<std::unique_ptr<Output>>> outputs(inputs.size());
    // The slots start out null and are filled on first use, so -p 10 with three records makes
    // three files per input.
    for (auto &own : outputs) own.resize(parts > 0 ? parts : 1);
    std::vector<kestroRecord *> records(inputs.size(), NULL);
    uint64_t currentPart = 0;
    for (uint64_t index = 0;; index++) {
        if (paired ? !readMates(*inputs[0], inputs[1].get(), &records[0], &records[1])
                   : (records[0] = kestroRead(inputs[0]->file, records[0])) == NULL)
            break;
        // Parts count from 0 here. With -p 3, record 4 goes to part 1; with -s 100, record 99 is
        // the last of part 0 and record 100 opens part 1.
        uint64_t part = parts > 0 ? index % parts : index / size;
        for (size_t i = 0; i < inputs.size(); i++) {
            std::unique_ptr<Output> &out = outputs[i][parts > 0 ? part : 0];
            // Only with -s: the full part is finished before its slot is freed for the next one.
            // On the first record the slot is still null.
            if (parts == 0 && out && part != currentPart) {
                out->finish();
                out.reset();
            }
            if (!out) {
                std::string name = names[i].name(part + 1);
                // With -s this is the first check of the name; with -p it repeats the early one,
                // as a file may have appeared since.
                checkPart(name);
                out.reset(new Output(name, inputs[i]->partCodec(), output));
            }
            out->write(records[i], inputs[i]->type());
            progressTick(progressSlot(i), inputs[i]->file, index + 1);
        }
        // Set only after the loop over the inputs: if it changed inside, the second file of a pair
        // would miss the switch and go on writing to its old part.
        currentPart = part;
    }
    // Finishes what is still open: the last part with -s, every part made with -p. Slots that
    // received no record are null and skipped.
    for (auto &own : outputs)
        for (auto &out : own)
            if (out) out->finish();
    return 0;
}

}  // namespace cli
