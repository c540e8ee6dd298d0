// _kestro: the reader behind kestro.open(..., mode="r").
//
// A Reader owns one library read handle on a path, a descriptor or a binary
// file object, and hands out the library's records one at a time through
// readerNext: iteration makes a SequenceRecord of each, a PairedReader reads
// two Readers (or one, interleaved) in step, and a batch reader can take the
// same records without making Python objects.
#pragma once

#include "module.h"

namespace kestro_python {

// Where a stream handle's bytes come from: a descriptor or a binary file object.
struct StreamSource;

struct Reader {
    PyObject_HEAD
    kestroFile *file;           // null once closed
    kestroRecord *record;       // the library's reused record, held by `file`
    kestroOpenOptions options;  // a path's options: the handle keeps a pointer to them
    PyObject *path;             // bytes that options.filename points into, or null
    PyObject *name;             // str naming the input in messages and exceptions
    StreamSource *source;       // what a stream handle reads (a descriptor or a file object)
    int ownedFd;                // a descriptor opened here (a pipe given by path), or -1
    kestroFileType expected;    // the format asked for; unknown: whatever the input holds
    uint64_t count;             // records handed out so far
    uint64_t bytesRead, compressedBytesRead;  // progress, kept at close
    bool strict;
    bool begun;  // the text before the first record has been checked
    // Inside a library call. A stream's read releases the interpreter lock
    // (a descriptor) or runs Python code (a file object), so another thread,
    // or that code, could reach the reader meanwhile: it is refused.
    bool busy;
};

// The next record of the input as the library read it, valid until the next
// call; checked first when the reader is strict. Null at the end of the
// input (no exception set) or on a failure (exception set: tell the two
// apart with PyErr_Occurred). Needs the interpreter lock: a file object is
// read from inside.
const kestroRecord *readerNext(Reader *reader);

}  // namespace kestro_python
