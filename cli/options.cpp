// The kestro command: the command line of a subcommand, and failures.

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"

namespace cli {

// Turns a subcommand's argument vector into checked options, values and operands, builds its help
// text, and gives failures one of two exits. Misuse of the command line prints and exits with
// status 2 on the spot, while other failures are thrown as Failure and printed by main, which
// returns 1. A CommandLine wraps getopt_long: the caller loops on next(), reads the value or name
// of the option just returned, and takes the operands once the loop has ended. That state partly
// lives in getopt's globals (optind, optarg, optopt), so two command lines cannot be walked at the
// same time.
[[noreturn]] void failure(const std::string &message) { throw Failure{"kestro: " + message + "\n"}; }

// Exits directly instead of throwing, because main turns a caught Failure into status 1 and also
// calls this outside its try block. exit() does not unwind the stack, so destructors of local
// objects do not run.
void usageError(const char *command, const std::string &message) {
    std::string prefix = command ? std::string("kestro ") + command : std::string("kestro");
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prefix.c_str(), message.c_str(), prefix.c_str());
    exit(2);
}

void finishStdout() {
    // fflush reports bytes that cannot be written now; ferror also catches an earlier write that
    // failed while later ones succeeded.
    if (fflush(stdout) != 0 || ferror(stdout))
        throw Failure{std::string("Failed to write stdout: ") + strerror(errno) + "\n"};
}

void printAndExit(const char *text) {
    fputs(text, stdout);
    // Repeats the check of finishStdout() rather than calling it: main prints its own help and
    // version outside the try block, where a thrown Failure would go uncaught.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "Failed to write stdout: %s\n", strerror(errno));
        exit(1);
    }
    exit(0);
}

namespace {

// The help of the options every writing subcommand shares, written once.
// A subcommand's help holds a line "{output}" (-o, -z, -l, -@) or
// "{compression}" (-l, -@), and a reading one "{reading}" (-q, --lenient,
// -h); the lines are aligned as the option line before them is (or after
// them, when they come first).
struct SharedHelp {
    int option;
    // Printed after an indent of two. An option without a short form brings four more spaces, so
    // that its long name lines up with the others.
    const char *line;
    const char *text;
};
const SharedHelp sharedHelp[] = {
    {'o', "-o, --output PATH", "write to PATH instead of standard output ('-')"},
    {'z', "-z, --gzip", "gzip the output (BGZF; implied by a PATH ending in .gz or .bgz)"},
    {zstdOption, "    --zstd", "zstd the output (implied by a PATH ending in .zst)"},
    {'l', "-l, --level N", "compression level: gzip 0 (stored) to 12 (smallest), zstd 1 to 22; by default the "
                           "library's"},
    {'@', "-@, --threads N", "worker threads, shared by every output and compressed input: they compress and "
                             "inflate; 0 for none (by default one per core)"},
};
const SharedHelp readingHelp[] = {
    {'q', "-q, --quiet", "no progress line on standard error"},
    {lenientOption, "    --lenient", "read by the C API's rules, not the strict ones"},
    {'h', "-h, --help", "show this help and exit"},
};
const size_t helpWidth = 79;
const size_t defaultTextColumn = 21;  // after "  -@, --threads N" and a gap

// "  OPTION   TEXT", TEXT from `column`, wrapped at helpWidth.
std::string helpLines(const std::string &option, const std::string &text, size_t column) {
    std::string out = "  " + option;
    // At least two spaces separate option and text, even when the option runs past the column. For
    // column 21, "-o, --output PATH" ends at 19 and gets exactly two.
    out += std::string(out.size() + 2 <= column ? column - out.size() : 2, ' ');
    size_t width = out.size();
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        // A word that comes first on its line is placed whatever its length, so an overlong word
        // overflows the width instead of leaving an empty line.
        if (!first && width + 1 + word.size() > helpWidth) {
            out += "\n" + std::string(column, ' ');
            width = column;
            first = true;
        }
        if (!first) {
            out += ' ';
            width++;
        }
        out += word;
        width += word.size();
        first = false;
        at = end + 1;
    }
    return out + "\n";
}

// Where the text of an option line, or of its continuation, begins.
size_t textColumn(const std::string &line) {
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) return 0;
    // A line that does not start with a dash is taken as wrapped text, whose indent is the column
    // itself.
    if (line[indent] != '-') return indent;
    // The first double space ends the option: in "  -o, --output PATH  write" it is found at 19
    // and the text begins at 21. An option with no text on its line gives 0, meaning unknown.
    size_t gap = line.find("  ", indent);
    return gap == std::string::npos ? 0 : line.find_first_not_of(' ', gap);
}

}  // namespace

std::string expandHelp(const char *help) {
    std::string text = help, out, previous;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        std::string name;
        if (line.size() > 2 && line.front() == '{' && line.back() == '}') name = line.substr(1, line.size() - 2);
        // Other lines, including unknown names in braces, are copied unchanged and remembered for
        // the alignment of a placeholder that follows.
        if (name != "output" && name != "compression" && name != "reading") {
            out += line + "\n";
            previous = line;
            continue;
        }
        size_t column = textColumn(previous);
        if (column == 0) {  // the first option: aligned as the next line is
            size_t next = text.find('\n', at);
            column = textColumn(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        }
        // Also reached when two placeholders follow a heading: the next line is then "{reading}",
        // which starts at 0.
        if (column == 0) column = defaultTextColumn;  // no option line of the subcommand's own
        std::string lines;
        bool reading = name == "reading";
        const SharedHelp *first = reading ? std::begin(readingHelp) : std::begin(sharedHelp);
        const SharedHelp *last = reading ? std::end(readingHelp) : std::end(sharedHelp);
        for (const SharedHelp *shared = first; shared != last; shared++) {
            if (name == "compression" && (shared->option == 'o' || shared->option == 'z' || shared->option == zstdOption))
                continue;
            lines += helpLines(shared->line, shared->text, column);
        }
        out += lines;
        // Keeps the last line just produced, so that a placeholder right after this one gets the
        // same column. The search starts before the final newline; with a single line rfind finds
        // nothing, and npos + 1 wraps to 0.
        previous = lines.substr(lines.rfind('\n', lines.size() - 2) + 1);
    }
    // The loop ends every line with a newline, so the one added to an unterminated last line is
    // taken off again.
    if (!text.empty() && text.back() != '\n') out.pop_back();
    return out;
}

// The error handler main installs in the library. It copies the message into the exception, which
// must not depend on the error object once the stack unwinds.
void throwLibraryFailures(const kestroError *error, void *) { throw Failure{std::string(error->message) + "\n"}; }

const OptionDef outputOptionDefs[5] = {
    {'o', "output", true},
    {'z', "gzip", false},
    {zstdOption, "zstd", false},
    {'l', "level", true},
    {'@', "threads", true},
};

CommandLine::CommandLine(const char *command, const char *help, std::vector<OptionDef> defs, int argc,
                         char **argv)
    : command_(command), help_(help), defs_(std::move(defs)), argc_(argc), argv_(argv) {
    defs_.push_back({'h', "help", false});
    defs_.push_back({'q', "quiet", false});
    defs_.push_back({lenientOption, "lenient", false});
    // ':' first: a missing value is told apart from an unknown option.
    shortOptions_ = ":";
    for (const OptionDef &def : defs_) {
        // Codes from firstLongOnly up have no letter and go into the long table alone. An entry
        // {'o', "output", true} adds "o:" here and "--output" below.
        if (def.code < firstLongOnly) {
            shortOptions_ += (char)def.code;
            if (def.hasValue) shortOptions_ += ':';
        }
        longOptions_.push_back({def.longName, def.hasValue ? required_argument : no_argument, nullptr, def.code});
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longOptions_.push_back({nullptr, 0, nullptr, 0});
    // Silences getopt's own messages; next() words them instead.
    opterr = 0;
    optind = 1;  // argv[0] is the subcommand's name
}

const OptionDef *CommandLine::find(int code) const {
    for (const OptionDef &def : defs_)
        if (def.code == code) return &def;
    return nullptr;
}

int CommandLine::next() {
    // getopt_long sets the index only for a long option, so a value left from the previous call
    // would make name() report the wrong option.
    longIndex_ = -1;
    code_ = getopt_long(argc_, argv_, shortOptions_.c_str(), longOptions_.data(), &longIndex_);
    if (code_ == '?') {
        // A long option given a value it does not take reports its own code;
        // an unknown short option reports its letter, an unknown (or
        // ambiguous) long option 0.
        const OptionDef *def = optopt ? find(optopt) : nullptr;
        if (def) misuse(std::string("option '--") + def->longName + "' takes no value");
        if (optopt) misuse(std::string("unknown option '-") + (char)optopt + "'");
        misuse(std::string("unknown option '") + argv_[optind - 1] + "'");
    }
    if (code_ == ':') {
        const OptionDef *def = find(optopt);
        // A value can be missing only at the end of the arguments, so the last one consumed is the
        // option itself. For "-zo" the message names "-o", for "--output" the long name.
        const char *written = argv_[optind - 1];
        bool isLong = def && written[0] == '-' && written[1] == '-';
        std::string shown = isLong ? std::string("--") + def->longName : std::string("-") + (char)optopt;
        misuse("option '" + shown + "' needs a value");
    }
    // Help, quiet and lenient are dealt with here, so a subcommand's loop does not see them. What
    // it gets is its own codes, then -1 at the end.
    if (code_ == 'h') printAndExit(expandHelp(help_).c_str());
    if (code_ == 'q') {
        quiet_ = true;
        return next();
    }
    if (code_ == lenientOption) {
        readRules = kestroRulesDefault;
        return next();
    }
    return code_;
}

// optarg belongs to the latest getopt_long call, so the value has to be read before next() is
// called again. An option without a value and an explicit empty one both give "".
std::string CommandLine::value() const { return optarg ? optarg : ""; }

std::string CommandLine::name() const {
    // Gives the full name from the table, even when the user typed an accepted abbreviation.
    if (longIndex_ >= 0) return std::string("--") + longOptions_[longIndex_].name;
    return std::string("-") + (char)code_;
}

std::vector<std::string> CommandLine::operands() const {
    // Valid only after next() has returned -1; before that, optind may still point at options not
    // yet read.
    return std::vector<std::string>(argv_ + optind, argv_ + argc_);
}

// The whole text is a decimal number that fits 64 bits.
static bool parseWhole(const std::string &text, uint64_t *value) {
    // Nineteen digits reach at most 9999999999999999999, below 2^64, so the loop cannot overflow.
    // Longer text is refused even if leading zeros make it small.
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    *value = v;
    return true;
}

uint64_t CommandLine::count(const char *what) const {
    uint64_t v;
    if (!parseWhole(value(), &v)) misuse(std::string("invalid ") + what + " '" + value() + "'");
    return v;
}

uint64_t CommandLine::positiveCount(const char *what) const {
    uint64_t v = count(what);
    if (v == 0) misuse(std::string("invalid ") + what + " '" + value() + "': must be at least 1");
    return v;
}

int CommandLine::intInRange(const char *what, int low, int high) const {
    uint64_t v;
    // The range is checked in 64 bits before narrowing, so 4294967297 is refused rather than cut
    // down to 1. The bounds are cast to unsigned, so low must not be negative.
    if (!parseWhole(value(), &v) || v < (uint64_t)low || v > (uint64_t)high)
        misuse(std::string("invalid ") + what + " '" + value() + "': must be " + std::to_string(low) + " to " +
               std::to_string(high));
    return (int)v;
}

Decimal parseDecimal(const CommandLine &line, const char *what) {
    std::string text = line.value();
    size_t dot = text.find('.');
    // Without a dot the whole text is the integer part. A second dot stays in the fraction, where
    // parseWhole refuses it; ".5" and "5." pass, "." does not.
    std::string whole = text.substr(0, dot), fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    uint64_t w = 0, f = 0;
    // Up to six digits each side: a quality or a length, never more.
    bool ok = !text.empty() && whole.size() <= 6 && fraction.size() <= 6 && (whole.empty() || parseWhole(whole, &w)) &&
              (fraction.empty() || parseWhole(fraction, &f)) && !(whole.empty() && fraction.empty());
    if (!ok) line.misuse(std::string("invalid ") + what + " '" + text + "'");
    Decimal d;
    for (size_t i = 0; i < fraction.size(); i++) d.denominator *= 10;
    // Keeps the value exact as a fraction, not reduced: from a denominator of 1, "2.50" becomes
    // 250 / 100. With six digits a side the numerator stays below 10^12.
    d.numerator = w * d.denominator + f;
    return d;
}

}  // namespace cli
