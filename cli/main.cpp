// kestro: FASTA and FASTQ files from the shell, on the library's C API.
//
// Every subcommand reads files, '-' and pipes, plain or gzip, and writes to
// standard output or -o PATH (gzip by -z or a name ending in .gz). Misuse of
// the command line prints one line and a hint and exits with status 2;
// failures (the library's own messages included) print one line naming the
// file and the reason and exit with status 1.

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "cli.h"

#ifndef KESTRO_VERSION
#define KESTRO_VERSION "unknown"
#endif

namespace {

const char mainHelp[] =
    "Usage: kestro COMMAND [OPTIONS] ...\n"
    "\n"
    "FASTA and FASTQ files, plain or compressed, from the shell.\n"
    "\n"
    "Commands:\n"
    "  stats         one row of statistics per input file\n"
    "  seq           rewrite records: filter by length and quality, reverse\n"
    "                complement, FASTQ to FASTA, line width, letter case, gzip\n"
    "  head          the first records\n"
    "  sample        a random subset of the records, by fraction or count\n"
    "  grep          records picked by name, exactly or by regular expression\n"
    "  split         one file into numbered parts (two files as pairs)\n"
    "  demux         records into one file per sample, by the barcode in their\n"
    "                headers (two files as pairs)\n"
    "  interleave    two files of mates into one, pair by pair\n"
    "  deinterleave  one file of mates into two\n"
    "  faidx         index a FASTA or FASTQ file (plain or BGZF); fetch regions\n"
    "                and records by name\n"
    "  qc            quality report: HTML plots, JSON, MultiQC's FastQC text\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Run 'kestro COMMAND --help' for the options of a command.\n";

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
};

const Command commands[] = {
    {"stats", cli::runStats},   {"seq", cli::runSeq},         {"head", cli::runHead},
    {"sample", cli::runSample}, {"grep", cli::runGrep},       {"split", cli::runSplit},
    {"demux", cli::runDemux},
    {"interleave", cli::runInterleave}, {"deinterleave", cli::runDeinterleave}, {"faidx", cli::runFaidx},
    {"qc", cli::runQc},
};

}  // namespace

int main(int argc, char **argv) {
    // A closed pipe (kestro ... | head) ends the process quietly, also when
    // the parent left SIGPIPE ignored.
    signal(SIGPIPE, SIG_DFL);
    if (argc < 2) cli::usageError(NULL, "missing command");
    std::string name = argv[1];
    if (name == "-h" || name == "--help") cli::printAndExit(mainHelp);
    if (name == "-V" || name == "--version") cli::printAndExit("kestro " KESTRO_VERSION "\n");
    for (const Command &command : commands) {
        if (name != command.name) continue;
        // The library's failures unwind to here as cli::Failure, so that the
        // outputs close on the way and keep what was written before.
        kestroSetErrorHandler(cli::throwLibraryFailures, nullptr);
        int status;
        try {
            status = command.run(argc - 1, argv + 1);
        } catch (const cli::Failure &failure) {
            cli::progressStop();
            fputs(failure.message.c_str(), stderr);
            return 1;
        }
        cli::progressStop();
        return status;
    }
    if (name.size() > 1 && name[0] == '-') cli::usageError(NULL, "unknown option '" + name + "'");
    cli::usageError(NULL, "unknown command '" + name + "'");
}
