// The Python module _kestro: what its source files share.
//
// _kestro has two faces on the one library compiled into it:
// - the low-level face (module.cpp): kestroFile and kestroRecord, a
//   readOne() loop that behaves as the C API does, exits included;
// - the classes of the kestro package (record.cpp, reader.cpp, writer.cpp):
//   SequenceRecord, the readers and the writers, where every failure of the
//   library is a Python exception (errors.cpp).
// Every type is a heap type made at import from a PyType_Spec; pybind11
// makes the module and the seqOpenMode enumeration.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "kestro.h"

namespace kestro_python {

// ---------------------------------------------------------------------------
// The type objects, made once at import: the module's only global state.
// Each holds a strong reference for the life of the process.
struct ModuleTypes {
    PyTypeObject *sequenceRecord = nullptr;
    PyTypeObject *reader = nullptr;
    PyTypeObject *pairedReader = nullptr;
    PyTypeObject *writer = nullptr;
    PyTypeObject *pairedWriter = nullptr;
    PyTypeObject *kestroRecord = nullptr;
    PyTypeObject *kestroRecordUndecodable = nullptr;
    PyTypeObject *kestroFile = nullptr;
    PyTypeObject *seqOpenMode = nullptr;  // pybind11's enumeration
    PyObject *formatError = nullptr;      // ValueError
    PyObject *fastaFormatError = nullptr;
    PyObject *fastqFormatError = nullptr;
    PyObject *gzipDataError = nullptr;    // OSError
    PyTypeObject *recordBatchStream = nullptr;
    PyObject *splitError = nullptr;       // ValueError
    PyObject *warning = nullptr;          // kestro.KestroWarning, a UserWarning
};
extern ModuleTypes types;

// Each source file adds its types to the module; false with an exception set.
bool addErrorTypes(PyObject *module);
bool addRecordType(PyObject *module);
bool addReaderTypes(PyObject *module);
bool addWriterTypes(PyObject *module);
bool addLowLevelTypes(PyObject *module);
bool addArrowTypes(PyObject *module);
bool addIndexTypes(PyObject *module);  // faidx.cpp: IndexedFile, reverse_complement
bool addQcFunctions(PyObject *module);

// Reader.read_arrow and PairedReader.read_arrow (arrow.cpp): the records
// left, as a kestro.RecordBatchStream.
PyObject *readArrowMethod(PyObject *reader, PyObject *args, PyObject *kwargs);

// A heap type from `spec`, added to the module under its short name.
PyTypeObject *addType(PyObject *module, PyType_Spec *spec, PyObject *base = nullptr);

// ---------------------------------------------------------------------------
// Text (record.cpp)

// Copies count bytes and tells whether all of them are ASCII.
bool copyAscii(char *to, const char *from, size_t count);

// A new str holding the bytes, made by one copy when they are ASCII (nearly
// always); other bytes are decoded as UTF-8, any byte that is not UTF-8 as a
// surrogate escape, so that encoding the str back gives the same bytes.
// With `separator`, the str is first + separator + second.
PyObject *newText(const char *data, size_t length);
PyObject *newText(const char *first, size_t firstLength, char separator, const char *second,
                  size_t secondLength);

// The bytes of a str as newText would have read them: an ASCII str's own
// bytes, any other str encoded as UTF-8 with surrogate escapes. Valid while
// the str and this object live.
class TextBytes {
public:
    TextBytes() = default;
    TextBytes(const TextBytes &) = delete;
    TextBytes &operator=(const TextBytes &) = delete;
    ~TextBytes() { Py_XDECREF(encoded_); }
    // False with an exception set when `text` is not a str or cannot be encoded.
    bool set(PyObject *text);
    std::string_view view() const { return {data_, size_}; }

private:
    const char *data_ = "";
    size_t size_ = 0;
    PyObject *encoded_ = nullptr;
};

// The id of a header: the bytes up to its first space or TAB.
std::string_view headerId(std::string_view header);

// ---------------------------------------------------------------------------
// Records of the package (record.cpp)

struct SequenceRecord {
    PyObject_HEAD
    PyObject *name;       // str: the whole header line, id and comment
    PyObject *sequence;   // str
    PyObject *qualities;  // str, or None for a FASTA record
};

// A new SequenceRecord from a record of the library: the name joins the
// library's name and comment with a space. Null with an exception set.
PyObject *newSequenceRecord(const kestroRecordView &record);
PyObject *newSequenceRecord(const kestroRecord *record);

// Formatting, as the library's writers lay records out. line_length 0 writes
// a FASTA sequence on one line; an empty sequence has no sequence line.
void appendFastq(std::string &out, std::string_view name, std::string_view sequence,
                 std::string_view qualities, bool secondHeader = false);
void appendFasta(std::string &out, std::string_view name, std::string_view sequence, uint64_t lineLength);

// ---------------------------------------------------------------------------
// Writers of whole batches of records (writer.cpp, for arrow_write.cpp)

// What a Writer writes to: the library's handle (null when a file object
// takes the text), the format and the options.
struct WriterOutput {
    kestroFile *file;
    kestroFileType format;
    const kestroWriteOptions *options;
    bool fileObject;  // written through the object's write method: needs the interpreter lock
};
// False with an exception set when `object` is not an open Writer.
bool writerOutput(PyObject *object, WriterOutput *output);
// Marks a Writer as taken by an Arrow stream (write and close refuse it
// meanwhile), or free again.
void writerSetBusy(PyObject *writer, bool busy);
// After a failed write: sets the exception a file object's write raised,
// which stands for the library's report, and returns true; false when the
// writer holds none.
bool writerRaiseFileObjectError(PyObject *writer);
// The writers of a PairedWriter (second null: interleaved); false with an
// exception set when `object` is not one.
bool pairedWriterParts(PyObject *object, PyObject **first, PyObject **second);

// ---------------------------------------------------------------------------
// Failures of the library as Python exceptions (errors.cpp)

// What the error handler throws: a copy of the library's kestroError.
struct LibraryFailure {
    kestroErrorKind kind;
    int code;
    std::string filename;
    std::string message;
};

// Scope of library calls made for the package: the calling thread's error
// handler throws LibraryFailure while it lives, and the handler that was
// there before (for C callers in the process, the one that ends it) is back
// once it goes.
class LibraryCall {
public:
    LibraryCall();
    ~LibraryCall();
    LibraryCall(const LibraryCall &) = delete;
    LibraryCall &operator=(const LibraryCall &) = delete;

private:
    kestroErrorHandler previous_;
    void *previousContext_;
    kestroWarningHandler previousWarning_;
    void *previousWarningContext_;
};

// Issues the library's warnings kept since the last call (from any thread)
// as KestroWarning; needs the interpreter lock. False with an exception set
// when the warnings filter turned one into an error.
bool issueWarnings();

// Sets the Python exception for the C++ exception being handled (inside a
// catch block): a LibraryFailure as the matching exception, naming
// `filename` when given (else the file the library named); bad_alloc as
// MemoryError. Returns null.
PyObject *setErrorFromCurrentException(PyObject *filename = nullptr);

// Sets `type` (a FormatError class) with a message. Returns null.
PyObject *setFormatError(PyObject *type, const std::string &message);

// The FormatError of an input that holds one format where the caller asked
// for the other. Returns null.
PyObject *setWrongFormat(kestroFileType expected, kestroFileType found, const std::string &input);

// A message-safe rendering of bytes (a record name, a file name): text as it
// is, bytes that are not UTF-8 as \xNN escapes.
std::string printable(std::string_view bytes);
std::string printable(PyObject *text);

// Releases the interpreter lock for the life of the object, for library
// calls that only wait on the library's own threads.
class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil &) = delete;
    WithoutGil &operator=(const WithoutGil &) = delete;

private:
    PyThreadState *state_;
};

// A path argument (str, bytes, bytearray or os.PathLike) as bytes by the
// file system encoding (os.fsencode rules). Null with an exception set:
// TypeError for any other object, ValueError for a NUL byte in it.
PyObject *pathBytes(PyObject *path);

// PairedReader and PairedWriter: a pair of mates' objects (first, and second
// or null for interleaved mates), made, traversed and freed alike.
template <class Pair>
PyObject *newPair(PyTypeObject *type, PyObject *args, PyObject *kwargs, PyTypeObject *mateType, const char *pairName,
                  const char *mateName, const char *mates) {
    static const char *keywords[] = {"first", "second", nullptr};
    std::string format = std::string("O!|O:") + pairName;
    PyObject *first, *second = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), (char **)keywords, mateType, &first, &second))
        return nullptr;
    if (second != Py_None && !PyObject_TypeCheck(second, mateType)) {
        PyErr_Format(PyExc_TypeError, "%s takes two %s objects, or one (interleaved)", pairName, mateName);
        return nullptr;
    }
    if (second == first) {
        PyErr_Format(PyExc_ValueError, "a pair of %s needs two different %s", mates, mates);
        return nullptr;
    }
    Pair *self = (Pair *)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Py_INCREF(first);
    self->first = (decltype(self->first))first;
    if (second != Py_None) {
        Py_INCREF(second);
        self->second = (decltype(self->second))second;
    }
    return (PyObject *)self;
}

template <class Pair>
int traversePair(PyObject *object, visitproc visit, void *arg) {
    Pair *self = (Pair *)object;
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(self->first);
    Py_VISIT(self->second);
    return 0;
}

template <class Pair>
int clearPair(PyObject *object) {
    Pair *self = (Pair *)object;
    Py_CLEAR(self->first);
    Py_CLEAR(self->second);
    return 0;
}

template <class Pair>
void deallocPair(PyObject *object) {
    PyTypeObject *type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    clearPair<Pair>(object);
    type->tp_free(object);
    Py_DECREF(type);
}

}  // namespace kestro_python
