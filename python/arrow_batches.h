// Arrow record batches built from kestro records: the columns, the builder
// that copies records straight into Arrow's offset and data buffers, and the
// failures that end reading. No Python here: everything in this header runs
// without the interpreter lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <exception>
#include <string>

#include "arrow_abi.h"
#include "kestro.h"

namespace kestro_arrow {

// A failure that ends reading or writing, carried from where it happened
// (perhaps a worker thread, without the interpreter lock) to where it is
// raised as a Python exception or reported through a C stream.
struct Failure : std::exception {
    enum Kind {
        Library,   // the library's error handler: libraryKind and code (errno) say what
        Format,    // the input breaks the format (strict checks, mates)
        Boundary,  // a split's records do not end where the next split's begin
        Encoding,  // a field that a string column cannot hold (not UTF-8)
        Usage,     // a call that cannot be served (bad options, columns missing)
    };
    Kind kind = Usage;
    kestroErrorKind libraryKind = kestroErrorMisuse;
    int code = 0;
    kestroFileType format = kestroTypeUnknown;  // Format: the input's format
    std::string filename;
    // Library, Boundary, Usage: the whole message. Format, Encoding: the
    // reason, which text() completes with the file, record and name.
    std::string message;
    uint64_t record = 0;     // Format, Encoding: the record's number (from 1), 0 when unknown
    std::string recordName;  // and its name
    std::string secondFilename;  // pairs: the mate's file

    Failure() = default;
    Failure(Kind kind, std::string filename, std::string message)
        : kind(kind), filename(std::move(filename)), message(std::move(message)) {}
    // The message for the user.
    std::string text() const;
    const char *what() const noexcept override { return message.c_str(); }
};

// While alive, the library's failures on the calling thread throw Failure
// (kind Library) instead of ending the process; the thread's previous
// handler comes back afterwards.
class ThrowLibraryErrors {
public:
    ThrowLibraryErrors();
    ~ThrowLibraryErrors();
    ThrowLibraryErrors(const ThrowLibraryErrors &) = delete;
    ThrowLibraryErrors &operator=(const ThrowLibraryErrors &) = delete;

private:
    kestroErrorHandler previous_;
    void *previousContext_;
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
    std::string name;        // the record's name, as far as it is text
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
    bool fits(const kestroRecord *first, const kestroRecord *second) const;
    // Appends one row. Phred qualities below '!' cannot be Phred values:
    // Failure (Format), with nothing appended. Call fits() first.
    void add(const kestroRecord *first, const kestroRecord *second);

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

// Whether two records' names make a pair: equal ids (the name up to the
// first TAB), or equal after each loses a trailing "/1", "/2" or "/3" (the
// old Illumina mate suffix).
bool areMates(const kestroRecord *first, const kestroRecord *second);

// The index of the first byte of text[0, length) where UTF-8 goes wrong, or
// length when it is valid.
size_t utf8ValidPrefix(const unsigned char *text, size_t length);

}  // namespace kestro_arrow
