// Where Arrow batches come from: see batch_sources.h.

#include "batch_sources.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include "kestro_private.h"

namespace kestro_arrow {

using kestro_python::Reader;

namespace {

// ---------------------------------------------------------------------------
// Records

// Records from somewhere, as views valid until next() is called again; null
// at the end. name() names the input in messages (printable).
class RecordStream {
public:
    virtual ~RecordStream() = default;
    virtual const kestroRecordView *next() = 0;
    virtual uint64_t count() const = 0;  // records handed out
    // The kestro Reader behind the records, for pairs; null for a split.
    virtual Reader *reader() const { return nullptr; }
    const std::string &name() const { return name_; }

protected:
    std::string name_;
};

// The records of a kestro Reader, read by its rules.
class ReaderRecords : public RecordStream {
public:
    ReaderRecords(Reader *reader, std::string name) : reader_(reader) { name_ = std::move(name); }
    const kestroRecordView *next() override { return kestro_python::readerTake(reader_); }
    uint64_t count() const override { return reader_->count; }
    Reader *reader() const override { return reader_; }

private:
    Reader *reader_;
};

// The records of one split, read by the library's split handle by the
// rules chosen (which also explains a later split's failure: the file's own,
// with its numbers, or the split's fault).
class SplitRecordStream : public RecordStream {
public:
    SplitRecordStream(const std::string &path, const kestroSplit &split, bool strict, std::string name,
                      std::shared_ptr<PythonObjectRange> object = nullptr)
        : path_(path), split_(split), strict_(strict), object_(std::move(object)) {
        name_ = std::move(name);
    }
    ~SplitRecordStream() override { kestroClose(file_); }  // frees the record it holds
    const kestroRecordView *next() override {
        if (!file_) {
            errno = 0;
            file_ = object_ ? kestroOpenSplitOfSource(&object_->source(), path_.c_str(), &split_, 0)
                            : kestroOpenSplit(path_.c_str(), &split_, 0);
            if (!file_) {
                int errnum = errno ? errno : ENOMEM;
                throw kestro_python::LibraryFailure{kestroErrorRead, errnum, path_,
                                                    "Failed to read " + path_ + ": " + strerror(errnum)};
            }
            // The library checks the records by the rules; the first split's
            // text is the file's from its first byte, a later split's begins
            // with its first record.
            kestroSetReadBuffer(file_, KESTRO_LARGE_READ_BUFFER);
            kestroSetRules(file_, strict_ ? kestroRulesStrict : kestroRulesDefault);
        }
        if (!kestroReadView(file_, &view_)) return nullptr;
        count_++;
        return &view_;
    }
    uint64_t count() const override { return count_; }

private:
    std::string path_;
    kestroSplit split_;
    bool strict_;
    std::shared_ptr<PythonObjectRange> object_;  // null for a file
    kestroFile *file_ = nullptr;
    kestroRecordView view_;  // of what file_ holds
    uint64_t count_ = 0;
};

// The records of a part of a file, on the handle the part reader opened
// for it (and closes).
class PartRecords : public RecordStream {
public:
    PartRecords(kestroFile *file, std::string name) : file_(file) { name_ = std::move(name); }
    const kestroRecordView *next() override {
        if (!kestroReadView(file_, &view_)) return nullptr;
        count_++;
        return &view_;
    }
    uint64_t count() const override { return count_; }

private:
    kestroFile *file_;
    kestroRecordView view_;
    uint64_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Batches of records

class RecordBatches : public BatchSource {
public:
    RecordBatches(const Layout &layout, std::unique_ptr<RecordStream> first, std::unique_ptr<RecordStream> second,
                  bool needsInterpreter)
        : BatchSource(layout), first_(std::move(first)), second_(std::move(second)),
          needsInterpreter_(needsInterpreter), builder_(layout) {}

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
    bool needsInterpreter() const override { return needsInterpreter_; }

private:
    bool fill(ArrowArray *out) {
        uint64_t rowsBefore = rows_ - (pending_ ? 1 : 0);  // a row carried over starts this batch
        try {
            for (;;) {
                if (!pending_ && !readRow()) break;
                if (!builder_.fits(&pending_[0], &pending_[1])) {
                    if (builder_.rows() == 0) throw Failure(Failure::Usage, builder_.tooLongMessage());
                    break;  // the row starts the next batch
                }
                if (!builder_.add(&pending_[0], &pending_[1])) throw notPhred();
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
            failure_ = std::make_exception_ptr(notText(bad, rowsBefore + bad.row + 1));
            if (!out->release) return next(out);
        }
        return true;
    }

    // Reads the next row into pending_; false at the end of the input. Pairs
    // are read and checked by the library, as kestro's PairedReader reads
    // them: two inputs as views, interleaved mates (one input) as records.
    bool readRow() {
        if (!layout_.paired) {
            const kestroRecordView *record = first_->next();
            if (!record) return false;
            row_[0] = *record;
        } else {
            Reader *first = first_->reader(), *second = second_ ? second_->reader() : nullptr;
            if (second) {
                bool got = false;
                try {
                    got = kestroReadPairView(first->file, second->file, &row_[0], &row_[1]);
                } catch (...) {
                    first->record = first->file->record;  // the handles hold what they were filling
                    second->record = second->file->record;
                    throw;
                }
                first->record = first->file->record;
                second->record = second->file->record;
                if (!got) return false;
            } else {
                if (!kestroReadPair(first->file, nullptr, &first->record, &first->mate)) return false;
                row_[0] = kestro_internal::viewOfRecord(first->record);
                row_[1] = kestro_internal::viewOfRecord(first->mate);
            }
            first->count += second ? 1 : 2;
            if (second) second->count++;
        }
        rows_++;
        pending_ = row_;
        return true;
    }

    // A row is named "record N (NAME) in FILE", a pair "pair N"; a Failure
    // holding its number, counted in this source.
    Failure rowFailure(kestroFileType format, uint64_t number, const std::string &name, std::string reason) const {
        Failure failure(Failure::Format, "");
        failure.format = format;
        failure.record = number;
        std::string what = layout_.paired ? "pair " : "record ";
        failure.describe = [=, input = first_->name()](uint64_t n) {
            return what + std::to_string(n) + " (" + name + ") in " + input + ": " + reason;
        };
        return failure;
    }
    Failure notPhred() const {
        return rowFailure(kestroTypeFastq, rows_, kestro_python::recordName(&pending_[0]),
                          "a quality byte below '!' is not a Phred+33 value: read with phred=False");
    }
    Failure notText(const BadText &bad, uint64_t number) const {
        return rowFailure(kestroTypeUnknown, number, kestro_python::printable(bad.name),
                          std::string("the ") + bad.field +
                              (layout_.paired ? (bad.mate ? " of mate 2" : " of mate 1") : "") +
                              " is not UTF-8 text, which an Arrow string column cannot hold");
    }

    std::unique_ptr<RecordStream> first_, second_;  // second_ null with pairs: interleaved
    bool needsInterpreter_;
    BatchBuilder builder_;
    uint64_t rows_ = 0;  // rows read (pairs count once)
    kestroRecordView row_[2] = {};            // a row: a record, or the two mates of a pair
    const kestroRecordView *pending_ = nullptr;  // row_ once read but not yet added
    std::exception_ptr failure_;              // to raise once the rows before it are out
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<BatchSource> openReaderBatches(PyObject *object, const std::vector<std::string> &inputNames,
                                               Layout layout) {
    Reader *first, *second = nullptr;
    bool paired = !PyObject_TypeCheck(object, kestro_python::types.reader);
    if (paired) {
        auto *pair = (kestro_python::PairedReader *)object;
        first = pair->first;
        second = pair->second;
    } else {
        first = (Reader *)object;
    }
    std::unique_ptr<RecordStream> firstStream(new ReaderRecords(first, inputNames.at(0)));
    std::unique_ptr<RecordStream> secondStream;
    if (second) secondStream.reset(new ReaderRecords(second, inputNames.at(1)));
    layout.paired = paired;
    layout.type = first->file->type != kestroTypeUnknown || !second ? first->file->type : second->file->type;
    layout.fastq = layout.type != kestroTypeFasta;
    bool needsInterpreter =
        kestro_python::readerNeedsInterpreter(first) || (second && kestro_python::readerNeedsInterpreter(second));
    return std::unique_ptr<BatchSource>(
        new RecordBatches(layout, std::move(firstStream), std::move(secondStream), needsInterpreter));
}

std::vector<kestroSplit> planSplits(const std::string &path, uint64_t targetBytes) {
    size_t count = 0;
    kestroSplit *splits = kestroPlanSplits(path.c_str(), targetBytes, &count);
    if (!splits) throw std::bad_alloc();
    std::vector<kestroSplit> plan(splits, splits + count);
    kestroFreeSplits(splits);
    return plan;
}

std::shared_ptr<PythonObjectRange> PythonObjectRange::make(PyObject *object) {
    PyObject *size = PyObject_GetAttrString(object, "size");
    if (!size) return nullptr;
    unsigned long long bytes = PyLong_Check(size) ? PyLong_AsUnsignedLongLong(size) : (unsigned long long)-1;
    Py_DECREF(size);
    if (bytes == (unsigned long long)-1) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an object's size is a non-negative int");
        return nullptr;
    }
    std::shared_ptr<PythonObjectRange> range(new PythonObjectRange());
    Py_INCREF(object);
    range->object_ = object;
    range->source_ = kestroRangeSource{readAt, range.get(), (uint64_t)bytes};
    return range;
}

PythonObjectRange::~PythonObjectRange() {
    PyGILState_STATE gil = PyGILState_Ensure();
    Py_XDECREF(object_);
    PyGILState_Release(gil);
}

int64_t PythonObjectRange::readAt(void *context, void *to, uint64_t n, uint64_t offset) {
    auto *self = static_cast<PythonObjectRange *>(context);
    PyGILState_STATE gil = PyGILState_Ensure();
    int64_t got = -1;
    int errnum = EIO;
    PyObject *result = PyObject_CallMethod(self->object_, "read_at", "KK", (unsigned long long)offset,
                                           (unsigned long long)n);
    Py_buffer bytes;
    if (result && PyObject_GetBuffer(result, &bytes, PyBUF_SIMPLE) == 0) {
        if ((uint64_t)bytes.len <= n) {
            memcpy(to, bytes.buf, (size_t)bytes.len);
            got = bytes.len;
        }
        PyBuffer_Release(&bytes);
    }
    Py_XDECREF(result);
    if (PyErr_Occurred()) {
        // Only the errno goes on: the library names the object in its message.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        bool interrupted = false;
        if (value && PyErr_GivenExceptionMatches(value, PyExc_KeyboardInterrupt)) {
            // Ctrl-C during a request: the read fails (not EINTR, which
            // readers retry), and the interrupt is raised again once the
            // interpreter runs.
            errnum = ECANCELED;
            interrupted = true;
        } else if (value && PyErr_GivenExceptionMatches(value, PyExc_OSError)) {
            PyObject *code = PyObject_GetAttrString(value, "errno");
            if (code && PyLong_Check(code)) {
                long number = PyLong_AsLong(code);
                if (number > 0 && number < 4096) errnum = (int)number;
            }
            Py_XDECREF(code);
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        PyErr_Clear();
        // Only once the traceback is gone: what it frees may run Python code
        // (a weak reference's callback), which would take the interrupt and
        // drop it.
        if (interrupted) PyErr_SetInterrupt();
    }
    PyGILState_Release(gil);
    if (got < 0) errno = errnum;
    return got;
}

std::vector<kestroSplit> planObjectSplits(const std::shared_ptr<PythonObjectRange> &object, const std::string &name,
                                          uint64_t targetBytes) {
    size_t count = 0;
    kestroSplit *splits = kestroPlanSplitsOfSource(&object->source(), name.c_str(), targetBytes, &count);
    if (!splits) throw std::bad_alloc();
    std::vector<kestroSplit> plan(splits, splits + count);
    kestroFreeSplits(splits);
    return plan;
}

std::unique_ptr<BatchSource> openObjectSplitBatches(const std::shared_ptr<PythonObjectRange> &object,
                                                    const std::string &path, const kestroSplit &split, Layout layout,
                                                    bool strict) {
    layout.paired = false;
    layout.type = split.type;
    layout.fastq = split.type != kestroTypeFasta;
    std::string name = path;
    if (!split.first)
        name += std::string(" (the split from ") + (split.kind == kestroSplitPlain ? "byte " : "text byte ") +
                std::to_string(split.start) + ")";
    std::unique_ptr<RecordStream> records(new SplitRecordStream(path, split, strict, name, object));
    return std::unique_ptr<BatchSource>(new RecordBatches(layout, std::move(records), nullptr, false));
}

std::unique_ptr<BatchSource> openSplitBatches(const std::string &path, const kestroSplit &split,
                                              Layout layout, bool strict) {
    layout.paired = false;
    layout.type = split.type;
    layout.fastq = split.type != kestroTypeFasta;
    // A split other than the first is named by where it starts: its records
    // are numbered from its own first.
    std::string name = kestro_python::printable(path);
    if (!split.first)
        name += std::string(" (the split from ") + (split.kind == kestroSplitPlain ? "byte " : "text byte ") +
                std::to_string(split.start) + ")";
    std::unique_ptr<RecordStream> records(new SplitRecordStream(path, split, strict, name));
    return std::unique_ptr<BatchSource>(new RecordBatches(layout, std::move(records), nullptr, false));
}

// ---------------------------------------------------------------------------
// A whole file read in splits on the library's worker pool

namespace {

class ParallelBatches : public BatchSource {
public:
    ParallelBatches(const std::string &path, std::vector<kestroSplit> plan, Layout layout, bool strict, int threads)
        : BatchSource(layout), path_(path), parts_(plan.size()) {
        layout_.paired = false;
        layout_.type = plan[0].type;
        layout_.fastq = plan[0].type != kestroTypeFasta;
        kestroPartReading reading = {};
        reading.read = readBatch;
        reading.freeItem = freeBatch;
        reading.context = this;
        reading.partsAtOnce = (unsigned)threads;
        reading.itemsWaiting = 2;  // batches of a part made ahead of the consumer
        reading.flags = kestroSplitReadOnWhenUnsure;
        reading.rules = strict ? kestroRulesStrict : kestroRulesDefault;
        reading.readBuffer = KESTRO_LARGE_READ_BUFFER;
        kestro_python::LibraryCall call;  // the parts' handlers, on whichever thread reads them
        reader_ = kestroOpenPartReader(path_.c_str(), nullptr, nullptr, plan.data(), plan.size(), &reading);
        if (!reader_) throw std::bad_alloc();
    }
    ~ParallelBatches() override { kestroClosePartReader(reader_); }

    bool next(ArrowArray *out) override {
        for (;;) {
            size_t index;
            void *item;
            switch (kestroNextPart(reader_, &index, &item)) {
            case kestroPartItem: {
                std::unique_ptr<ArrowArray> batch(static_cast<ArrowArray *>(item));
                *out = *batch;
                delivered_ += (uint64_t)out->length;
                return true;
            }
            case kestroPartDone:
                deliveredBeforePart_ = delivered_;
                continue;
            case kestroPartFailed:
                raise();
            default:
                return false;
            }
        }
    }

private:
    // One batch of part `index`; its batches' state lives from its first
    // call to its last.
    static int readBatch(void *context, size_t index, kestroFile *file, void **item) {
        auto *self = static_cast<ParallelBatches *>(context);
        std::unique_ptr<RecordBatches> &batches = self->parts_[index];
        if (!batches)
            batches.reset(new RecordBatches(self->layout_, std::unique_ptr<RecordStream>(new PartRecords(file, self->name_)),
                                            nullptr, false));
        std::unique_ptr<ArrowArray> batch(new ArrowArray());
        bool got;
        try {
            got = batches->next(batch.get());
        } catch (...) {
            batches.reset();
            throw;
        }
        if (!got) {
            batches.reset();
            return 0;
        }
        *item = batch.release();
        return 1;
    }
    static void freeBatch(void *, size_t, void *item) {
        std::unique_ptr<ArrowArray> batch(static_cast<ArrowArray *>(item));
        batch->release(batch.get());
    }

    // Raises the failed part's failure, its record numbers counted from the
    // file's first record.
    [[noreturn]] void raise() {
        try {
            int errnum = kestroPartFailure(reader_);
            throw kestro_python::LibraryFailure{kestroErrorRead, errnum, path_,
                                                "Failed to read " + path_ + ": " + strerror(errnum)};
        } catch (Failure &f) {
            f.record += deliveredBeforePart_;
            throw;
        }
    }

    std::string path_;
    std::string name_ = kestro_python::printable(path_);
    std::vector<std::unique_ptr<RecordBatches>> parts_;  // each used by one thread at a time
    kestroPartReader *reader_ = nullptr;
    uint64_t delivered_ = 0, deliveredBeforePart_ = 0;  // rows handed out
};

}  // namespace

std::unique_ptr<BatchSource> openParallelBatches(const std::string &path, Layout layout, bool strict, int threads,
                                                 uint64_t partBytes) {
    if (threads < 2 || path == "-") return nullptr;
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    // Parts of a batch's bytes, smaller for a small file, so that both the
    // workers and the batches have enough to do; not below 4 MiB.
    uint64_t size = (uint64_t)info.st_size;
    uint64_t part = partBytes;
    if (!part)
        part = std::max<uint64_t>(std::min<uint64_t>(layout.batchBytes, size / (4 * (uint64_t)threads)), 4 << 20);
    if (size < 2 * part) return nullptr;
    std::vector<kestroSplit> plan = planSplits(path, part);
    if (plan.size() < 2 || plan[0].type == kestroTypeUnknown) return nullptr;
    return std::unique_ptr<BatchSource>(new ParallelBatches(path, std::move(plan), layout, strict, threads));
}

}  // namespace kestro_arrow
