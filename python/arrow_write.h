// Writing Arrow data as FASTA or FASTQ through kestro's writers.
#pragma once

#include <stdint.h>

#include <vector>

#include "arrow_abi.h"
#include "module.h"

namespace kestro_arrow {

// Where the rows go: a Writer's output (kestro_python::writerOutput).
struct RowOutput {
    kestro_python::WriterOutput output;
    PyObject *writer;  // the Writer, for its state and a file object's exception
};

// Writes every row of `stream` (taken over: released here) in `format`:
// one output per mate, or both mates to one output (`pairs` and one
// output). The columns are those of the batches kestro reads: name,
// description, sequence, quality_scores, each suffixed _1 and _2 for pairs;
// text as string, large_string or string_view (or their binary twins);
// quality_scores also as a list of uint8 Phred values. Throws Failure,
// or LibraryFailure (a file object's failed write: its Writer keeps the
// object's exception). Needs the interpreter lock when an output is a file
// object; the calling thread is inside a LibraryCall.
void writeArrowStream(ArrowArrayStream *stream, const std::vector<RowOutput> &outputs, kestroFileType format,
                      bool pairs);

// Checks that the stream's schema can be written in `format` as single
// records or as pairs (`pairs`), as writeArrowStream would, before any
// output is opened; the stream stays as it is. Throws Failure.
void checkArrowStream(ArrowArrayStream *stream, kestroFileType format, bool pairs);

// The column names of a stream's schema (the stream stays as it is).
// Throws Failure.
std::vector<std::string> streamColumns(ArrowArrayStream *stream);

}  // namespace kestro_arrow
