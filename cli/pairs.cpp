// kestro interleave and deinterleave: mates in two files, or in one.

#include "cli.h"

namespace cli {

namespace {

// Merges two record files into one stream of alternating mates, or splits such a stream back into
// two. Both commands parse their options, reject bad combinations, open the inputs, check the
// output paths against them, and only then construct the outputs. Each then loops on readMates,
// which hands over one pair at a time, and writes both records before asking for the next pair.
// The outputs are finished explicitly once the loop ends.
const char interleaveHelp[] =
    "Usage: kestro interleave [OPTIONS] R1 R2\n"
    "\n"
    "Writes the records of R1 and R2 (plain or compressed, pipes; one of them may be\n"
    "'-' for standard input) pair by pair: the first of R1, the first of R2,\n"
    "and so on. Mates must have the same name, or names that differ only by a\n"
    "final /1, /2 or /3; a pair that does not, or a file that ends before the\n"
    "other, ends the command with status 1 and a message naming both files\n"
    "and the record number. The records before it are written.\n"
    "\n"
    "Options:\n"
    "{output}\n"
    "{reading}\n"
    "\n"
    "Example:\n"
    "  kestro interleave reads_1.fq.gz reads_2.fq.gz -o reads.fq.gz\n";

const char deinterleaveHelp[] =
    "Usage: kestro deinterleave [OPTIONS] -1 R1 -2 R2 [INPUT]\n"
    "\n"
    "Writes the records of INPUT (plain or compressed, a pipe; standard input when\n"
    "INPUT is absent or '-') alternately to R1 and R2: records 1, 3, 5, ... to\n"
    "R1 and 2, 4, 6, ... to R2. Mates must have the same name, or names that\n"
    "differ only by a final /1, /2 or /3; two that do not, or a last record\n"
    "without a mate, end the command with status 1 and a message naming the\n"
    "file and the record numbers. The records before it are written.\n"
    "\n"
    "Options:\n"
    "  -1, --out1 PATH    where the first mates go (gzip when it ends in .gz)\n"
    "  -2, --out2 PATH    where the second mates go\n"
    "  -z, --gzip         gzip both outputs\n"
    "{compression}\n"
    "{reading}\n"
    "\n"
    "Example:\n"
    "  kestro deinterleave reads.fq.gz -1 reads_1.fq.gz -2 reads_2.fq.gz\n";

}  // namespace

// A null second makes the library take both records from the first file, one after the other. Only
// a result of exactly 1 counts as a pair, and any other result ends the caller's loop.
bool readMates(const Input &first, const Input *second, kestroRecord **a, kestroRecord **b) {
    return kestroReadPair(first.file, second ? second->file : NULL, a, b) == 1;
}

int runInterleave(int argc, char **argv) {
    std::vector<OptionDef> defs(std::begin(outputOptionDefs), std::end(outputOptionDefs));
    CommandLine line("interleave", interleaveHelp, defs, argc, argv);
    OutputSettings output;
    // Every option in this table belongs to the output settings, so the result of take needs no
    // test here, unlike in runDeinterleave.
    for (int code; (code = line.next()) != -1;) output.take(line, code);
    std::vector<std::string> files = line.operands();
    if (files.size() < 2) line.misuse("give two files, R1 and R2");
    if (files.size() > 2) line.misuse("unexpected argument '" + files[2] + "'");
    refuseStdinTwice(line, files);
    kestroCodec codec = output.codecFor(output.path);
    output.check(line, {codec});

    std::unique_ptr<Input> first = openInput(files[0]), second = openInput(files[1]);
    refuseOverwrite({first.get(), second.get()}, output.path);
    Output out(output.path, codec, output);
    progressStart(line.quiet(), {first->size, second->size}, isStdoutPath(output.path));
    // Slot 0 is R1 and slot 1 is R2, the order of the sizes given to progressStart.
    ProgressSlot *slots[2] = {progressSlot(0), progressSlot(1)};
    kestroRecord *a = NULL, *b = NULL;
    // Starts at 1 because the count is used after a pair has been read: on the first pass each
    // file has given one record.
    for (uint64_t pairs = 1; readMates(*first, second.get(), &a, &b); pairs++) {
        progressTick(slots[0], first->file, pairs);
        progressTick(slots[1], second->file, pairs);
        // Each record goes out with the type of its own file, as the two inputs are opened
        // separately.
        out.write(a, first->type());
        out.write(b, second->type());
    }
    out.finish();
    return 0;
}

int runDeinterleave(int argc, char **argv) {
    // The insert below skips the first entry of outputOptionDefs, so -o must stay first in that
    // table.
    std::vector<OptionDef> defs = {{'1', "out1", true}, {'2', "out2", true}};
    // -o has no place here: the two outputs are -1 and -2.
    defs.insert(defs.end(), std::begin(outputOptionDefs) + 1, std::end(outputOptionDefs));
    CommandLine line("deinterleave", deinterleaveHelp, defs, argc, argv);
    OutputSettings output;
    std::string paths[2];
    for (int code; (code = line.next()) != -1;) {
        // Codes that take does not claim can only be '1' or '2', which is why the choice of path
        // below tests for '1' alone.
        if (output.take(line, code)) continue;
        std::string &path = paths[code == '1' ? 0 : 1];
        path = line.value();
        if (path.empty()) line.misuse("option '" + line.name() + "' needs a value");
    }
    std::vector<std::string> files = line.operands();
    if (files.size() > 1) line.misuse("unexpected argument '" + files[1] + "'");
    if (paths[0].empty() || paths[1].empty()) line.misuse("give both outputs, -1 R1 and -2 R2");
    refuseSameOutputs(line, {{"-1", paths[0]}, {"-2", paths[1]}});
    // The codec is worked out for each path on its own, so the two outputs may differ in
    // compression.
    kestroCodec codecs[2] = {output.codecFor(paths[0]), output.codecFor(paths[1])};
    output.check(line, {codecs[0], codecs[1]});

    std::unique_ptr<Input> input = openInput(files.empty() ? "-" : files[0]);
    kestroFile *in = input->file;
    // Both paths are checked before either Output is constructed.
    for (const std::string &path : paths) refuseOverwrite({input.get()}, path);
    Output first(paths[0], codecs[0], output), second(paths[1], codecs[1], output);
    progressStart(line.quiet(), {input->size}, paths[0] == "-" || paths[1] == "-");
    ProgressSlot *slot = progressSlot(0);
    // Two records from one handle, both the handle's: the first mate stays
    // whole while the second is read, and only whole pairs are written.
    kestroRecord *a = NULL, *b = NULL;
    // One handle supplies both mates, so its record count is 2 after the first pair, then 4, 6 and
    // so on.
    for (uint64_t records = 2; readMates(*input, NULL, &a, &b); records += 2) {
        first.write(a, input->type());
        second.write(b, input->type());
        progressTick(slot, in, records);
    }
    first.finish();
    second.finish();
    return 0;
}

}  // namespace cli
