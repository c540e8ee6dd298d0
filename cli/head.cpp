// kestro head: the first records.

#include "cli.h"

namespace cli {

namespace {

const char headHelp[] =
    "Usage: kestro head [OPTIONS] [FILE]\n"
    "\n"
    "Writes the first N records of FILE (plain or compressed, a pipe; standard input\n"
    "when FILE is absent or '-') in its format, and reads no further. FASTA is\n"
    "written one sequence per line (kestro seq -w wraps it).\n"
    "\n"
    "Options:\n"
    "  -n, --records N    the number of records (default 10)\n"
    "{output}\n"
    "{reading}\n"
    "\n"
    "Example:\n"
    "  kestro head -n 1000 reads.fq.gz > first1000.fq\n";

}  // namespace

int runHead(int argc, char **argv) {
    std::vector<OptionDef> defs = {{'n', "records", true}};
    defs.insert(defs.end(), std::begin(outputOptionDefs), std::end(outputOptionDefs));
    CommandLine line("head", headHelp, defs, argc, argv);
    OutputSettings output;
    // Stands when -n is absent; the help text states the same default.
    uint64_t wanted = 10;
    for (int code; (code = line.next()) != -1;) {
        if (output.take(line, code)) continue;
        if (code == 'n') wanted = line.count("number of records");
    }
    // The operands and output settings are checked before openFilter opens anything, so misuse
    // leaves an existing output file untouched.
    Filter filter = openFilter(line, singleInput(line, output), output);
    kestroFile *in = filter.input->file;
    kestroRecordView record;
    // The count is tested before the read, so no record past the last wanted one is asked for:
    // with -n 2, records reaches 2 and the loop ends without a third read. With -n 0 nothing is
    // read.
    for (uint64_t records = 0; records < wanted && kestroReadView(in, &record);) {
        progressTick(filter.slot, in, ++records);
        filter.output->write(record, in->type);
    }
    // Closes the output here, where a failed write is still reported; the Output destructor would
    // swallow that Failure.
    filter.output->finish();
    return 0;
}

}  // namespace cli
