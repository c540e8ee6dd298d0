// Where Arrow batches come from: records read from whole files (one, a pair,
// or an interleaved file), from one split of a file, or from a whole file
// read in parts by worker threads. No Python here.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "arrow_batches.h"
#include "splits.h"

namespace kestro_arrow {

// A sequence of batches. next() runs without the interpreter lock; the
// calling thread must have ThrowLibraryErrors in force.
class BatchSource {
public:
    explicit BatchSource(const Layout &layout) : layout_(layout) {}
    virtual ~BatchSource() = default;
    const Layout &layout() const { return layout_; }
    // Fills `out` with the next batch (the caller releases it) and returns
    // true, or returns false at the end. Throws Failure; after a failure
    // the source gives nothing more.
    virtual bool next(ArrowArray *out) = 0;

protected:
    Layout layout_;
};

// What the reading checks, beyond what the library's reader does.
struct ReadChecks {
    // FASTQ records whose quality is not as long as their sequence are a
    // Format failure (a file cut inside its last record is one of them).
    bool strict = true;
};

// Batches of the records of whole files: one file, two files read as
// pairs, or one interleaved file (interleaved). Opens the files at once
// (throwing Failure); "-" is standard input, read as it comes. The layout's
// fastq and paired are set from the files.
std::unique_ptr<BatchSource> openFileBatches(const std::vector<std::string> &paths, bool interleaved,
                                             Layout layout, ReadChecks checks);

// Batches of the records of one split of `path` (planned by planFile).
std::unique_ptr<BatchSource> openSplitBatches(const std::string &path, FileKind kind, kestroFileType type,
                                              const SplitRange &range, Layout layout, ReadChecks checks);

// Batches of one whole file read in splits by up to `threads` worker
// threads, in order, as a sequential read gives them; where a split's end
// cannot be confirmed, its worker reads on to the end of the file. Parts
// hold `partBytes` of the file (0: chosen from its size and the batches').
// Null when the file cannot be split (gzip that is not BGZF) or is too
// small for more than one part: read it with openFileBatches.
std::unique_ptr<BatchSource> openParallelBatches(const std::string &path, Layout layout, ReadChecks checks,
                                                 int threads, uint64_t partBytes = 0);

}  // namespace kestro_arrow
