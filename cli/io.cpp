// The kestro command: inputs and outputs on the library's C API.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"

namespace cli {

bool endsWith(const std::string &s, const char *suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool isStdinName(const std::string &name) { return name == "-" || name == "/dev/stdin"; }

kestroRules readRules = kestroRulesStrict;

Input::~Input() {
    kestroClose(file);
    if (fd >= 0) close(fd);
}

std::unique_ptr<Input> openInput(const std::string &name) {
    std::unique_ptr<Input> input(new Input());
    input->name = name;
    struct stat info;
    bool found = !isStdinName(name) && stat(name.c_str(), &info) == 0;
    if (isStdinName(name)) {
        input->isStdin = true;
        input->size = inputSize(name);
        input->file = kestroOpenFd(STDIN_FILENO, "stdin");
    } else if (found && S_ISFIFO(info.st_mode)) {
        // A pipe cannot be read from its start twice, as a path is: it is
        // read once, as a stream.
        input->fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (input->fd < 0) failure("cannot open " + name + ": " + strerror(errno));
        input->file = kestroOpenFd(input->fd, name.c_str());
    } else {
        // The library reports a missing path and refuses what is not a
        // regular file (a device that would never end, a socket).
        input->options = kestroOpenOptions{input->name.c_str(), false, seqOpenModeRead};
        input->file = kestroOpen(&input->options);
        if (input->file && found) input->size = (uint64_t)info.st_size;
    }
    if (!input->file) failure("cannot open " + (input->isStdin ? std::string("standard input") : name) + ": " +
                              strerror(errno));
    kestroSetRules(input->file, readRules);
    // Under the C API's rules a stream that does not begin with a record is
    // typed by its first marker now, as a file is when it opens.
    if (readRules == kestroRulesDefault) kestroGuessType(input->file);
    return input;
}

uint64_t inputSize(const std::string &name) {
    struct stat info;
    int status = isStdinName(name) ? fstat(STDIN_FILENO, &info) : stat(name.c_str(), &info);
    return status == 0 && S_ISREG(info.st_mode) ? (uint64_t)info.st_size : 0;
}

void checkInput(const std::string &name) {
    struct stat info;
    if (isStdinName(name) || (stat(name.c_str(), &info) == 0 && S_ISFIFO(info.st_mode))) return;
    // A regular file that opens will open again for reading; checked without
    // the library, which would read its start twice (and say twice what it
    // finds there, such as a missing BGZF end-of-file block).
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        close(fd);
        if (regular) return;
    }
    openInput(name);  // fails with the library's message for this path
}

void refuseStdinTwice(const CommandLine &line, const std::vector<std::string> &names) {
    int count = 0;
    for (const std::string &name : names) count += isStdinName(name);
    if (count > 1) line.misuse("standard input ('-') given more than once");
}

bool OutputSettings::take(const CommandLine &line, int code) {
    switch (code) {
    case 'o':
        path = line.value();
        if (path.empty()) line.misuse("option '" + line.name() + "' needs a value");
        return true;
    case 'z':
        gzip = true;
        return true;
    case 'l':
        level = line.intInRange("compression level", 0, 12);
        compressionGiven = true;
        return true;
    case '@':
        threads = line.intInRange("number of threads", 0, 256);
        compressionGiven = true;
        return true;
    default:
        return false;
    }
}

bool OutputSettings::gzipFor(const std::string &name) const {
    return gzip || endsWith(name, ".gz") || endsWith(name, ".bgz");
}

void OutputSettings::check(const CommandLine &line, bool anyGzip) const {
    if (compressionGiven && !anyGzip)
        line.misuse("options '-l' and '-@' apply to gzip output (-z, or a file name ending in .gz)");
}

bool isStdoutPath(const std::string &path) { return path.empty() || path == "-"; }

Output::Output(const std::string &path, bool gzip, const OutputSettings &settings) {
    bool toStdout = isStdoutPath(path);
    name_ = toStdout ? "standard output" : path;
    // kestroOpen keeps a pointer to the options, and through them to the name.
    options_ = kestroOpenOptions{toStdout ? nullptr : name_.c_str(), gzip, seqOpenModeWrite};
    // gzip to standard output goes through the library's descriptor writer.
    file_ = toStdout && gzip ? kestroOpenWriteFd(STDOUT_FILENO, true, "stdout") : kestroOpen(&options_);
    if (!file_) failure("cannot open " + name_ + " for writing: " + strerror(errno));
    if (gzip && kestroSetCompression(file_, settings.level, settings.threads) != 0)
        failure("cannot set compression of " + name_ + ": " + strerror(errno));
}

Output::~Output() {
    if (!file_) return;
    kestroFile *file = file_;
    file_ = nullptr;
    try {
        kestroClose(file);
    } catch (const Failure &) {
        // The failure being reported came first.
    }
}

void Output::write(kestroRecord *record, kestroFileType type, const kestroWriteOptions *options) {
    if (type == kestroTypeFastq)
        kestroWriteFastq(file_, record, options);
    else
        kestroWriteFasta(file_, record, options);
}

void Output::finish() {
    kestroFile *file = file_;
    file_ = nullptr;
    kestroClose(file);  // a failed write is reported here
}

std::string singleInput(const CommandLine &line, const OutputSettings &settings) {
    std::vector<std::string> files = line.operands();
    if (files.size() > 1) line.misuse("unexpected argument '" + files[1] + "'");
    settings.check(line, settings.gzipFor(settings.path));
    return files.empty() ? "-" : files[0];
}

Filter openFilter(const CommandLine &line, const std::string &file, const OutputSettings &settings,
                  const std::function<void(const Input &)> &check) {
    Filter filter;
    filter.input = openInput(file);
    if (check) check(*filter.input);
    refuseOverwrite({filter.input.get()}, settings.path);
    filter.output.reset(new Output(settings.path, settings.gzipFor(settings.path), settings));
    progressStart(line.quiet(), {filter.input->size}, isStdoutPath(settings.path));
    filter.slot = progressSlot(0);
    return filter;
}

bool sameFile(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void refuseOverwrite(const std::vector<const Input *> &inputs, const std::string &output) {
    struct stat out, in;
    if (isStdoutPath(output) || stat(output.c_str(), &out) != 0) return;
    for (const Input *input : inputs) {
        // Standard input may be the file itself (kestro seq - < a.fq -o a.fq).
        int status = input->isStdin ? fstat(STDIN_FILENO, &in) : stat(input->name.c_str(), &in);
        if (status == 0 && S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            failure("output file " + output + " is the input file");
    }
}


}  // namespace cli
