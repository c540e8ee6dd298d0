// The kestro command: inputs and outputs on the library's C API.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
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
    kestroSetReadBuffer(input->file, KESTRO_LARGE_READ_BUFFER);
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
    case zstdOption:
        zstd = true;
        return true;
    case 'l':
        level = line.intInRange("compression level", 0, 22);
        compressionGiven = true;
        return true;
    case '@':
        threads = line.intInRange("number of threads", 0, 256);
        // The process's pool: one set of threads for every file.
        kestroSetWorkerThreads(threads);
        compressionGiven = true;
        return true;
    default:
        return false;
    }
}

kestroCodec OutputSettings::codecFor(const std::string &name) const {
    if (gzip) return kestroCodecGzip;
    if (zstd) return kestroCodecZstd;
    if (endsWith(name, ".gz") || endsWith(name, ".bgz")) return kestroCodecGzip;
    if (endsWith(name, ".zst")) return kestroCodecZstd;
    return kestroCodecNone;
}

void OutputSettings::check(const CommandLine &line, std::initializer_list<kestroCodec> codecs) const {
    if (gzip && zstd) line.misuse("options '-z' and '--zstd' exclude each other");
    bool any = false;
    for (kestroCodec codec : codecs) {
        any |= codec != kestroCodecNone;
        if (level > 12 && codec == kestroCodecGzip)
            line.misuse("gzip levels are 0 to 12, not " + std::to_string(level));
        if (level == 0 && codec == kestroCodecZstd) line.misuse("zstd levels are 1 to 22, not 0");
    }
    if (compressionGiven && !any)
        line.misuse("options '-l' and '-@' apply to compressed output (-z or --zstd, or a file name ending in .gz or "
                    ".zst)");
}

bool isStdoutPath(const std::string &path) { return path.empty() || path == "-"; }

Output::Output(const std::string &path, kestroCodec codec, const OutputSettings &settings) {
    bool toStdout = isStdoutPath(path);
    bool gzip = codec == kestroCodecGzip;
    name_ = toStdout ? "standard output" : path;
    // kestroOpen keeps a pointer to the options, and through them to the name.
    options_ = kestroOpenOptions{toStdout ? nullptr : name_.c_str(), gzip, seqOpenModeWrite};
    // Compressed standard output goes through the library's descriptor writer.
    bool compressed = codec != kestroCodecNone;
    file_ = toStdout && compressed ? kestroOpenWriteFd(STDOUT_FILENO, gzip, "stdout") : kestroOpen(&options_);
    if (!file_) failure("cannot open " + name_ + " for writing: " + strerror(errno));
    if (compressed && kestroSetOutputCodec(file_, codec, settings.level, settings.threads) != 0)
        failure("cannot set compression of " + name_ + ": " + strerror(errno));
    // What the command writes reads back as the same records, or is refused.
    if (kestroSetRules(file_, kestroRulesStrict) != 0)
        failure("cannot set the writing rules of " + name_ + ": " + strerror(errno));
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

void Output::write(const kestroRecordView &record, kestroFileType type, const kestroWriteOptions *options) {
    kestroWriteView(file_, &record, type, options);
}

void Output::finish() {
    kestroFile *file = file_;
    file_ = nullptr;
    kestroClose(file);  // a failed write is reported here
}

std::string singleInput(const CommandLine &line, const OutputSettings &settings) {
    std::vector<std::string> files = line.operands();
    if (files.size() > 1) line.misuse("unexpected argument '" + files[1] + "'");
    settings.check(line, {settings.codecFor(settings.path)});
    return files.empty() ? "-" : files[0];
}

Filter openFilter(const CommandLine &line, const std::string &file, const OutputSettings &settings,
                  const std::function<void(const Input &)> &check) {
    Filter filter;
    filter.input = openInput(file);
    if (check) check(*filter.input);
    refuseOverwrite({filter.input.get()}, settings.path);
    filter.output.reset(new Output(settings.path, settings.codecFor(settings.path), settings));
    progressStart(line.quiet(), {filter.input->size}, isStdoutPath(settings.path));
    filter.slot = progressSlot(0);
    return filter;
}

namespace {

// The file a path leads to: the file itself where it exists; else the
// directory it would be made in (resolved) and its name there, the final
// name followed through symbolic links that lead nowhere yet.
struct FileIdentity {
    bool exists = false;
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string place;  // of a file yet to be made; "" when unknown

    bool operator==(const FileIdentity &o) const {
        if (exists != o.exists) return false;
        if (exists) return device == o.device && inode == o.inode;
        return !place.empty() && place == o.place;
    }
};

FileIdentity identityOf(const struct stat &info) {
    FileIdentity id;
    id.exists = true;
    id.regular = S_ISREG(info.st_mode);
    id.device = info.st_dev;
    id.inode = info.st_ino;
    return id;
}

FileIdentity identifyPath(std::string path) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) return identityOf(info);
    FileIdentity id;
    char target[PATH_MAX + 1];
    for (int links = 0; links < 40 && lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode); links++) {
        ssize_t n = readlink(path.c_str(), target, PATH_MAX);
        if (n <= 0) return id;
        std::string next(target, (size_t)n);
        size_t slash = path.rfind('/');
        path = next[0] == '/' || slash == std::string::npos ? next : path.substr(0, slash + 1) + next;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (name.empty() || name == "." || name == ".." || !realpath(dir.c_str(), resolved)) return id;
    id.place = std::string(resolved) + "/" + name;
    return id;
}

// An output: standard output for '-' (or none), where the descriptor leads.
FileIdentity identifyOutput(const std::string &path) {
    struct stat info;
    if (isStdoutPath(path)) return fstat(STDOUT_FILENO, &info) == 0 ? identityOf(info) : FileIdentity();
    return identifyPath(path);
}

}  // namespace

bool sameFile(const std::string &a, const std::string &b) {
    return a == b || identifyOutput(a) == identifyOutput(b);
}

void refuseOverwrite(const std::vector<const Input *> &inputs, const std::string &output) {
    if (isStdoutPath(output)) return;
    FileIdentity out = identifyPath(output);
    if (!out.exists) return;  // an input exists: a file yet to be made is none of them
    for (const Input *input : inputs) {
        // Standard input may be the file itself (kestro seq - < a.fq -o a.fq).
        struct stat info;
        FileIdentity in;
        if (input->isStdin) {
            if (fstat(STDIN_FILENO, &info) == 0) in = identityOf(info);
        } else {
            in = identifyPath(input->name);
        }
        if (in.regular && in == out) failure("output file " + output + " is the input file");
    }
}

void refuseSameOutputs(const CommandLine &line, const std::vector<std::pair<std::string, std::string>> &outputs) {
    for (size_t i = 0; i < outputs.size(); i++)
        for (size_t j = i + 1; j < outputs.size(); j++)
            if (sameFile(outputs[i].second, outputs[j].second))
                line.misuse(outputs[i].first + " and " + outputs[j].first + " name the same file");
}

void makeDirectories(const std::string &dir) {
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        std::string level = dir.substr(0, end);
        struct stat info;
        bool isDirectory = stat(level.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        if (!isDirectory && mkdir(level.c_str(), 0777) != 0) {
            int errnum = errno;
            // Made meanwhile by another process, it will do.
            if (!(errnum == EEXIST && stat(level.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
                failure("cannot make directory " + level + ": " + strerror(errnum));
        }
        if (end == std::string::npos) return;
    }
}

void refuseExisting(const char *what, const std::string &name) {
    struct stat info;
    if (lstat(name.c_str(), &info) == 0)
        failure(std::string(what) + " " + name + " exists; give --force to overwrite it");
}

std::string readWholeFile(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) failure("cannot open " + path + ": " + strerror(errno));
    std::string text;
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, f)) > 0) text.append(block, got);
    bool failed = ferror(f);
    int saved = errno;
    fclose(f);
    if (failed) failure("cannot read " + path + ": " + strerror(saved));
    return text;
}

}  // namespace cli
