// _kestro: Reader and PairedReader, the readers of the kestro package.
//
// Inputs: a path to a regular file goes through kestroOpen (gzip inflated
// on the library's worker thread); anything else is a stream read once
// through kestroOpenReader, whose read function runs on this thread: a
// descriptor (standard input, a pipe or device given by path) is read with
// the interpreter lock released, a binary file object's readinto is called
// with it held. Every library call runs inside a LibraryCall, so a failure
// unwinds to here and becomes an exception; the handle stays closeable.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <string>

#include "kestro_private.h"
#include "reader.h"

namespace kestro_python {

namespace {

// ---------------------------------------------------------------------------
// Streams

int64_t failStreamRead(StreamSource *source) {
    if (source->errorType) {
        PyErr_Clear();  // the first failure is the one to report
    } else {
        PyErr_Fetch(&source->errorType, &source->errorValue, &source->errorTraceback);
    }
    errno = EIO;
    return -1;
}

// A descriptor (standard input, a pipe) may wait for its writer, perhaps a
// thread of this process: the interpreter lock is released while it waits.
// A signal (Ctrl-C) interrupts the wait and raises its exception.
int64_t readDescriptor(StreamSource *source, void *buffer, uint64_t size) {
    for (;;) {
        ssize_t got;
        int errnum;
        {
            WithoutGil unlocked;
            got = ::read(source->fd, buffer, size);
            errnum = errno;
        }
        if (got >= 0) return got;
        if (errnum != EINTR) {
            errno = errnum;
            return -1;  // the library reports it, naming the input
        }
        if (PyErr_CheckSignals() != 0) return failStreamRead(source);
    }
}

constexpr uint64_t scratchLimit = 1 << 20;

// The bytearray a file object's readinto fills, `size` bytes long: the
// reader's own while nothing else holds it or a view of it (readinto may
// keep a slice of the view it is given, and write through it later); else a
// new one, the old left to whoever holds it. Null with an exception set.
PyObject *scratchBuffer(StreamSource *source, Py_ssize_t size) {
    PyObject *scratch = source->scratch;
    if (scratch && (Py_REFCNT(scratch) != 1 || ((PyByteArrayObject *)scratch)->ob_exports != 0))
        Py_CLEAR(source->scratch);
    if (source->scratch) {
        if (PyByteArray_GET_SIZE(source->scratch) != size && PyByteArray_Resize(source->scratch, size) != 0)
            return nullptr;
    } else {
        source->scratch = PyByteArray_FromStringAndSize(nullptr, size);
    }
    return source->scratch;
}

// A file object: readinto() into a bytearray of the reader's and a copy
// into the library's buffer (the object never sees the library's memory),
// or read() and a copy of the bytes-like object it gives.
int64_t readFileObject(StreamSource *source, void *buffer, uint64_t size) {
    Py_ssize_t got;
    if (source->readinto) {
        // A short read is a read: the copy stays small however much room the
        // library has (a long record grows its buffer).
        if (size > scratchLimit) size = scratchLimit;
        PyObject *scratch = scratchBuffer(source, (Py_ssize_t)size);
        if (!scratch) return failStreamRead(source);
        Py_INCREF(scratch);  // held through the call, whatever readinto does
        PyObject *view = PyMemoryView_FromObject(scratch);
        PyObject *result = view ? PyObject_CallOneArg(source->readinto, view) : nullptr;
        Py_XDECREF(view);
        if (!result) {
            Py_DECREF(scratch);
            return failStreamRead(source);
        }
        if (result == Py_None) {  // a non-blocking stream with nothing ready
            Py_DECREF(result);
            Py_DECREF(scratch);
            errno = EAGAIN;
            PyErr_SetFromErrno(PyExc_BlockingIOError);
            return failStreamRead(source);
        }
        got = PyLong_AsSsize_t(result);
        Py_DECREF(result);
        if (got == -1 && PyErr_Occurred()) {
            Py_DECREF(scratch);
            return failStreamRead(source);
        }
        // Checked against the bytearray as it is now: Python code may have run.
        if (got >= 0 && (uint64_t)got <= size && got <= PyByteArray_GET_SIZE(scratch))
            memcpy(buffer, PyByteArray_AS_STRING(scratch), (size_t)got);
        Py_DECREF(scratch);
    } else {
        PyObject *result = PyObject_CallFunction(source->read, "n", (Py_ssize_t)size);
        if (!result) return failStreamRead(source);
        Py_buffer bytes;
        if (PyUnicode_Check(result) || PyObject_GetBuffer(result, &bytes, PyBUF_SIMPLE) != 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "read() of the file object gave %s, not bytes: open it in binary mode",
                         Py_TYPE(result)->tp_name);
            Py_DECREF(result);
            return failStreamRead(source);
        }
        got = bytes.len;
        if (got <= (Py_ssize_t)size) memcpy(buffer, bytes.buf, (size_t)got);
        PyBuffer_Release(&bytes);
        Py_DECREF(result);
    }
    if (got < 0 || (uint64_t)got > size) {
        PyErr_Format(PyExc_ValueError, "the file object read %zd bytes into a buffer of %llu", got,
                     (unsigned long long)size);
        return failStreamRead(source);
    }
    return got;
}

// The library's read function for stream handles, called on the reader's
// thread within its library calls, with the interpreter lock held.
int64_t readStream(void *context, void *buffer, uint64_t size) {
    StreamSource *source = (StreamSource *)context;
    // Ctrl-C stops a read that goes on and on (a fast pipe, one endless
    // record): the signal is looked for at every read of the stream.
    if (PyErr_CheckSignals() != 0) return failStreamRead(source);
    if (size > (uint64_t)PY_SSIZE_T_MAX) size = (uint64_t)PY_SSIZE_T_MAX;
    return source->fd >= 0 ? readDescriptor(source, buffer, size) : readFileObject(source, buffer, size);
}

// ---------------------------------------------------------------------------
// Reader

// A failure inside a library call (called in a catch block): the file
// object's own exception if reading it failed, else the library's failure.
// The handle holds the record it was filling.
const kestroRecord *failed(Reader *self) {
    if (self->file) self->record = self->file->record;
    if (raiseStreamError(self->source)) return nullptr;
    setErrorFromCurrentException(self->name);
    return nullptr;
}

}  // namespace

std::string recordName(const kestroRecordView *record) {
    return printable(std::string_view(record->name.data, record->name.length));
}

bool raiseStreamError(StreamSource *source) {
    if (!source || !source->errorType) return false;
    PyErr_Restore(source->errorType, source->errorValue, source->errorTraceback);
    source->errorType = source->errorValue = source->errorTraceback = nullptr;
    return true;
}

const kestroRecordView *readerTake(Reader *self) {
    // The library reads by the reader's rules: strict reading fails here.
    // A record across fills is assembled in the handle's record, which the
    // reader follows (the library frees it at the end).
    bool got = kestroReadView(self->file, &self->view);
    self->record = self->file->record;
    if (!got) return nullptr;
    self->count++;
    return &self->view;
}

namespace {

bool refuseWhileBusy(Reader *self) {
    if (!self->busy) return false;
    PyErr_Format(PyExc_RuntimeError, "the reader of %U is in use (by another thread, or by its own file object)",
                 self->name);
    return true;
}

struct BusyScope {
    explicit BusyScope(Reader *reader) : reader(reader) { reader->busy = true; }
    ~BusyScope() { reader->busy = false; }
    Reader *reader;
};

}  // namespace

const kestroRecordView *readerNext(Reader *self) {
    if (!self->file) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on a closed reader");
        return nullptr;
    }
    if (refuseWhileBusy(self)) return nullptr;
    BusyScope busy(self);
    const kestroRecordView *record;
    try {
        LibraryCall call;
        record = readerTake(self);
    } catch (...) {
        failed(self);
        issueWarnings();
        return nullptr;
    }
    return issueWarnings() ? record : nullptr;
}

namespace {

void closeReader(Reader *self) {
    if (self->file) {
        self->bytesRead = kestroBytesRead(self->file);
        self->compressedBytesRead = kestroCompressedBytesRead(self->file);
        try {
            LibraryCall call;
            kestroClose(self->file);  // closing a read handle reports nothing
        } catch (...) {
        }
        self->file = nullptr;
        self->record = nullptr;
        self->mate = nullptr;
    }
    if (self->ownedFd >= 0) {
        close(self->ownedFd);
        self->ownedFd = -1;
    }
}

bool parseFormat(PyObject *fileformat, kestroFileType *type) {
    *type = kestroTypeUnknown;
    if (fileformat == Py_None) return true;
    if (PyUnicode_Check(fileformat)) {
        if (PyUnicode_CompareWithASCIIString(fileformat, "fasta") == 0) *type = kestroTypeFasta;
        if (PyUnicode_CompareWithASCIIString(fileformat, "fastq") == 0) *type = kestroTypeFastq;
    }
    if (*type != kestroTypeUnknown) return true;
    PyErr_Format(PyExc_ValueError, "fileformat must be 'fasta', 'fastq' or None, not %R", fileformat);
    return false;
}

bool isPath(PyObject *file) {
    return PyUnicode_Check(file) || PyBytes_Check(file) || PyByteArray_Check(file) ||
           PyObject_HasAttrString(file, "__fspath__");
}

// The name of a file object: its `name` when that is a path, else its repr.
PyObject *fileObjectName(PyObject *file) {
    PyObject *name = PyObject_GetAttrString(file, "name");
    if (name && (PyUnicode_Check(name) || PyBytes_Check(name))) {
        PyObject *text = PyUnicode_Check(name) ? (Py_INCREF(name), name)
                                               : PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(name),
                                                                                  PyBytes_GET_SIZE(name));
        Py_DECREF(name);
        return text;
    }
    Py_XDECREF(name);
    PyErr_Clear();
    return PyObject_Repr(file);
}

// A stream handle on the reader's source; false with an exception set.
bool openStream(Reader *self) {
    kestroFile *handle = nullptr;
    int openErrno = 0;
    try {
        LibraryCall call;
        handle = kestroOpenReader(readStream, self->source, printable(self->name).c_str());
        openErrno = errno;
    } catch (...) {
        failed(self);
        return false;
    }
    if (!handle) {
        errno = openErrno ? openErrno : ENOMEM;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->name);
        return false;
    }
    self->file = handle;
    return true;
}

// Opens a path: a regular file through the library (read ahead by the type
// guess, gzip inflated on its worker thread), anything else (a pipe, a
// device) as a stream on its descriptor. False with an exception set.
bool openPath(Reader *self, PyObject *file) {
    if (!(self->path = pathBytes(file))) return false;
    const char *path = PyBytes_AS_STRING(self->path);
    if (!(self->name = PyUnicode_DecodeFSDefault(path))) return false;
    struct stat info;
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        {
            WithoutGil unlocked;  // a pipe opens when its writer does
            self->ownedFd = open(path, O_RDONLY | O_CLOEXEC);
        }
        if (self->ownedFd < 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->name);
            return false;
        }
        self->source->fd = self->ownedFd;
        return openStream(self);
    }
    kestroFile *handle = nullptr;
    int openErrno = 0;
    try {
        LibraryCall call;
        self->options = kestroOpenOptions{path, false, seqOpenModeRead};
        handle = kestroOpen(&self->options);
        openErrno = errno;
    } catch (...) {
        setErrorFromCurrentException(self->name);
        return false;
    }
    if (!handle) {
        errno = openErrno ? openErrno : ENOMEM;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->name);
        return false;
    }
    self->file = handle;
    return true;
}

// Opens the reader's input: a path, a descriptor (standard input), or a
// binary file object. False with an exception set.
bool openInput(Reader *self, PyObject *file) {
    self->source = new (std::nothrow) StreamSource();
    if (!self->source) {
        PyErr_NoMemory();
        return false;
    }
    if (isPath(file)) return openPath(self, file);
    if (PyLong_Check(file) && !PyBool_Check(file)) {
        long fd = PyLong_AsLong(file);
        if (fd == -1 && PyErr_Occurred()) return false;
        if (fd < 0 || fd > INT32_MAX) {
            PyErr_Format(PyExc_ValueError, "%ld is not a file descriptor", fd);
            return false;
        }
        self->source->fd = (int)fd;
        self->name = fd == 0 ? PyUnicode_FromString("stdin") : PyUnicode_FromFormat("descriptor %ld", fd);
        return self->name && openStream(self);
    }
    if (PyObject_HasAttrString(file, "readinto")) {
        self->source->readinto = PyObject_GetAttrString(file, "readinto");
    } else if (PyObject_HasAttrString(file, "read")) {
        self->source->read = PyObject_GetAttrString(file, "read");
    } else {
        PyErr_Format(PyExc_TypeError, "cannot read from %s: give a path, '-' or a binary file object",
                     Py_TYPE(file)->tp_name);
        return false;
    }
    if (!self->source->readinto && !self->source->read) return false;
    return (self->name = fileObjectName(file)) && openStream(self);
}

// The reader's rules for its handle. Under the default rules a stream whose
// text does not begin with a record is typed by its first marker now, as a
// file is at open; the strict rules refuse it at the first read.
bool applyRules(Reader *self) {
    try {
        LibraryCall call;
        kestroSetReadBuffer(self->file, KESTRO_LARGE_READ_BUFFER);  // refused for nothing it reads
        kestroSetRules(self->file, self->strict ? kestroRulesStrict : kestroRulesDefault);
        if (!self->strict) kestroGuessType(self->file);
    } catch (...) {
        failed(self);
        return false;
    }
    return true;
}

PyObject *readerNew(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"file", "fileformat", "strict", nullptr};
    PyObject *file, *fileformat = Py_None;
    int strict = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$p:Reader", (char **)keywords, &file, &fileformat, &strict))
        return nullptr;
    kestroFileType expected;
    if (!parseFormat(fileformat, &expected)) return nullptr;
    Reader *self = (Reader *)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    self->ownedFd = -1;
    self->expected = expected;
    self->strict = strict;
    if (!openInput(self, file) || !applyRules(self)) {
        Py_DECREF(self);
        return nullptr;
    }
    kestroFileType found = self->file->type;
    if (expected != kestroTypeUnknown && found != kestroTypeUnknown && found != expected) {
        setWrongFormat(expected, found, printable(self->name));
        Py_DECREF(self);
        return nullptr;
    }
    return (PyObject *)self;
}

int readerTraverse(PyObject *object, visitproc visit, void *arg) {
    Reader *self = (Reader *)object;
    Py_VISIT(Py_TYPE(object));
    if (self->source) {
        Py_VISIT(self->source->readinto);
        Py_VISIT(self->source->read);
    }
    return 0;
}

int readerClear(PyObject *object) {
    Reader *self = (Reader *)object;
    if (self->source) {
        Py_CLEAR(self->source->readinto);
        Py_CLEAR(self->source->read);
    }
    return 0;
}

void readerDealloc(PyObject *object) {
    Reader *self = (Reader *)object;
    PyTypeObject *type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    closeReader(self);
    if (self->source) {
        readerClear(object);
        Py_XDECREF(self->source->errorType);
        Py_XDECREF(self->source->errorValue);
        Py_XDECREF(self->source->errorTraceback);
        Py_XDECREF(self->source->scratch);
        delete self->source;
    }
    Py_XDECREF(self->path);
    Py_XDECREF(self->name);
    type->tp_free(object);
    Py_DECREF(type);
}

PyObject *readerIterNext(PyObject *object) {
    const kestroRecordView *record = readerNext((Reader *)object);
    return record ? newSequenceRecord(*record) : nullptr;
}

PyObject *returnSelf(PyObject *object, PyObject *) {
    Py_INCREF(object);
    return object;
}

PyObject *readerClose(PyObject *object, PyObject *) {
    if (refuseWhileBusy((Reader *)object)) return nullptr;
    closeReader((Reader *)object);
    Py_RETURN_NONE;
}

PyObject *readerExit(PyObject *object, PyObject *) {
    if (refuseWhileBusy((Reader *)object)) return nullptr;
    closeReader((Reader *)object);
    Py_RETURN_FALSE;
}

PyObject *readerBytesRead(PyObject *object, void *) {
    Reader *self = (Reader *)object;
    return PyLong_FromUnsignedLongLong(self->file ? kestroBytesRead(self->file) : self->bytesRead);
}

PyObject *readerCompressedBytesRead(PyObject *object, void *) {
    Reader *self = (Reader *)object;
    return PyLong_FromUnsignedLongLong(self->file ? kestroCompressedBytesRead(self->file)
                                                  : self->compressedBytesRead);
}

PyObject *readerName(PyObject *object, void *) {
    PyObject *name = ((Reader *)object)->name;
    Py_INCREF(name);
    return name;
}

PyObject *readerClosed(PyObject *object, void *) { return PyBool_FromLong(((Reader *)object)->file == nullptr); }

const char *readArrowDoc =
    "read_arrow(*, batch_records=65536, batch_bytes=67108864, large=False, phred=False) -> RecordBatchStream: "
    "the records left, as Arrow record batches (see kestro.read_arrow). The stream has the reader until it "
    "ends or is closed.";

PyMethodDef readerMethods[] = {
    {"close", readerClose, METH_NOARGS, "close() -> None: closes the input (a file object given is left open)."},
    {"read_arrow", (PyCFunction)(void (*)(void))readArrowMethod, METH_VARARGS | METH_KEYWORDS, readArrowDoc},
    {"__enter__", returnSelf, METH_NOARGS, nullptr},
    {"__exit__", readerExit, METH_VARARGS, nullptr},
    {nullptr},
};

PyGetSetDef readerGetSet[] = {
    {"bytes_read", readerBytesRead, nullptr, "Bytes of text (decompressed) handed to the reader so far.",
     nullptr},
    {"compressed_bytes_read", readerCompressedBytesRead, nullptr,
     "Bytes taken from the file so far: the compressed position of gzip input, else as bytes_read.", nullptr},
    {"name", readerName, nullptr, "The input's name in messages: the path, 'stdin', or the file object's name.",
     nullptr},
    {"closed", readerClosed, nullptr, "Whether close() has been called.", nullptr},
    {nullptr},
};

PyType_Slot readerSlots[] = {
    {Py_tp_doc, (void *)"Reader(file, fileformat=None, *, strict=True)\n\n"
                        "The records of one FASTA or FASTQ input, plain or gzip, as SequenceRecord objects. "
                        "kestro.open() makes readers; see its documentation."},
    {Py_tp_new, (void *)readerNew},
    {Py_tp_dealloc, (void *)readerDealloc},
    {Py_tp_traverse, (void *)readerTraverse},
    {Py_tp_clear, (void *)readerClear},
    {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)readerIterNext},
    {Py_tp_methods, readerMethods},
    {Py_tp_getset, readerGetSet},
    {0, nullptr},
};

PyType_Spec readerSpec = {"kestro.Reader", sizeof(Reader), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, readerSlots};

// ---------------------------------------------------------------------------
// PairedReader

PyObject *pairedNew(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return newPair<PairedReader>(type, args, kwargs, types.reader, "PairedReader", "Reader", "readers");
}

PyObject *pairedIterNext(PyObject *object) {
    PairedReader *self = (PairedReader *)object;
    Reader *first = self->first, *second = self->second;
    for (Reader *reader : {first, second}) {
        if (!reader) continue;
        if (!reader->file) {
            PyErr_SetString(PyExc_ValueError, "I/O operation on a closed reader");
            return nullptr;
        }
        if (refuseWhileBusy(reader)) return nullptr;
    }
    BusyScope busyFirst(first);
    std::optional<BusyScope> busySecond;
    if (second) busySecond.emplace(second);
    // Two inputs are read as views; interleaved mates come from one handle
    // into two records.
    kestroRecordView view1, view2;
    bool got;
    try {
        LibraryCall call;
        if (second) {
            got = kestroReadPairView(first->file, second->file, &view1, &view2);
            first->record = first->file->record;
            second->record = second->file->record;
        } else {
            got = kestroReadPair(first->file, nullptr, &first->record, &first->mate);
            if (got) {
                view1 = kestro_internal::viewOfRecord(first->record);
                view2 = kestro_internal::viewOfRecord(first->mate);
            }
        }
    } catch (...) {
        if (second) {  // the handles hold the records they were filling
            first->record = first->file->record;
            second->record = second->file->record;
        }
        if (!raiseStreamError(first->source) && !(second && raiseStreamError(second->source)))
            setErrorFromCurrentException();
        return nullptr;
    }
    if (!issueWarnings()) return nullptr;
    if (!got) return nullptr;
    first->count += second ? 1 : 2;
    if (second) second->count++;
    PyObject *mate1 = newSequenceRecord(view1);
    PyObject *mate2Object = mate1 ? newSequenceRecord(view2) : nullptr;
    PyObject *pair = mate2Object ? PyTuple_New(2) : nullptr;
    if (!pair) {
        Py_XDECREF(mate1);
        Py_XDECREF(mate2Object);
        return nullptr;
    }
    self->pairs++;
    PyTuple_SET_ITEM(pair, 0, mate1);
    PyTuple_SET_ITEM(pair, 1, mate2Object);
    return pair;
}

PyObject *pairedClose(PyObject *object, PyObject *) {
    PairedReader *self = (PairedReader *)object;
    if (refuseWhileBusy(self->first) || (self->second && refuseWhileBusy(self->second))) return nullptr;
    closeReader(self->first);
    if (self->second) closeReader(self->second);
    Py_RETURN_NONE;
}

PyObject *pairedExit(PyObject *object, PyObject *) {
    PyObject *closed = pairedClose(object, nullptr);
    if (!closed) return nullptr;
    Py_DECREF(closed);
    Py_RETURN_FALSE;
}

// The two inputs' progress together.
PyObject *pairedProgress(PyObject *object, void *closure) {
    PairedReader *self = (PairedReader *)object;
    auto getter = closure ? readerCompressedBytesRead : readerBytesRead;
    PyObject *sum = getter((PyObject *)self->first, nullptr);
    if (!sum || !self->second) return sum;
    PyObject *more = getter((PyObject *)self->second, nullptr);
    PyObject *total = more ? PyNumber_Add(sum, more) : nullptr;
    Py_DECREF(sum);
    Py_XDECREF(more);
    return total;
}

PyMethodDef pairedMethods[] = {
    {"close", pairedClose, METH_NOARGS, "close() -> None: closes both inputs."},
    {"read_arrow", (PyCFunction)(void (*)(void))readArrowMethod, METH_VARARGS | METH_KEYWORDS, readArrowDoc},
    {"__enter__", returnSelf, METH_NOARGS, nullptr},
    {"__exit__", pairedExit, METH_VARARGS, nullptr},
    {nullptr},
};

PyGetSetDef pairedGetSet[] = {
    {"bytes_read", pairedProgress, nullptr, "Bytes of text handed to the readers so far, both inputs together.",
     nullptr},
    {"compressed_bytes_read", pairedProgress, nullptr, "Bytes taken from the files so far, both together.",
     (void *)1},
    {nullptr},
};

PyType_Slot pairedSlots[] = {
    {Py_tp_doc, (void *)"PairedReader(first, second=None)\n\n"
                        "(r1, r2) pairs of records, from two Readers in step, or from consecutive records of "
                        "one (interleaved); mates' ids are checked. kestro.open() makes paired readers."},
    {Py_tp_new, (void *)pairedNew},
    {Py_tp_dealloc, (void *)deallocPair<PairedReader>},
    {Py_tp_traverse, (void *)traversePair<PairedReader>},
    {Py_tp_clear, (void *)clearPair<PairedReader>},
    {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)pairedIterNext},
    {Py_tp_methods, pairedMethods},
    {Py_tp_getset, pairedGetSet},
    {0, nullptr},
};

PyType_Spec pairedSpec = {"kestro.PairedReader", sizeof(PairedReader), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, pairedSlots};

}  // namespace

bool addReaderTypes(PyObject *module) {
    return (types.reader = addType(module, &readerSpec)) && (types.pairedReader = addType(module, &pairedSpec));
}

}  // namespace kestro_python
