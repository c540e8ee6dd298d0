// Where Arrow batches come from: see batch_sources.h.

#include "batch_sources.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kestro_arrow {

namespace {

// ---------------------------------------------------------------------------
// Records

// Records from somewhere, each valid until next() is called again for the
// same slot: two slots, so that the two mates of an interleaved file can be
// held at once.
class RecordStream {
public:
    virtual ~RecordStream() = default;
    virtual const kestroRecord *next(int slot) = 0;
    virtual kestroFileType type() const = 0;
    const std::string &name() const { return name_; }

protected:
    std::string name_;
};

// The records of a whole file, or of standard input ("-"), by the library's
// own reader.
class FileRecords : public RecordStream {
public:
    explicit FileRecords(const std::string &path) {
        if (path == "-") {
            name_ = "stdin";
            errno = 0;
            file_ = kestroOpenFd(0, nullptr);
        } else {
            name_ = path;
            options_.filename = name_.c_str();
            options_.isGzipped = false;
            options_.mode = seqOpenModeRead;
            errno = 0;
            file_ = kestroOpen(&options_);
        }
        if (!file_) {
            int errnum = errno ? errno : ENOMEM;
            Failure failure(Failure::Library, name_, "Failed to read " + name_ + ": " + strerror(errnum));
            failure.libraryKind = kestroErrorRead;
            failure.code = errnum;
            throw failure;
        }
    }
    ~FileRecords() override {
        // The handle frees the record it holds; the other slot's is ours.
        for (kestroRecord *record : slots_)
            if (record && record != file_->record) kestroFreeRecord(record);
        kestroClose(file_);
    }
    const kestroRecord *next(int slot) override {
        // At the end the reader frees the record passed in and gives null.
        slots_[slot] = kestroRead(file_, slots_[slot]);
        return slots_[slot];
    }
    kestroFileType type() const override { return file_->type; }

private:
    kestroOpenOptions options_;
    kestroFile *file_ = nullptr;
    kestroRecord *slots_[2] = {nullptr, nullptr};
};

// The records of one split (single records only: one slot).
class SplitRecordStream : public RecordStream {
public:
    SplitRecordStream(const std::string &path, FileKind kind, kestroFileType type, const SplitRange &range,
                      bool readOnWhenUnsure)
        : split_(path, kind, type, range, readOnWhenUnsure), type_(type) {
        name_ = path;
    }
    const kestroRecord *next(int) override { return split_.next(); }
    kestroFileType type() const override { return type_; }
    bool readOn() const { return split_.readOn(); }

private:
    SplitRecords split_;
    kestroFileType type_;
};

// ---------------------------------------------------------------------------
// Batches of records

inline uint64_t lengthOf(const kestroString *s) { return s ? s->length : 0; }

std::string nameOf(const kestroRecord *record) {
    if (!record || !record->name) return std::string();
    const unsigned char *text = (const unsigned char *)record->name->data;
    return std::string((const char *)text, utf8ValidPrefix(text, record->name->length));
}

class RecordBatches : public BatchSource {
public:
    RecordBatches(const Layout &layout, ReadChecks checks, std::unique_ptr<RecordStream> first,
                  std::unique_ptr<RecordStream> second, bool interleaved)
        : BatchSource(layout), checks_(checks), first_(std::move(first)), second_(std::move(second)),
          interleaved_(interleaved), builder_(layout) {}

    bool next(ArrowArray *out) override {
        if (failure_) {
            // The rows before a failure went out first.
            std::exception_ptr failure = failure_;
            failure_ = nullptr;
            ended_ = true;
            std::rethrow_exception(failure);
        }
        if (ended_) return false;
        try {
            return fill(out);
        } catch (...) {
            ended_ = true;
            throw;
        }
    }

private:
    bool fill(ArrowArray *out) {
        uint64_t rowsBefore = records_;
        try {
            for (;;) {
                if (!pending_ && !readRow()) break;
                if (!builder_.fits(pending_[0], pending_[1])) {
                    if (builder_.rows() == 0)
                        throw Failure(Failure::Usage, first_->name(), builder_.tooLongMessage());
                    break;  // the row starts the next batch
                }
                try {
                    builder_.add(pending_[0], pending_[1]);
                } catch (Failure &failure) {
                    describeRecord(failure, records_, pending_[0]);
                    throw;
                }
                pending_ = nullptr;
                if (builder_.full()) break;
            }
        } catch (...) {
            // A failure after some rows: they go out first.
            if (builder_.rows() == 0) throw;
            failure_ = std::current_exception();
        }
        if (builder_.rows() == 0) {
            ended_ = true;
            return false;
        }
        BadText bad;
        if (!builder_.finish(out, &bad)) {
            Failure failure(Failure::Encoding, bad.mate ? second_->name() : first_->name(),
                            std::string("the ") + bad.field +
                                " is not UTF-8 text, which an Arrow string column cannot hold");
            failure.record = rowsBefore + bad.row + 1;
            failure.recordName = bad.name;
            failure_ = std::make_exception_ptr(failure);
            if (!out->release) return next(out);
        }
        return true;
    }

    // Reads the next row into pending_; false at the end of the input.
    bool readRow() {
        const kestroRecord *a = first_->next(0);
        const kestroRecord *b = nullptr;
        if (layout_.paired) {
            RecordStream &mates = interleaved_ ? *first_ : *second_;
            if (a || !interleaved_) b = mates.next(1);
            if (!a && !b) return false;
            if (!a || !b) {
                Failure failure(Failure::Format, first_->name(),
                                interleaved_ ? "the file ends with an unpaired record"
                                             : (a ? second_->name() : first_->name()) +
                                                   " ends before its mate file");
                failure.format = first_->type();
                if (!interleaved_) failure.secondFilename = second_->name();
                failure.record = records_ + 1;
                failure.recordName = nameOf(a ? a : b);
                throw failure;
            }
            if (!areMates(a, b)) {
                Failure failure(Failure::Format, first_->name(),
                                "the mates' names do not match: '" + nameOf(a) + "' and '" + nameOf(b) + "'");
                failure.format = first_->type();
                if (!interleaved_) failure.secondFilename = second_->name();
                failure.record = records_ + 1;
                throw failure;
            }
        } else if (!a) {
            return false;
        }
        records_++;
        check(a, *first_);
        if (b) check(b, interleaved_ ? *first_ : *second_);
        rows_[0] = a;
        rows_[1] = b;
        pending_ = rows_;
        return true;
    }

    void check(const kestroRecord *record, const RecordStream &stream) {
        if (!checks_.strict || record->type != kestroTypeFastq) return;
        uint64_t sequence = lengthOf(record->sequence), quality = lengthOf(record->quality);
        if (sequence == quality) return;
        Failure failure(Failure::Format, stream.name(),
                        "the quality is " + std::to_string(quality) + " bytes long, the sequence " +
                            std::to_string(sequence));
        failure.format = kestroTypeFastq;
        failure.record = records_;
        failure.recordName = nameOf(record);
        throw failure;
    }

    void describeRecord(Failure &failure, uint64_t record, const kestroRecord *which) {
        failure.filename = first_->name();
        failure.record = record;
        failure.recordName = nameOf(which);
    }

    ReadChecks checks_;
    std::unique_ptr<RecordStream> first_, second_;
    bool interleaved_;
    BatchBuilder builder_;
    uint64_t records_ = 0;  // rows read (pairs count once)
    const kestroRecord *rows_[2] = {nullptr, nullptr};
    const kestroRecord **pending_ = nullptr;  // a row read but not yet added
    std::exception_ptr failure_;  // to raise once the rows before it are out
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<BatchSource> openFileBatches(const std::vector<std::string> &paths, bool interleaved,
                                             Layout layout, ReadChecks checks) {
    if (paths.empty() || paths.size() > 2 || (interleaved && paths.size() != 1))
        throw Failure(Failure::Usage, "", "give one file, two files of pairs, or one interleaved file");
    std::unique_ptr<RecordStream> first(new FileRecords(paths[0]));
    std::unique_ptr<RecordStream> second;
    if (paths.size() == 2) {
        second.reset(new FileRecords(paths[1]));
        if (first->type() != second->type() && first->type() != kestroTypeUnknown &&
            second->type() != kestroTypeUnknown)
            throw Failure(Failure::Usage, paths[0], paths[0] + " and " + paths[1] + " are not of the same format");
    }
    layout.paired = paths.size() == 2 || interleaved;
    kestroFileType type = first->type() != kestroTypeUnknown ? first->type() : second ? second->type() : first->type();
    layout.type = type;
    layout.fastq = type != kestroTypeFasta;
    return std::unique_ptr<BatchSource>(new RecordBatches(layout, checks, std::move(first), std::move(second),
                                                          interleaved));
}

std::unique_ptr<BatchSource> openSplitBatches(const std::string &path, FileKind kind, kestroFileType type,
                                              const SplitRange &range, Layout layout, ReadChecks checks) {
    layout.paired = false;
    layout.type = type;
    layout.fastq = type != kestroTypeFasta;
    std::unique_ptr<RecordStream> records(new SplitRecordStream(path, kind, type, range, false));
    return std::unique_ptr<BatchSource>(new RecordBatches(layout, checks, std::move(records), nullptr, false));
}

// ---------------------------------------------------------------------------
// A whole file read in splits by worker threads

namespace {

class ParallelBatches : public BatchSource {
public:
    ParallelBatches(const std::string &path, FilePlan plan, Layout layout, ReadChecks checks, int threads)
        : BatchSource(layout), path_(path), plan_(std::move(plan)), checks_(checks), parts_(plan_.splits.size()),
          lastPart_(plan_.splits.size() - 1), window_((size_t)threads + 1) {
        layout_.paired = false;
        layout_.type = plan_.type;
        layout_.fastq = plan_.type != kestroTypeFasta;
        try {
            for (int i = 0; i < threads; i++) workers_.emplace_back(&ParallelBatches::work, this);
        } catch (...) {
            stop();
            throw;
        }
    }
    ~ParallelBatches() override { stop(); }

    bool next(ArrowArray *out) override {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (failed_ || head_ > lastPart_) return false;
            Part &part = parts_[head_];
            if (!part.batches.empty()) {
                *out = part.batches.front();
                part.batches.pop_front();
                delivered_ += (uint64_t)out->length;
                changed_.notify_all();
                return true;
            }
            if (part.done) {
                if (part.failure) {
                    failed_ = true;
                    std::exception_ptr failure = part.failure;
                    lock.unlock();
                    renumber(failure);
                }
                deliveredBeforeHead_ = delivered_;
                head_++;
                changed_.notify_all();
                continue;
            }
            changed_.wait(lock);
        }
    }

private:
    struct Part {
        std::deque<ArrowArray> batches;
        bool done = false;
        std::exception_ptr failure;
    };

    // Rethrows a part's failure with its record numbers counted from the
    // file's first record.
    [[noreturn]] void renumber(std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (Failure &f) {
            if (f.record) f.record += deliveredBeforeHead_;
            throw;
        }
    }

    void work() {
        ThrowLibraryErrors errorsThrow;
        for (;;) {
            size_t index;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Parts are taken in order, at most window_ ahead of the
                // consumer, so that finished parts cannot pile up.
                changed_.wait(lock, [&] { return stopping_ || next_ > lastPart_ || next_ < head_ + window_; });
                if (stopping_ || next_ > lastPart_) return;
                index = next_++;
            }
            std::exception_ptr failure;
            try {
                readPart(index);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            parts_[index].failure = failure;
            parts_[index].done = true;
            changed_.notify_all();
        }
    }

    void readPart(size_t index) {
        auto *records = new SplitRecordStream(path_, plan_.kind, plan_.type, plan_.splits[index], true);
        RecordBatches batches(layout_, checks_, std::unique_ptr<RecordStream>(records), nullptr, false);
        ArrowArray batch;
        while (batches.next(&batch)) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (records->readOn() && index < lastPart_) {
                // This part reads on to the end: the later ones are not wanted.
                lastPart_ = index;
                changed_.notify_all();
            }
            changed_.wait(lock, [&] { return stopping_ || index > lastPart_ || parts_[index].batches.size() < 2; });
            if (stopping_ || index > lastPart_) {
                lock.unlock();
                batch.release(&batch);
                return;
            }
            parts_[index].batches.push_back(batch);
            changed_.notify_all();
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        for (std::thread &worker : workers_) worker.join();
        workers_.clear();
        for (Part &part : parts_)
            for (ArrowArray &batch : part.batches) batch.release(&batch);
        parts_.clear();
    }

    std::string path_;
    FilePlan plan_;
    ReadChecks checks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Part> parts_;
    size_t next_ = 0;      // the next part to give a worker
    size_t head_ = 0;      // the part the consumer takes batches from
    size_t lastPart_;      // parts after it are not read (one before read on to the end)
    size_t window_;
    bool stopping_ = false;
    bool failed_ = false;
    uint64_t delivered_ = 0, deliveredBeforeHead_ = 0;  // rows handed out
    std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<BatchSource> openParallelBatches(const std::string &path, Layout layout, ReadChecks checks,
                                                 int threads, uint64_t partBytes) {
    if (threads < 2 || path == "-") return nullptr;
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    // Parts of a batch's bytes, smaller for a small file, so that both the
    // workers and the batches have enough to do; not below 4 MiB.
    uint64_t size = (uint64_t)info.st_size;
    uint64_t part = partBytes;
    if (!part) part = std::max<uint64_t>(std::min<uint64_t>(layout.batchBytes, size / (4 * (uint64_t)threads)), 4 << 20);
    if (size < 2 * part) return nullptr;
    FilePlan plan = planFile(path, part);
    if (plan.kind == FileKind::Gzip || plan.splits.size() < 2) return nullptr;
    return std::unique_ptr<BatchSource>(new ParallelBatches(path, std::move(plan), layout, checks, threads));
}

}  // namespace kestro_arrow
