// kestro faidx: the index of a FASTA or FASTQ file, and regions of it.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>

#include "cli.h"

namespace cli {

namespace {

// Parses the options, then either builds an index or copies regions out of an indexed file as
// records. Region names from the arguments and from region files end up in one list, and one loop
// turns each into a sequence number and a start and end, fetches the bases, optionally reverses
// them and writes a record. The index must stay open for the whole loop, since parsing, lengths,
// names and bases all come from it. The two string buffers are reused from one region to the next.
const char faidxHelp[] =
    "Usage: kestro faidx [OPTIONS] FILE [REGION...]\n"
    "\n"
    "FILE alone: indexes FILE (FASTA or FASTQ, plain or BGZF) into FILE.fai\n"
    "and, for BGZF, FILE.gzi, the index files samtools faidx and fqidx read\n"
    "and write. With regions: writes each REGION of FILE as a record, using\n"
    "the index (built first when it is missing or older than FILE).\n"
    "\n"
    "A REGION is NAME (the whole sequence), NAME:BEG-END, NAME:BEG- or\n"
    "NAME:BEG: 1-based, END included, commas allowed in the numbers. A region\n"
    "past the end of its sequence is cut there, with a warning; the record's\n"
    "name is the REGION as given. gzip input must be BGZF (kestro seq -z\n"
    "writes it).\n"
    "\n"
    "Options:\n"
    "  -r, --region-file PATH  read regions from PATH, one a line, after those\n"
    "                          given as arguments\n"
    "  -i, --reverse-complement\n"
    "                          reverse complement each region (its name gets\n"
    "                          \"/rc\")\n"
    "  -n, --length N          FASTA lines of N bases (default 60; 0 one line)\n"
    "      --fastq             write FASTQ records, qualities included (the\n"
    "                          input must be FASTQ)\n"
    "      --fai-idx PATH      the .fai index at PATH instead of FILE.fai\n"
    "      --gzi-idx PATH      the .gzi index at PATH instead of FILE.gzi\n"
    "{output}\n"
    "  -q, --quiet             no warnings for regions cut at a sequence's end\n"
    "  -h, --help              show this help and exit\n"
    "\n"
    "Examples:\n"
    "  kestro faidx genome.fa.gz\n"
    "  kestro faidx genome.fa.gz chr1:1,000,001-1,001,000 chrM > parts.fa\n"
    "  kestro faidx --fastq reads.fq read42\n";

// Codes for options that have no letter; they share a switch with the letter codes, so they must
// differ from those.
enum { optFastq = firstLongOnly, optFai, optGzi };

// Returns the lines of the file in order, duplicates included. A line of blanks counts as a
// region, as nothing but a final CR is trimmed.
std::vector<std::string> regionsOf(const std::string &path) {
    std::ifstream in(path);
    if (!in) failure("cannot open " + path + ": " + strerror(errno));
    std::vector<std::string> regions;
    for (std::string line; std::getline(in, line);) {
        // The CR goes before the emptiness test, so a blank line ending in CR LF is skipped too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) regions.push_back(line);
    }
    // The loop ends the same way at the end of the file and on a read error; bad() tells them
    // apart, so a partly read list is not taken for a whole one.
    if (in.bad()) failure("cannot read " + path + ": " + strerror(errno));
    return regions;
}

// Owns the index and closes it on scope exit. Don't copy it: both copies would close the same
// pointer.
struct IndexCloser {
    kestroIndex *index;
    ~IndexCloser() { kestroIndexClose(index); }
};

}  // namespace

int runFaidx(int argc, char **argv) {
    std::vector<OptionDef> defs = {{'r', "region-file", true}, {'i', "reverse-complement", false},
                                   {'n', "length", true},      {optFastq, "fastq", false},
                                   {optFai, "fai-idx", true},  {optGzi, "gzi-idx", true}};
    defs.insert(defs.end(), std::begin(outputOptionDefs), std::end(outputOptionDefs));
    CommandLine line("faidx", faidxHelp, defs, argc, argv);
    OutputSettings output;
    std::vector<std::string> regionFiles;
    std::string faiPath, gziPath;
    bool reverse = false, fastq = false;
    uint64_t width = 60;
    for (int code; (code = line.next()) != -1;) {
        if (output.take(line, code)) continue;
        switch (code) {
        case 'r': regionFiles.push_back(line.value()); break;
        case 'i': reverse = true; break;
        case 'n': width = line.count("line length"); break;
        case optFastq: fastq = true; break;
        case optFai: faiPath = line.value(); break;
        case optGzi: gziPath = line.value(); break;
        }
    }
    std::vector<std::string> operands = line.operands();
    if (operands.empty()) line.misuse("missing FILE");
    output.check(line, {output.codecFor(output.path)});
    std::string file = operands[0];
    if (isStdinName(file)) line.misuse("FILE must be a file, not standard input");
    // A null path stands for an option that was not given.
    const char *fai = faiPath.empty() ? nullptr : faiPath.c_str();
    const char *gzi = gziPath.empty() ? nullptr : gziPath.c_str();
    std::vector<std::string> regions(operands.begin() + 1, operands.end());
    for (const std::string &path : regionFiles) {
        std::vector<std::string> more = regionsOf(path);
        regions.insert(regions.end(), more.begin(), more.end());
    }
    // Both lists are tested because a region file may hold no regions: that asks for zero records,
    // not for an index build.
    if (regions.empty() && regionFiles.empty()) {
        kestroIndexBuild(file.c_str(), fai, gzi);
        return 0;
    }

    IndexCloser index{kestroIndexOpen(file.c_str(), fai, gzi)};
    if (fastq && kestroIndexType(index.index) != kestroTypeFastq)
        failure("cannot write FASTQ records of " + file + " (--fastq): it is FASTA");
    // This has to come before Output is constructed on the same path, while the input is still
    // untouched.
    if (!isStdoutPath(output.path) && sameFile(file, output.path))
        failure("refusing to overwrite the input " + file + " with the output");
    Output out(output.path, output.codecFor(output.path), output);
    // The record type follows --fastq, not the input, so a FASTQ file gives FASTA records by
    // default.
    kestroFileType outType = fastq ? kestroTypeFastq : kestroTypeFasta;
    kestroWriteOptions writeOptions = {width, false, kestroCaseAsIs};
    std::string bases, qualities;
    // Records follow the order of the list, and a repeated region is written again. A malformed
    // region is noticed only when its turn comes, after the earlier ones were written.
    for (const std::string &region : regions) {
        int64_t sequence;
        uint64_t start, end;
        if (kestroIndexParseRegion(index.index, region.data(), region.size(), &sequence, &start, &end) != 0) {
            out.finish();
            if (errno == ENOENT) failure("no sequence " + region + " in " + file);
            failure("not a region: '" + region + "' (NAME, NAME:BEG-END, NAME:BEG-; 1-based)");
        }
        uint64_t length = kestroIndexLength(index.index, (uint64_t)sequence);
        if (!line.quiet() && end > length)
            fprintf(stderr, "kestro faidx: warning: %s reaches past the end of %s (%llu bases): cut there\n",
                    region.c_str(), kestroIndexName(index.index, (uint64_t)sequence), (unsigned long long)length);
        uint64_t cut = std::min(end, length);
        // Start is 0-based and end exclusive, so the size is a plain difference: start 10 and end
        // 50 in a sequence of 30 bases give cut 30 and room for 20. A start at or past the cut
        // gives 0, where the unsigned subtraction would wrap to a huge size.
        bases.resize(start < cut ? cut - start : 0);
        // The second resize keeps just the number of bases the fetch reports.
        bases.resize(kestroIndexFetch(index.index, (uint64_t)sequence, start, end, &bases[0]));
        if (fastq) {
            qualities.resize(bases.size());
            kestroIndexFetchQuality(index.index, (uint64_t)sequence, start, end, &qualities[0]);
        }
        if (reverse) {
            kestroReverseComplement(&bases[0], bases.size());
            // Qualities are only reversed, to stay beside their bases; without --fastq the string
            // is empty and this does nothing.
            std::reverse(qualities.begin(), qualities.end());
        }
        std::string name = reverse ? region + "/rc" : region;
        // These fields borrow the strings' memory, so the strings must not change until the record
        // is written. The second number is one more than the length, counting the terminating NUL.
        kestroString nameField = {name.size(), name.size() + 1, &name[0]};
        kestroString sequenceField = {bases.size(), bases.size() + 1, &bases[0]};
        kestroString qualityField = {qualities.size(), qualities.size() + 1, &qualities[0]};
        kestroString emptyField = {0, 1, const_cast<char *>("")};
        kestroRecord view = {outType, &nameField, &emptyField, &sequenceField, fastq ? &qualityField : nullptr};
        out.write(&view, outType, &writeOptions);
    }
    out.finish();
    return 0;
}

}  // namespace cli
