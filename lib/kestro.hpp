// kestro.hpp: the C++ face of kestro, header only (C++17) over kestro.h.
//
//     kestro::Reader reader("reads.fq.gz");            // plain or gzip, by content
//     kestro::WriteOptions options;
//     options.gzip = true;
//     kestro::Writer out("long.fq.gz", kestro::FileType::Fastq, options);
//     for (const kestro::RecordView &record : reader)  // copies nothing
//         if (record.sequence.size() >= 100) out.write(record);
//     out.close();                                     // throws if the output is not whole
//
// Readers and writers own their handle (and the options record the handle
// points to), move but do not copy, and close in their destructor. A
// failure in a call made here is thrown as kestro::Error: the library's
// error handler is set on the calling thread for the length of each call
// and the previous one put back after it, so C code in the same process
// keeps the behaviour of kestro.h (a message and exit status 1).
#ifndef KESTRO_HPP
#define KESTRO_HPP

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "kestro.h"

namespace kestro {

enum class FileType { Fasta = kestroTypeFasta, Fastq = kestroTypeFastq, Unknown = kestroTypeUnknown };

// What went wrong; the meanings are those of kestroErrorKind.
enum class ErrorKind {
    Misuse = kestroErrorMisuse,
    NotFound = kestroErrorNotFound,
    Input = kestroErrorInput,
    Read = kestroErrorRead,
    Data = kestroErrorData,
    Write = kestroErrorWrite,
    Memory = kestroErrorMemory,
    Format = kestroErrorFormat,
    Record = kestroErrorRecord,
    Pairing = kestroErrorPairing,
    Split = kestroErrorSplit
};

// The rules a reader or writer goes by (kestroSetRules): Strict, this face's
// default, or Default, the C API's own.
enum class Rules { Default = kestroRulesDefault, Strict = kestroRulesStrict };

// A failure: what() is the library's message (without its newline), such
// as "Failed to read reads.fq.gz: unexpected end of file".
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, int code, const std::string &filename, const std::string &message)
        : std::runtime_error(message), kind_(kind), code_(code), filename_(filename) {}
    ErrorKind kind() const noexcept { return kind_; }
    // The errno value behind the failure, or 0.
    int code() const noexcept { return code_; }
    // The file, "stdin", "stdout" or the stream's name; "" where none applies.
    const char *filename() const noexcept { return filename_.what(); }

private:
    ErrorKind kind_;
    int code_;
    std::runtime_error filename_;  // a string whose copies cannot throw, as an exception's must not
};

// An input path that does not exist.
class FileNotFound : public Error {
public:
    using Error::Error;
};

// One record, as views of the bytes the reader holds (its read buffer, or
// its reused record for a record across fills): valid until the reader
// moves on, resets or goes away. quality is empty for FASTA.
struct RecordView {
    std::string_view name, comment, sequence, quality;
};

namespace detail {

[[noreturn]] inline void throwError(const kestroError *error, void *) {
    const char *filename = error->filename ? error->filename : "";
    ErrorKind kind = static_cast<ErrorKind>(error->kind);
    if (kind == ErrorKind::NotFound) throw FileNotFound(kind, error->code, filename, error->message);
    throw Error(kind, error->code, filename, error->message);
}

// The handler for the library calls of this thread while it lives, and the
// previous one again after. The default (null) prints and ends the process.
class HandlerScope {
public:
    explicit HandlerScope(kestroErrorHandler handler = throwError) noexcept {
        previous_ = kestroGetErrorHandler(&previousContext_);
        kestroSetErrorHandler(handler, nullptr);
    }
    ~HandlerScope() { kestroSetErrorHandler(previous_, previousContext_); }
    HandlerScope(const HandlerScope &) = delete;
    HandlerScope &operator=(const HandlerScope &) = delete;

private:
    kestroErrorHandler previous_;
    void *previousContext_;
};

// An open that gave null, errno set: in the words of the library's messages.
[[noreturn]] inline void throwOpenFailure(ErrorKind kind, const std::string &name, int code) {
    std::string message = std::string(kind == ErrorKind::Write ? "Failed to write " : "Failed to read ") + name +
                          ": " + strerror(code);
    throw Error(code == ENOMEM ? ErrorKind::Memory : kind, code, name, message);
}

inline std::string_view view(const kestroString &s) noexcept { return std::string_view(s.data, s.length); }
inline std::string_view view(kestroBytes b) noexcept {
    return b.length ? std::string_view(b.data, b.length) : std::string_view();
}

// A kestroReadFunction over a std::istream. The library must see a read
// error, not an exception (which the stream throws only when asked to).
inline int64_t readStream(void *context, void *buffer, uint64_t size) {
    std::istream &stream = *static_cast<std::istream *>(context);
    char *to = static_cast<char *>(buffer);
    std::streamsize want = static_cast<std::streamsize>(size), got = 0;
    // First what the stream holds already, which asks nothing of its
    // device: a device that fails (an exception from its buffer) loses the
    // bytes of a read() it fails in, so those go to the reader first and
    // the next call reports the failure.
    try {
        got = stream.readsome(to, want);
        if (got == 0 && stream.good()) {
            stream.read(to, want);
            got = stream.gcount();
        }
    } catch (...) {
    }
    if (stream.bad() && got == 0) {
        errno = EIO;
        return -1;
    }
    return got;
}

}  // namespace detail

// The process's worker pool (kestroSetWorkerThreads in kestro.h): the
// threads that compress every gzip and zstd output and inflate every
// compressed input ahead of its reader, shared by all readers and writers.
// setWorkerThreads takes 0 to 256, or -1 for the default (the cores the
// process may use); another value throws std::invalid_argument.
inline int workerThreads() noexcept { return kestroWorkerThreads(); }
inline void setWorkerThreads(int threads) {
    if (kestroSetWorkerThreads(threads) != 0)
        throw std::invalid_argument("worker threads are 0 to 256 (or -1 for the default), not " +
                                    std::to_string(threads));
}

// Reads FASTA or FASTQ, plain or gzip (told by the data), one record at a
// time into one reused record:
//
//     for (const kestro::RecordView &record : reader) ...
//
// begin() reads the first record when none has been read since opening or
// the last reset, and otherwise stands at the current record, so a loop
// left with break goes on from the record it left at. After the end, or
// after a failure was thrown, the reader gives no more records. A
// default-made or moved-from reader is empty: it gives no records.
class Reader {
    struct State {
        kestroFile *file = nullptr;
        std::string path;             // what options.filename points to
        kestroOpenOptions options{};  // read by the handle at every call
        RecordView record;
        bool started = false;  // a record was asked for since opening or the last reset
        bool ended = false;
        ~State() {
            // Closing an input does not fail; if it ever did, the default
            // handler would say so, where an exception would end in terminate.
            detail::HandlerScope scope(nullptr);
            kestroClose(file);
        }
    };

public:
    // An input iterator over the records. Dereferencing gives the current
    // record; ++ reads the next one, and invalidates views of the last.
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = RecordView;
        using difference_type = std::ptrdiff_t;
        using pointer = const RecordView *;
        using reference = const RecordView &;

        iterator() noexcept = default;
        reference operator*() const noexcept { return state_->record; }
        pointer operator->() const noexcept { return &state_->record; }
        iterator &operator++() {
            Reader::advance(*state_);
            return *this;
        }
        // The record before is gone once the next is read: no copy to return.
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator &a, const iterator &b) noexcept { return a.atEnd() == b.atEnd(); }
        friend bool operator!=(const iterator &a, const iterator &b) noexcept { return a.atEnd() != b.atEnd(); }

    private:
        friend class Reader;
        explicit iterator(State *state) noexcept : state_(state) {}
        bool atEnd() const noexcept { return !state_ || state_->ended; }
        State *state_ = nullptr;
    };

    Reader() noexcept = default;

    // A path, plain or gzip. Throws FileNotFound for a missing path.
    explicit Reader(const std::string &path, Rules rules = Rules::Strict) : state_(std::make_unique<State>()) {
        state_->path = path;
        state_->options = kestroOpenOptions{state_->path.c_str(), false, seqOpenModeRead};
        detail::HandlerScope scope;
        state_->file = kestroOpen(&state_->options);
        if (!state_->file) detail::throwOpenFailure(ErrorKind::Read, path, errno);
        applyRules(state_->file, rules);
    }

    // Standard input as kestro.h reads it: held whole in memory, plain text
    // only, and reset() starts it again. fromFd(0) streams it instead.
    static Reader fromStdin(Rules rules = Rules::Strict) {
        auto state = std::make_unique<State>();
        state->options = kestroOpenOptions{nullptr, false, seqOpenModeRead};
        detail::HandlerScope scope;
        state->file = kestroOpen(&state->options);
        if (!state->file) detail::throwOpenFailure(ErrorKind::Read, "stdin", errno);
        applyRules(state->file, rules);
        return Reader(std::move(state));
    }

    // A readable descriptor (standard input, a pipe, a socket, a file from
    // where it stands), plain or gzip, read once in flat memory; reset()
    // throws. The descriptor stays open. An empty name gives "stdin" for
    // descriptor 0, else "stream", in messages.
    static Reader fromFd(int fd, const std::string &name = std::string(), Rules rules = Rules::Strict) {
        auto state = std::make_unique<State>();
        detail::HandlerScope scope;
        state->file = kestroOpenFd(fd, name.empty() ? nullptr : name.c_str());
        if (!state->file)
            detail::throwOpenFailure(ErrorKind::Read, name.empty() ? (fd == 0 ? "stdin" : "stream") : name, errno);
        applyRules(state->file, rules);
        return Reader(std::move(state));
    }

    // A std::istream, plain or gzip, read once (on the calling thread);
    // reset() throws. The stream must outlive the reader. A stream that
    // goes bad is a read error ("Failed to read NAME: Input/output error").
    // An empty name gives "stream".
    static Reader fromStream(std::istream &stream, const std::string &name = std::string(),
                             Rules rules = Rules::Strict) {
        auto state = std::make_unique<State>();
        detail::HandlerScope scope;
        state->file = kestroOpenReader(detail::readStream, &stream, name.empty() ? nullptr : name.c_str());
        if (!state->file) detail::throwOpenFailure(ErrorKind::Read, name.empty() ? "stream" : name, errno);
        applyRules(state->file, rules);
        return Reader(std::move(state));
    }

    iterator begin() {
        if (!isOpen()) return iterator();
        if (!state_->started) {
            state_->started = true;
            advance(*state_);
        }
        return iterator(state_.get());
    }
    iterator end() noexcept { return iterator(); }

    // Starts again from the first record: a path, or standard input from
    // fromStdin(). On a stream it throws (ErrorKind::Misuse) and the reader
    // stays where it was.
    void reset() {
        if (!isOpen()) return;
        {
            detail::HandlerScope scope;
            kestroReset(state_->file);
        }
        state_->record = RecordView();
        state_->started = false;
        state_->ended = false;
    }

    // FASTA or FASTQ by the first '>' or '@' of the input; Unknown when it
    // has none (it then gives no records) or the reader is empty.
    FileType type() const noexcept {
        return isOpen() ? static_cast<FileType>(state_->file->type) : FileType::Unknown;
    }
    bool isOpen() const noexcept { return state_ && state_->file; }
    // The C handle, for the rest of kestro.h (kestroBytesRead, say); it
    // stays the reader's.
    kestroFile *handle() const noexcept { return state_ ? state_->file : nullptr; }

private:
    explicit Reader(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

    // Under the C API's rules a stream that does not begin with a record is
    // typed by its first marker now, as a file is when it opens.
    // The larger read buffer too (standard input, held whole, keeps its own).
    static void applyRules(kestroFile *file, Rules rules) {
        kestroSetReadBuffer(file, KESTRO_LARGE_READ_BUFFER);
        kestroSetRules(file, static_cast<kestroRules>(rules));
        if (rules == Rules::Default) kestroGuessType(file);
    }

    // Views of the record where the handle holds it: in its read buffer, or
    // (a record across fills or on unusual lines) in the record it owns.
    // The type is fixed once the handle is open; an input without a type
    // gives no records.
    static void advance(State &state) {
        if (state.ended) return;
        kestroRecordView view;
        bool got;
        try {
            detail::HandlerScope scope;
            got = kestroReadView(state.file, &view);
        } catch (...) {
            state.ended = true;
            state.record = RecordView();
            throw;
        }
        if (!got) {
            state.ended = true;
            state.record = RecordView();
            return;
        }
        state.record = RecordView{detail::view(view.name), detail::view(view.comment), detail::view(view.sequence),
                                  detail::view(view.quality)};
    }

    // On the heap, so that a move leaves the options record and iterators
    // where the handle and the loop expect them.
    std::unique_ptr<State> state_;
};

enum class LetterCase { Lower = kestroCaseLower, Upper = kestroCaseUpper, AsIs = kestroCaseAsIs };

struct WriteOptions {
    uint64_t lineWidth = 0;                    // FASTA bases per line; 0: one line per sequence
    bool includeComment = true;                // " comment" after the name where there is one
    LetterCase letterCase = LetterCase::AsIs;  // of the sequence written; the caller's is left alone
    bool gzip = false;                         // gzip output (BGZF); not decided by the name
    int level = -1;    // gzip 0 stored, 1 fastest to 12 smallest; zstd 1 to 22; -1 the library's default
    int threads = -1;  // compressing threads; 0 the caller's own, -1 the library's default
    Rules rules = Rules::Strict;  // Strict: a record that would read back as another is refused
    bool zstd = false;            // zstd output (frames kestro splits); not with gzip
};

// Writes FASTA or FASTQ records, plain, gzip or zstd, to a path or
// standard output. close() reports a failure (a full disk shows there first) as an
// Error. A writer destroyed open closes itself; as a destructor cannot
// throw, a failure there ends the process as in kestro.h (the message on
// standard error, status 1) rather than lose data unseen, unless the writer
// has already thrown a failure, which said so. A moved-from writer is
// closed.
class Writer {
    struct State {
        kestroFile *file = nullptr;
        std::string path;             // what options.filename points to
        kestroOpenOptions options{};  // read by the handle at every call
        FileType format = FileType::Fastq;
        kestroWriteOptions writeOptions{};
        bool failed = false;   // a failure was thrown
        ~State() {
            if (!file) return;
            if (!failed) {
                detail::HandlerScope scope(nullptr);
                kestroClose(file);
                return;
            }
            try {
                detail::HandlerScope scope;
                kestroClose(file);
            } catch (...) {  // the failure thrown before said that the output is not whole
            }
        }
        void configure(FileType type, const WriteOptions &options) {
            if (type != FileType::Fasta && type != FileType::Fastq)
                throw Error(ErrorKind::Misuse, EINVAL, path,
                            "Cannot write " + path + ": FASTA or FASTQ must be chosen");
            format = type;
            writeOptions = kestroWriteOptions{options.lineWidth, options.includeComment,
                                              static_cast<kestroLetterCase>(options.letterCase)};
        }
        void setCompression(const WriteOptions &options) {
            if (!options.gzip && !options.zstd) return;
            const char *format = options.zstd ? "zstd" : "gzip";
            if (options.gzip && options.zstd) {
                failed = true;
                throw Error(ErrorKind::Misuse, EINVAL, path, "Cannot write " + path + ": gzip or zstd, not both");
            }
            if (kestroSetOutputCodec(file, options.zstd ? kestroCodecZstd : kestroCodecGzip, options.level,
                                     options.threads) == 0)
                return;
            failed = true;
            if (errno == ENOTSUP)
                throw Error(ErrorKind::Misuse, ENOTSUP, path,
                            "Cannot write " + path + ": this build of kestro writes no " + format);
            throw Error(ErrorKind::Misuse, EINVAL, path,
                        "Cannot write " + path + ": " + format + " level " + std::to_string(options.level) +
                            " or threads " + std::to_string(options.threads) + " out of range");
        }
    };

public:
    Writer() noexcept = default;

    // Creates or truncates `path`.
    Writer(const std::string &path, FileType format, const WriteOptions &options = WriteOptions())
        : state_(std::make_unique<State>()) {
        state_->path = path;
        state_->options = kestroOpenOptions{state_->path.c_str(), options.gzip, seqOpenModeWrite};
        state_->configure(format, options);
        {
            detail::HandlerScope scope;
            state_->file = kestroOpen(&state_->options);
        }
        if (!state_->file) detail::throwOpenFailure(ErrorKind::Write, path, errno);
        kestroSetRules(state_->file, static_cast<kestroRules>(options.rules));
        state_->setCompression(options);
    }

    // Standard output; what the program printed before comes first. Closing
    // the writer leaves standard output open.
    static Writer toStdout(FileType format, const WriteOptions &options = WriteOptions()) {
        auto state = std::make_unique<State>();
        state->path = "stdout";
        state->configure(format, options);
        fflush(stdout);
        {
            detail::HandlerScope scope;
            state->file = kestroOpenWriteFd(1, options.gzip && !options.zstd, "stdout");
        }
        if (!state->file) detail::throwOpenFailure(ErrorKind::Write, "stdout", errno);
        kestroSetRules(state->file, static_cast<kestroRules>(options.rules));
        state->setCompression(options);
        return Writer(std::move(state));
    }

    void write(const RecordView &record) { write(record.name, record.comment, record.sequence, record.quality); }

    // A FASTA writer leaves the quality out; a FASTQ writer writes an
    // empty one as an empty line.
    void write(std::string_view name, std::string_view comment, std::string_view sequence,
               std::string_view quality = std::string_view()) {
        if (!isOpen())
            throw Error(ErrorKind::Misuse, 0, state_ ? state_->path : std::string(),
                        "Cannot write to a closed writer.");
        State &state = *state_;
        kestroFileType format = static_cast<kestroFileType>(state.format);
        kestroRecordView record = {format, bytes(name), bytes(comment), bytes(sequence), bytes(quality)};
        try {
            detail::HandlerScope scope;
            kestroWriteView(state.file, &record, format, &state.writeOptions);
        } catch (...) {
            state.failed = true;
            throw;
        }
    }

    // Writes what is pending and closes; throws a failure, with the writer
    // closed and freed all the same. Does nothing on a closed writer.
    void close() {
        if (!isOpen()) return;
        kestroFile *file = std::exchange(state_->file, nullptr);
        detail::HandlerScope scope;
        kestroClose(file);
    }

    FileType type() const noexcept { return state_ ? state_->format : FileType::Unknown; }
    bool isOpen() const noexcept { return state_ && state_->file; }
    kestroFile *handle() const noexcept { return state_ ? state_->file : nullptr; }

private:
    explicit Writer(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

    static kestroBytes bytes(std::string_view text) noexcept { return kestroBytes{text.data(), text.size()}; }

    std::unique_ptr<State> state_;
};

// Random access to a FASTA or FASTQ file, plain or BGZF, through its .fai
// (and .gzi) index, built and written when missing (see kestroIndexOpen):
//
//     kestro::IndexedFile genome("genome.fa.gz");
//     std::string bases = genome.fetch("chr1", 99999, 100999);  // 0-based, end excluded
//     for (size_t i = 0; i < genome.size(); i++) use(genome.name(i), genome.length(i));
//
// Fetches are const and may run on any number of threads at once. A region
// past a sequence's end is cut there; an unknown name throws
// std::out_of_range. Moves, does not copy.
class IndexedFile {
    // f() with the library's failures thrown as kestro::Error.
    template <typename Call>
    auto call(Call f) const {
        if (!index_) throw Error(ErrorKind::Misuse, 0, "", "The IndexedFile is not open.");
        detail::HandlerScope scope;
        return f();
    }

public:
    // A whole record fetched by name.
    struct Record {
        std::string name, comment, sequence, quality;  // quality empty for FASTA
    };

    IndexedFile() noexcept = default;
    // Empty index paths: PATH.fai and PATH.gzi.
    explicit IndexedFile(const std::string &path, const std::string &indexPath = std::string(),
                         const std::string &gziPath = std::string()) {
        detail::HandlerScope scope;
        index_.reset(kestroIndexOpen(path.c_str(), indexPath.empty() ? nullptr : indexPath.c_str(),
                                     gziPath.empty() ? nullptr : gziPath.c_str()));
        path_ = path;
    }

    // An object read by ranges, named `name`, with its .fai (and, for BGZF,
    // .gzi) bytes; a null `fai` builds the index in memory from one read of
    // the object (see kestroIndexOpenSource: what `source` points to must
    // outlive the IndexedFile).
    IndexedFile(const kestroRangeSource &source, const std::string &name, const std::string *fai,
                const std::string *gzi = nullptr) {
        detail::HandlerScope scope;
        index_.reset(kestroIndexOpenSource(&source, name.c_str(), fai ? fai->data() : nullptr, fai ? fai->size() : 0,
                                           gzi ? gzi->data() : nullptr, gzi ? gzi->size() : 0));
        path_ = name;
    }

    // Indexes `path` and writes its index files.
    static void build(const std::string &path, const std::string &indexPath = std::string(),
                      const std::string &gziPath = std::string()) {
        detail::HandlerScope scope;
        kestroIndexBuild(path.c_str(), indexPath.empty() ? nullptr : indexPath.c_str(),
                         gziPath.empty() ? nullptr : gziPath.c_str());
    }

    bool isOpen() const noexcept { return index_ != nullptr; }
    FileType type() const noexcept {
        return index_ ? static_cast<FileType>(kestroIndexType(index_.get())) : FileType::Unknown;
    }
    bool isBgzf() const noexcept { return index_ && kestroIndexIsBgzf(index_.get()); }
    // Sequences in file order.
    size_t size() const noexcept { return index_ ? static_cast<size_t>(kestroIndexCount(index_.get())) : 0; }
    std::string_view name(size_t i) const { return call([&] { return std::string_view(kestroIndexName(index_.get(), i)); }); }
    uint64_t length(size_t i) const { return call([&] { return kestroIndexLength(index_.get(), i); }); }
    bool contains(std::string_view name) const noexcept { return index_ && find(name) >= 0; }
    uint64_t length(std::string_view name) const { return length(at(name)); }

    // Bases [start, end) of sequence i into `buffer` (end - start bytes); the count written.
    uint64_t fetch(size_t i, uint64_t start, uint64_t end, char *buffer) const {
        return call([&] { return kestroIndexFetch(index_.get(), i, start, end, buffer); });
    }
    std::string fetch(size_t i, uint64_t start, uint64_t end) const {
        uint64_t sequenceLength = length(i);
        if (end > sequenceLength) end = sequenceLength;
        std::string bases(start < end ? end - start : 0, '\0');
        bases.resize(fetch(i, start, end, &bases[0]));
        return bases;
    }
    std::string fetch(std::string_view name, uint64_t start, uint64_t end) const { return fetch(at(name), start, end); }
    // A whole sequence.
    std::string fetch(std::string_view name) const {
        size_t i = at(name);
        return fetch(i, 0, length(i));
    }
    // The record named `name`, whole.
    Record record(std::string_view name) const {
        size_t i = at(name);
        return call([&] {
            kestroRecord *record = kestroIndexFetchRecord(index_.get(), i, nullptr);
            Record out{std::string(detail::view(*record->name)), std::string(detail::view(*record->comment)),
                       std::string(detail::view(*record->sequence)),
                       record->quality ? std::string(detail::view(*record->quality)) : std::string()};
            kestroFreeRecord(record);
            return out;
        });
    }
    // Bytes of inflated BGZF blocks kept for fetches (64 MiB by default).
    void setCacheSize(uint64_t bytes) {
        if (index_) kestroIndexSetCacheSize(index_.get(), bytes);
    }
    kestroIndex *handle() const noexcept { return index_.get(); }

private:
    struct Close {
        void operator()(kestroIndex *index) const { kestroIndexClose(index); }
    };
    int64_t find(std::string_view name) const noexcept {
        return kestroIndexFind(index_.get(), name.data(), name.size());
    }
    size_t at(std::string_view name) const {
        int64_t i = index_ ? find(name) : -1;
        if (i < 0) throw std::out_of_range("no sequence " + std::string(name) + " in " + path_);
        return static_cast<size_t>(i);
    }

    std::unique_ptr<kestroIndex, Close> index_;
    std::string path_;
};

}  // namespace kestro

#endif  // KESTRO_HPP
