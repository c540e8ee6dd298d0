// kestro grep: records picked by name.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string_view>
#include <unordered_set>

#include "cli.h"

namespace cli {

namespace {

const char grepHelp[] =
    "Usage: kestro grep (-p PATTERN | -f FILE)... [OPTIONS] [INPUT]\n"
    "\n"
    "Writes the records of INPUT (plain or compressed, a pipe; standard input when\n"
    "INPUT is absent or '-') whose name (the header up to the first space)\n"
    "matches a pattern, in their input order and format. A name matches when\n"
    "it equals a pattern, or with -r when a pattern's regular expression (Perl\n"
    "syntax, PCRE2) is found in it. Patterns come from -p, once per pattern,\n"
    "and from -f files, one per line (a line's final CR is dropped; empty\n"
    "lines are skipped); millions of names are held in a hash set.\n"
    "\n"
    "Options:\n"
    "  -p, --pattern PATTERN    a name to pick (repeat for more)\n"
    "  -f, --pattern-file FILE  names to pick, one per line\n"
    "  -r, --regex              patterns are regular expressions\n"
    "  -v, --invert             write the records that do not match\n"
    "{output}\n"
    "{reading}\n"
    "\n"
    "Examples:\n"
    "  kestro grep -f ids.txt reads.fq.gz -o picked.fq.gz\n"
    "  kestro grep -r -p '^SRR[0-9]+\\.1[0-9]$' -v reads.fq\n";

// A pattern and where it came from, for messages.
struct Pattern {
    std::string_view text;
    const std::string *file;  // null for -p
    size_t line;              // in the file, from 1
};

void addLines(const std::string &text, const std::string &file, std::vector<Pattern> *patterns) {
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        number++;
        size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
        if (stop > start) patterns->push_back({std::string_view(text).substr(start, stop - start), &file, number});
        start = end + 1;
    }
}

// Names to pick, in a hash set. In front of it, a filter of two bits per
// name's hash, 16 bits per name, small enough to stay in the processor's
// cache, answers most lookups of names that are not in the set (roughly 97
// in 100 of them) without touching the set, whose every lookup is a few
// cache misses once it holds more than some thousands of names.
class NameSet {
  public:
    explicit NameSet(const std::vector<Pattern> &patterns) {
        size_t bits = 1024;
        while (bits < 16 * patterns.size()) bits *= 2;
        filter_.assign(bits / 64, 0);
        mask_ = bits - 1;
        names_.reserve(patterns.size());
        for (const Pattern &pattern : patterns) {
            size_t hash = std::hash<std::string_view>()(pattern.text);
            setBit(hash & mask_);
            setBit((hash >> 32) & mask_);
            names_.insert(pattern.text);
        }
    }
    bool contains(kestroBytes name) const {
        std::string_view key(name.data ? name.data : "", name.length);
        size_t hash = std::hash<std::string_view>()(key);
        return hasBit(hash & mask_) && hasBit((hash >> 32) & mask_) && names_.count(key) > 0;
    }

  private:
    void setBit(size_t i) { filter_[i / 64] |= 1ull << (i % 64); }
    bool hasBit(size_t i) const { return (filter_[i / 64] >> (i % 64)) & 1; }
    std::vector<uint64_t> filter_;
    size_t mask_ = 0;
    std::unordered_set<std::string_view> names_;
};

// Regular expressions: a name matches when any of them is found in it.
class RegexSet {
  public:
    void add(const Pattern &pattern, const CommandLine &line) {
        std::string what = regexes_.add(pattern.text);
        if (what.empty()) return;
        // A bad -p is misuse; a bad line of a file is a bad file.
        if (!pattern.file) line.misuse(what);
        failure(*pattern.file + ":" + std::to_string(pattern.line) + ": " + what);
    }
    bool matches(kestroBytes name) const {
        for (size_t i = 0; i < regexes_.size(); i++)
            if (regexes_.search(i, name.data, name.length)) return true;
        return false;
    }

  private:
    Regexes regexes_;
};

}  // namespace

int runGrep(int argc, char **argv) {
    std::vector<OptionDef> defs = {
        {'p', "pattern", true}, {'f', "pattern-file", true}, {'r', "regex", false}, {'v', "invert", false}};
    defs.insert(defs.end(), std::begin(outputOptionDefs), std::end(outputOptionDefs));
    CommandLine line("grep", grepHelp, defs, argc, argv);
    OutputSettings output;
    bool regex = false, invert = false;
    std::vector<std::string> givenPatterns, patternFiles;
    for (int code; (code = line.next()) != -1;) {
        if (output.take(line, code)) continue;
        if (code == 'p') givenPatterns.push_back(line.value());
        if (code == 'f') patternFiles.push_back(line.value());
        if (code == 'r') regex = true;
        if (code == 'v') invert = true;
    }
    if (givenPatterns.empty() && patternFiles.empty()) line.misuse("give patterns with -p PATTERN or -f FILE");
    std::string file = singleInput(line, output);

    // Pattern files are read whole, and the patterns are views into them.
    std::vector<std::string> fileTexts;
    for (const std::string &path : patternFiles) fileTexts.push_back(readWholeFile(path));
    std::vector<Pattern> patterns;
    for (const std::string &text : givenPatterns) patterns.push_back({text, nullptr, 0});
    for (size_t i = 0; i < patternFiles.size(); i++) addLines(fileTexts[i], patternFiles[i], &patterns);
    RegexSet regexes;
    if (regex)
        for (const Pattern &pattern : patterns) regexes.add(pattern, line);
    NameSet names(regex ? std::vector<Pattern>() : patterns);

    Filter filter = openFilter(line, file, output);
    kestroFile *in = filter.input->file;
    kestroRecordView record;
    uint64_t records = 0;
    while (kestroReadView(in, &record)) {
        progressTick(filter.slot, in, ++records);
        bool matched = regex ? regexes.matches(record.name) : names.contains(record.name);
        if (matched != invert) filter.output->write(record, in->type);
    }
    filter.output->finish();
    return 0;
}

}  // namespace cli
