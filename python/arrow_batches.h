// Arrow record batches built from kestro records: the columns, the builder
// that copies records straight into Arrow's offset and data buffers, and the
// failures that end reading. Nothing here calls Python: everything runs
// without the interpreter lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "arrow_abi.h"
#include "kestro.h"

namespace kestro_arrow {

// A failure that ends reading or writing Arrow data, beyond the library's
// own (LibraryFailure): carried from where it happened (perhaps a worker
// thread) to where it is raised.
struct Failure {
    enum Kind {
        Format,    // a record breaks the format (FormatError, by `format`)
        Usage,     // a call that cannot be served (ValueError)
    };
    Kind kind = Usage;
    kestroFileType format = kestroTypeUnknown;  // Format: FASTA, FASTQ; unknown: FormatError itself
    std::string message;
    // A record read in a part of a file is named by its number in the part:
    // `record` holds it and describe(record) makes the message, so that
    // whoever knows how many records came before can number it from the
    // file's first.
    uint64_t record = 0;
    std::function<std::string(uint64_t)> describe;

    Failure() = default;
    Failure(Kind kind, std::string message) : kind(kind), message(std::move(message)) {}
    std::string text() const { return describe ? describe(record) : message; }
};

// What the batches hold.
struct Layout {
    kestroFileType type = kestroTypeUnknown;  // the input's format (unknown: no record in it)
    bool fastq = true;   // the input has qualities (FASTA: quality_scores is all null)
    bool paired = false; // two mates per row: every column twice, suffixed _1 and _2
    bool large = false;  // large_string (64-bit offsets) in place of string
    bool phred = false;  // quality_scores as list<uint8> of Phred values, not text
    uint64_t batchRecords = 65536;
    uint64_t batchBytes = 64ull << 20;

    int mates() const { return paired ? 2 : 1; }
};

// The schema of the batches: a struct of the columns, as an Arrow C schema
// the caller owns (release it).
void exportSchema(const Layout &layout, ArrowSchema *out);

// A field that a string column cannot hold, found by BatchBuilder::finish.
struct BadText {
    uint64_t row = 0;        // in the batch
    int mate = 0;            // 0, or 1 for the second mate of a pair
    const char *field = "";  // the column, without a mate suffix
    std::string name;        // the record's name, as it is
};

// One batch being filled: for each mate, the name, description, sequence
// and quality_scores columns. Records are copied straight from the
// library's record into the columns' buffers.
class BatchBuilder {
public:
    explicit BatchBuilder(const Layout &layout);
    ~BatchBuilder();
    BatchBuilder(const BatchBuilder &) = delete;
    BatchBuilder &operator=(const BatchBuilder &) = delete;

    // Whether the batch has reached a cap (records or bytes).
    bool full() const { return rows_ >= layout_.batchRecords || bytes_ >= layout_.batchBytes; }
    uint64_t rows() const { return rows_; }

    // Whether a row of these records (the second null unless paired) keeps
    // every column's offsets within their width; a record that would not
    // starts the next batch. False for an empty batch only when the record
    // alone is too long for the width (see tooLongMessage).
    bool fits(const kestroRecordView *first, const kestroRecordView *second) const;
    // Appends one row. A Phred quality below '!' cannot be a Phred value:
    // false, with nothing appended. Call fits() first.
    bool add(const kestroRecordView *first, const kestroRecordView *second);

    // Moves the rows so far out as a struct array the caller owns (release
    // it) and starts an empty batch. Text columns holding a byte above 127
    // are checked to be UTF-8 first: at a field that is not, only the rows
    // before it go out (none: out->release is null), *bad tells which, and
    // false is returned.
    bool finish(ArrowArray *out, BadText *bad);

    // Why a record cannot go into any batch of this layout.
    std::string tooLongMessage() const;

private:
    struct Column;
    void startBatch();
    Column *columns_ = nullptr;
    int columnCount_ = 0;
    Layout layout_;
    uint64_t rows_ = 0;
    uint64_t bytes_ = 0;
};

// The index of the first byte of text[0, length) where UTF-8 goes wrong, or
// length when it is valid.
size_t utf8ValidPrefix(const unsigned char *text, size_t length);

}  // namespace kestro_arrow
