// Where Arrow batches come from: the records of a kestro Reader or
// PairedReader (any input kestro.open takes), of one split of a file, or of
// a whole file read in splits on the library's worker pool.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "arrow_batches.h"
#include "reader.h"

namespace kestro_arrow {

// A sequence of batches. next() needs the interpreter lock only when
// needsInterpreter() (a reader of a stream: a Python file object, or a
// descriptor read with the lock released as it waits); the calling thread
// is inside a LibraryCall.
class BatchSource {
public:
    explicit BatchSource(const Layout &layout) : layout_(layout) {}
    virtual ~BatchSource() = default;
    const Layout &layout() const { return layout_; }
    // Fills `out` with the next batch (the caller releases it) and returns
    // true, or returns false at the end. Throws LibraryFailure or Failure;
    // the rows read before a failure go out first, and after it the source
    // gives nothing more.
    virtual bool next(ArrowArray *out) = 0;
    virtual bool needsInterpreter() const { return false; }

protected:
    Layout layout_;
};

// Batches of the records of an open Reader, or the pairs of a PairedReader
// (`reader` is either; its strict setting applies). The readers must stay
// alive, and unused by others, while the source reads: the caller holds
// them. `inputNames` are the readers' names, printable. The layout's type,
// fastq and paired are set from the readers.
std::unique_ptr<BatchSource> openReaderBatches(PyObject *reader, const std::vector<std::string> &inputNames,
                                               Layout layout);

// The splits of `path` as the library plans them (kestroPlanSplits).
std::vector<kestroSplit> planSplits(const std::string &path, uint64_t targetBytes);

// An object read by ranges through a Python object: its `size` (an int)
// and `read_at(offset, n)`, which gives bytes (fewer only at the end) or
// raises (an OSError's errno becomes the library's read failure; anything
// else is EIO). Called on any thread, taking the interpreter lock.
class PythonObjectRange {
public:
    // Null with an exception set when `object` has no usable size.
    static std::shared_ptr<PythonObjectRange> make(PyObject *object);
    ~PythonObjectRange();
    const kestroRangeSource &source() const { return source_; }

private:
    static int64_t readAt(void *context, void *to, uint64_t n, uint64_t offset);
    PyObject *object_ = nullptr;
    kestroRangeSource source_ = {};
};

// The splits of the object as the library plans them, named `name`.
std::vector<kestroSplit> planObjectSplits(const std::shared_ptr<PythonObjectRange> &object, const std::string &name,
                                          uint64_t targetBytes);

// Batches of the records of one split of `path`, read by the library's
// split handle by the strict rules or not (`strict`).
std::unique_ptr<BatchSource> openSplitBatches(const std::string &path, const kestroSplit &split, Layout layout,
                                              bool strict);
// The same of an object read by ranges, named `path`.
std::unique_ptr<BatchSource> openObjectSplitBatches(const std::shared_ptr<PythonObjectRange> &object,
                                                    const std::string &path, const kestroSplit &split, Layout layout,
                                                    bool strict);

// Batches of one whole file read in splits, up to `threads` parts at once
// on the library's worker pool (kestroOpenPartReader), in order, as a
// sequential read gives them (records numbered from the file's first);
// where a split's end cannot be confirmed, its part reads on to the end of
// the file. Parts hold `partBytes` of the file (0:
// chosen from its size and the batches'). Null when the file cannot be
// split (gzip that is not BGZF, no record) or is too small for more than
// one part: read it with a Reader.
std::unique_ptr<BatchSource> openParallelBatches(const std::string &path, Layout layout, bool strict, int threads,
                                                 uint64_t partBytes = 0);

}  // namespace kestro_arrow
