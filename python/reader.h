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
struct StreamSource {
    int fd = -1;                   // a descriptor, read with the interpreter lock released; or
    PyObject *readinto = nullptr;  // a file object's bound readinto, or
    PyObject *read = nullptr;      // its read, when it has no readinto
    // The bytearray readinto fills (the object may keep a view of it, so it
    // is never memory of the library's): reused while nothing holds a view.
    PyObject *scratch = nullptr;
    // The first exception raised while reading, raised again once the
    // library's failure has unwound to the reader.
    PyObject *errorType = nullptr, *errorValue = nullptr, *errorTraceback = nullptr;
};

// Raises the exception kept from reading `source` again (true), if there is
// one; it stands for the library's report of the read that failed.
bool raiseStreamError(StreamSource *source);

struct Reader {
    PyObject_HEAD
    kestroFile *file;           // null once closed
    kestroRecord *record;       // the library's reused record, held by `file`
    kestroRecordView view;      // the last record read, as views of what `file` holds
    kestroOpenOptions options;  // a path's options: the handle keeps a pointer to them
    PyObject *path;             // bytes that options.filename points into, or null
    PyObject *name;             // str naming the input in messages and exceptions
    StreamSource *source;       // what a stream handle reads (a descriptor or a file object)
    int ownedFd;                // a descriptor opened here (a pipe given by path), or -1
    kestroFileType expected;    // the format asked for; unknown: whatever the input holds
    kestroRecord *mate;         // an interleaved pair's first record, held by `file` too
    uint64_t count;             // records handed out so far
    uint64_t bytesRead, compressedBytesRead;  // progress, kept at close
    bool strict;
    // Inside a library call. A stream's read releases the interpreter lock
    // (a descriptor) or runs Python code (a file object), so another thread,
    // or that code, could reach the reader meanwhile: it is refused.
    bool busy;
};

struct PairedReader {
    PyObject_HEAD
    Reader *first;
    Reader *second;  // null: pairs of consecutive records of `first` (interleaved)
    uint64_t pairs;  // pairs handed out so far
};

// The next record of the input as the library read it, as views valid until
// the next call; the library checks it by the reader's rules. Null at the
// end of the input (no exception set) or on a failure (exception set: tell
// the two apart with PyErr_Occurred). Needs the interpreter lock: a file
// object is read from inside.
const kestroRecordView *readerNext(Reader *reader);

// readerNext's reading for callers that handle failures themselves, inside
// a LibraryCall: throws LibraryFailure; null at the end. Without the
// interpreter lock, unless the input is a stream (readerNeedsInterpreter):
// a file object is read with it, a descriptor releases it while it waits.
// The caller keeps others off the reader (busy).
const kestroRecordView *readerTake(Reader *reader);
inline bool readerNeedsInterpreter(const Reader *reader) {
    const StreamSource *source = reader->source;
    return source && (source->fd >= 0 || source->readinto || source->read);
}

// A record's name, printable in messages.
std::string recordName(const kestroRecordView *record);

}  // namespace kestro_python
