// _kestro: Writer and PairedWriter, the writers of the kestro package.
//
// A path or a descriptor is written by the library (plain, or BGZF gzip
// compressed on its worker threads); the record's str fields are handed to
// it in place, without a copy. A binary file object gets plain text from the
// library's write-function handle, its write method called with the
// interpreter lock held, 128 KiB at a time.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <string>

#include "module.h"

namespace kestro_python {

namespace {

// The most compressing threads kestroSetCompression takes (kestro.h).
constexpr int maxCompressionThreads = 256;

struct Writer {
    PyObject_HEAD
    kestroFile *file;  // the library's handle on the output; null once closed
    int ownedFd;       // the descriptor of a path, closed after the handle; else -1
    PyObject *write;   // a file object's bound write method; else null
    PyObject *closeFile;  // its bound close method, called at close (close_file=True); else null
    // The exception a file object's write raised: it stands for the
    // library's report of the failed write.
    PyObject *writeErrorType, *writeErrorValue, *writeErrorTraceback;
    PyObject *name;  // str naming the output in messages and exceptions
    kestroFileType format;
    kestroWriteOptions options;
    bool closed;
    bool busy;  // an Arrow stream is being written through it, perhaps with the lock released
    bool strict;  // a record that would read back as another is refused (ValueError)
};

struct PairedWriter {
    PyObject_HEAD
    Writer *first;
    Writer *second;  // null: both mates go to `first` (interleaved)
};

// The library's write function for a file object: called on the writing
// thread, which holds the interpreter lock (file-object writers never
// release it). A failure keeps the object's exception for the caller.
int writeToFileObject(void *context, const void *buffer, uint64_t size) {
    Writer *self = (Writer *)context;
    const char *bytes = (const char *)buffer;
    while (size > 0) {
        PyObject *block = PyBytes_FromStringAndSize(bytes, (Py_ssize_t)size);
        PyObject *result = block ? PyObject_CallOneArg(self->write, block) : nullptr;
        Py_XDECREF(block);
        if (!result) break;
        // A raw stream may take fewer bytes than given: the rest goes again.
        Py_ssize_t taken = result == Py_None ? -1 : PyLong_AsSsize_t(result);
        bool isNumber = result != Py_None && !PyErr_Occurred();
        Py_DECREF(result);
        if (!isNumber) {  // a buffered stream returns None or nothing useful: all was taken
            PyErr_Clear();
            return 0;
        }
        if (taken <= 0 || (uint64_t)taken > size) {
            PyErr_Format(PyExc_OSError, "the file object took %zd of %llu bytes of %s", taken,
                         (unsigned long long)size, printable(self->name).c_str());
            break;
        }
        bytes += taken;
        size -= (uint64_t)taken;
    }
    if (size == 0) return 0;
    if (!self->writeErrorType) PyErr_Fetch(&self->writeErrorType, &self->writeErrorValue, &self->writeErrorTraceback);
    else PyErr_Clear();
    errno = EIO;
    return -1;
}

kestroString stringOf(std::string_view bytes) {
    return kestroString{bytes.size(), bytes.size() + 1, const_cast<char *>(bytes.empty() ? "" : bytes.data())};
}

// The header as the library's record holds it: the name and the comment,
// split at the first space or TAB as the strict reader splits it.
void splitHeader(std::string_view header, std::string_view *name, std::string_view *comment) {
    *name = headerId(header);
    *comment = name->size() < header.size() ? header.substr(name->size() + 1) : std::string_view();
}

// Sets the exception for a failed library call on the writer: a file
// object's own exception when its write failed, else the library's.
void setWriteFailure(Writer *self) {
    if (self->writeErrorType) {
        PyErr_Restore(self->writeErrorType, self->writeErrorValue, self->writeErrorTraceback);
        self->writeErrorType = self->writeErrorValue = self->writeErrorTraceback = nullptr;
        return;
    }
    setErrorFromCurrentException(self->name);
}

// Refuses a call on a writer that an Arrow stream is being written through.
bool refuseWhileBusy(Writer *self) {
    if (!self->busy) return false;
    PyErr_Format(PyExc_RuntimeError, "the writer of %U is in use (by another thread, or by its own file object)",
                 self->name);
    return true;
}

bool writeRecord(Writer *self, PyObject *object) {
    if (refuseWhileBusy(self)) return false;
    if (self->closed) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on a closed writer");
        return false;
    }
    if (!PyObject_TypeCheck(object, types.sequenceRecord)) {
        PyErr_Format(PyExc_TypeError, "write() takes SequenceRecord objects, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    SequenceRecord *record = (SequenceRecord *)object;
    bool fastq = self->format == kestroTypeFastq;
    if (fastq && record->qualities == Py_None) {
        PyErr_Format(PyExc_ValueError, "record %R has no qualities: it cannot be written as FASTQ to %U",
                     record->name, self->name);
        return false;
    }
    TextBytes name, sequence, qualities;
    if (!name.set(record->name) || !sequence.set(record->sequence) || (fastq && !qualities.set(record->qualities)))
        return false;
    // The library writes the name and the comment joined by a space. It
    // only reads the fields (the case is left as it is).
    std::string_view header, comment;
    splitHeader(name.view(), &header, &comment);
    kestroString nameString = stringOf(header), commentString = stringOf(comment),
                 sequenceString = stringOf(sequence.view()), qualityString = stringOf(qualities.view());
    kestroRecord view = {self->format, &nameString, &commentString, &sequenceString,
                         fastq ? &qualityString : nullptr};
    // A file object's write may call back into this writer: refused meanwhile.
    self->busy = true;
    try {
        LibraryCall call;
        if (fastq)
            kestroWriteFastq(self->file, &view, &self->options);
        else
            kestroWriteFasta(self->file, &view, &self->options);
    } catch (...) {
        self->busy = false;
        setWriteFailure(self);
        return false;
    }
    self->busy = false;
    return true;
}

// Writes what is pending and closes; false with an exception set. Only the
// first call does anything.
bool closeWriter(Writer *self) {
    if (refuseWhileBusy(self)) return false;
    if (self->closed) return true;
    self->closed = true;
    bool ok = true;
    if (kestroFile *file = self->file) {
        self->file = nullptr;
        self->busy = true;
        try {
            LibraryCall call;
            if (self->write) {
                kestroClose(file);  // the rest goes to the file object's write
            } else {
                WithoutGil unlocked;  // the last gzip blocks are compressed and written
                kestroClose(file);
            }
        } catch (...) {
            setWriteFailure(self);
            ok = false;
        }
        self->busy = false;
    }
    if (self->ownedFd >= 0) {
        if (close(self->ownedFd) != 0 && ok) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->name);
            ok = false;
        }
        self->ownedFd = -1;
    }
    if (PyObject *closeFile = self->closeFile) {
        // An object that finishes at close (an upload) fails there too; the
        // first failure stands.
        self->closeFile = nullptr;
        PyObject *errorType, *errorValue, *traceback;
        PyErr_Fetch(&errorType, &errorValue, &traceback);
        PyObject *result = PyObject_CallNoArgs(closeFile);
        Py_DECREF(closeFile);
        if (result) {
            Py_DECREF(result);
            PyErr_Restore(errorType, errorValue, traceback);
        } else if (!ok) {
            PyErr_Clear();
            PyErr_Restore(errorType, errorValue, traceback);
        } else {
            ok = false;
        }
    }
    return ok;
}

bool parseFormat(PyObject *fileformat, kestroFileType *type) {
    if (PyUnicode_Check(fileformat)) {
        if (PyUnicode_CompareWithASCIIString(fileformat, "fasta") == 0) *type = kestroTypeFasta;
        else if (PyUnicode_CompareWithASCIIString(fileformat, "fastq") == 0) *type = kestroTypeFastq;
        else *type = kestroTypeUnknown;
        if (*type != kestroTypeUnknown) return true;
    }
    PyErr_Format(PyExc_ValueError, "fileformat must be 'fasta' or 'fastq', not %R", fileformat);
    return false;
}

bool isPath(PyObject *file) {
    return PyUnicode_Check(file) || PyBytes_Check(file) || PyByteArray_Check(file) ||
           PyObject_HasAttrString(file, "__fspath__");
}

// A text-mode file object (io.TextIOBase) would take the writer's bytes only
// to fail at close: refused at open, as reading refuses it. False with an
// exception set.
bool refuseTextFile(PyObject *file) {
    PyObject *io = PyImport_ImportModule("io");
    PyObject *textBase = io ? PyObject_GetAttrString(io, "TextIOBase") : nullptr;
    Py_XDECREF(io);
    int text = textBase ? PyObject_IsInstance(file, textBase) : -1;
    Py_XDECREF(textBase);
    if (text < 0) return false;
    if (text) {
        PyErr_Format(PyExc_TypeError, "cannot write to %s, a text file object: open it in binary mode",
                     Py_TYPE(file)->tp_name);
        return false;
    }
    return true;
}

// Opens the writer's output; false with an exception set.
bool openOutput(Writer *self, PyObject *file, bool append, kestroCodec codec, int level, int threads) {
    bool compress = codec != kestroCodecNone;
    int fd;
    if (isPath(file)) {
        PyObject *path = pathBytes(file);
        if (!path) return false;
        self->name = PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path));
        if (self->name) {
            WithoutGil unlocked;  // a pipe opens when its reader does
            self->ownedFd = open(PyBytes_AS_STRING(path), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                                 0666);
        }
        Py_DECREF(path);
        if (!self->name) return false;
        if (self->ownedFd < 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->name);
            return false;
        }
        fd = self->ownedFd;
    } else if (PyLong_Check(file) && !PyBool_Check(file)) {
        long number = PyLong_AsLong(file);
        if (number == -1 && PyErr_Occurred()) return false;
        if (number < 0 || number > INT32_MAX) {
            PyErr_Format(PyExc_ValueError, "%ld is not a file descriptor", number);
            return false;
        }
        fd = (int)number;
        self->name = fd == 1 ? PyUnicode_FromString("stdout") : PyUnicode_FromFormat("descriptor %d", fd);
        if (!self->name) return false;
    } else if (PyObject_HasAttrString(file, "write")) {
        if (!refuseTextFile(file)) return false;
        if (!(self->write = PyObject_GetAttrString(file, "write"))) return false;
        if (!(self->name = PyObject_Repr(file))) return false;
        fd = -1;
    } else {
        PyErr_Format(PyExc_TypeError, "cannot write to %s: give a path, '-' or a binary file object",
                     Py_TYPE(file)->tp_name);
        return false;
    }
    try {
        LibraryCall call;
        // A file object's compressed blocks reach its write method in order,
        // on this thread.
        self->file = fd >= 0  ? kestroOpenWriteFd(fd, codec == kestroCodecGzip, printable(self->name).c_str())
                     : compress ? kestroOpenCompressedWriter(writeToFileObject, self, printable(self->name).c_str(), codec)
                                : kestroOpenWriter(writeToFileObject, self, printable(self->name).c_str());
        if (!self->file) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->name);
            return false;
        }
        kestroSetRules(self->file, self->strict ? kestroRulesStrict : kestroRulesDefault);
    } catch (...) {
        setErrorFromCurrentException(self->name);
        return false;
    }
    if (compress && (fd >= 0 ? kestroSetOutputCodec(self->file, codec, level, threads)
                             : kestroSetCompression(self->file, level, threads)) != 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, self->name);
        return false;
    }
    return true;
}

PyObject *writerNew(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"file",        "fileformat", "append",     "compress", "level", "threads",
                                     "line_length", "strict",     "close_file", nullptr};
    PyObject *file, *fileformat, *compress = Py_False;
    int append = 0, level = -1, threads = -1, strict = 1, closeFile = 0;
    Py_ssize_t lineLength = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$pOiinpp:Writer", (char **)keywords, &file, &fileformat,
                                     &append, &compress, &level, &threads, &lineLength, &strict, &closeFile))
        return nullptr;
    kestroFileType format;
    if (!parseFormat(fileformat, &format)) return nullptr;
    if (lineLength < 0) {
        PyErr_SetString(PyExc_ValueError, "line_length must be 0 (one line) or more");
        return nullptr;
    }
    // compress: False or None, True or "gzip", "zstd".
    kestroCodec codec;
    if (compress == Py_None || compress == Py_False) {
        codec = kestroCodecNone;
    } else if (compress == Py_True || (PyUnicode_Check(compress) && PyUnicode_CompareWithASCIIString(compress, "gzip") == 0)) {
        codec = kestroCodecGzip;
    } else if (PyUnicode_Check(compress) && PyUnicode_CompareWithASCIIString(compress, "zstd") == 0) {
        codec = kestroCodecZstd;
    } else {
        PyErr_Format(PyExc_ValueError, "compression must be 'gzip', 'zstd' or None, not %R", compress);
        return nullptr;
    }
    // Checked before the output is opened (and an existing file emptied).
    bool zstd = codec == kestroCodecZstd;
    int lowest = zstd ? 1 : 0, highest = zstd ? 22 : 12;
    if ((level != -1 && (level < lowest || level > highest)) || threads < -1 || threads > maxCompressionThreads) {
        PyErr_Format(PyExc_ValueError, "compression_level must be from %d to %d (%s) and threads from 0 to %d (or None "
                                       "for the defaults), not %d and %d",
                     lowest, highest, zstd ? "zstd" : "gzip", maxCompressionThreads, level, threads);
        return nullptr;
    }
    Writer *self = (Writer *)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    self->ownedFd = -1;
    self->format = format;
    self->strict = strict;
    self->options = kestroWriteOptions{(uint64_t)lineLength, true, kestroCaseAsIs};
    if (closeFile && !(self->closeFile = PyObject_GetAttrString(file, "close"))) {
        Py_DECREF(self);
        return nullptr;
    }
    if (!openOutput(self, file, append, codec, level, threads)) {
        // What was opened closes with the writer; the first failure stands.
        PyObject *errorType, *errorValue, *traceback;
        PyErr_Fetch(&errorType, &errorValue, &traceback);
        if (!closeWriter(self)) PyErr_Clear();
        PyErr_Restore(errorType, errorValue, traceback);
        Py_DECREF(self);
        return nullptr;
    }
    return (PyObject *)self;
}

int writerTraverse(PyObject *object, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(((Writer *)object)->write);
    Py_VISIT(((Writer *)object)->closeFile);
    return 0;
}

int writerClear(PyObject *object) {
    Py_CLEAR(((Writer *)object)->write);
    Py_CLEAR(((Writer *)object)->closeFile);
    return 0;
}

// A writer dropped without close(): as Python's own files, a ResourceWarning,
// then its output is finished; a failure in either is reported as
// unraisable, not lost.
void writerFinalize(PyObject *object) {
    Writer *self = (Writer *)object;
    if (self->closed) return;
    PyObject *errorType, *errorValue, *traceback;
    PyErr_Fetch(&errorType, &errorValue, &traceback);
    if (PyErr_ResourceWarning(object, 1, "unclosed kestro writer %R", self->name ? self->name : Py_None) != 0) {
        if (PyErr_ExceptionMatches(PyExc_Warning)) PyErr_WriteUnraisable(object);
        PyErr_Clear();
    }
    if (!closeWriter(self)) PyErr_WriteUnraisable(object);
    PyErr_Restore(errorType, errorValue, traceback);
}

void writerDealloc(PyObject *object) {
    Writer *self = (Writer *)object;
    PyTypeObject *type = Py_TYPE(object);
    if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // brought back to life
    PyObject_GC_UnTrack(object);
    writerClear(object);
    Py_XDECREF(self->writeErrorType);
    Py_XDECREF(self->writeErrorValue);
    Py_XDECREF(self->writeErrorTraceback);
    Py_XDECREF(self->name);
    type->tp_free(object);
    Py_DECREF(type);
}

PyObject *writerWrite(PyObject *object, PyObject *record) {
    if (!writeRecord((Writer *)object, record)) return nullptr;
    Py_RETURN_NONE;
}

PyObject *returnSelf(PyObject *object, PyObject *) {
    Py_INCREF(object);
    return object;
}

PyObject *writerClose(PyObject *object, PyObject *) {
    if (!closeWriter((Writer *)object)) return nullptr;
    Py_RETURN_NONE;
}

PyObject *writerExit(PyObject *object, PyObject *) {
    if (!closeWriter((Writer *)object)) return nullptr;
    Py_RETURN_FALSE;
}

PyObject *writerName(PyObject *object, void *) {
    PyObject *name = ((Writer *)object)->name;
    Py_INCREF(name);
    return name;
}

PyObject *writerClosed(PyObject *object, void *) { return PyBool_FromLong(((Writer *)object)->closed); }

PyMethodDef writerMethods[] = {
    {"write", writerWrite, METH_O, "write(record) -> None: appends one SequenceRecord."},
    {"close", writerClose, METH_NOARGS,
     "close() -> None: writes what is pending and closes the output (a file object given is left open); "
     "OSError when the output cannot take it."},
    {"__enter__", returnSelf, METH_NOARGS, nullptr},
    {"__exit__", writerExit, METH_VARARGS, nullptr},
    {nullptr},
};

PyGetSetDef writerGetSet[] = {
    {"name", writerName, nullptr, "The output's name in messages.", nullptr},
    {"closed", writerClosed, nullptr, "Whether close() has been called.", nullptr},
    {nullptr},
};

PyType_Slot writerSlots[] = {
    {Py_tp_doc, (void *)"Writer(file, fileformat, *, append=False, compress=None, level=-1, threads=-1, "
                        "line_length=0, strict=True, close_file=False)\n\n"
                        "Writes SequenceRecord objects as FASTA or FASTQ. kestro.open() makes writers; see its "
                        "documentation."},
    {Py_tp_new, (void *)writerNew},
    {Py_tp_dealloc, (void *)writerDealloc},
    {Py_tp_finalize, (void *)writerFinalize},
    {Py_tp_traverse, (void *)writerTraverse},
    {Py_tp_clear, (void *)writerClear},
    {Py_tp_methods, writerMethods},
    {Py_tp_getset, writerGetSet},
    {0, nullptr},
};

PyType_Spec writerSpec = {"kestro.Writer", sizeof(Writer), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, writerSlots};

// ---------------------------------------------------------------------------
// PairedWriter

PyObject *pairedNew(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return newPair<PairedWriter>(type, args, kwargs, types.writer, "PairedWriter", "Writer", "writers");
}

PyObject *pairedWrite(PyObject *object, PyObject *const *args, Py_ssize_t count) {
    PairedWriter *self = (PairedWriter *)object;
    if (count != 2) {
        PyErr_Format(PyExc_TypeError, "write() takes the two mates of a pair (%zd given)", count);
        return nullptr;
    }
    if (!writeRecord(self->first, args[0]) || !writeRecord(self->second ? self->second : self->first, args[1]))
        return nullptr;
    Py_RETURN_NONE;
}

// Closes both, even when the first fails; the first failure is raised.
PyObject *pairedClose(PyObject *object, PyObject *) {
    PairedWriter *self = (PairedWriter *)object;
    bool ok = closeWriter(self->first);
    if (self->second) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        bool secondOk = closeWriter(self->second);
        if (!ok) {
            if (!secondOk) PyErr_Clear();
            PyErr_Restore(type, value, traceback);
        }
        ok = ok && secondOk;
    }
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

PyObject *pairedExit(PyObject *object, PyObject *) {
    PyObject *closed = pairedClose(object, nullptr);
    if (!closed) return nullptr;
    Py_DECREF(closed);
    Py_RETURN_FALSE;
}

PyMethodDef pairedMethods[] = {
    {"write", (PyCFunction)(void (*)(void))pairedWrite, METH_FASTCALL,
     "write(r1, r2) -> None: appends the two mates of a pair."},
    {"close", pairedClose, METH_NOARGS, "close() -> None: closes both outputs."},
    {"__enter__", returnSelf, METH_NOARGS, nullptr},
    {"__exit__", pairedExit, METH_VARARGS, nullptr},
    {nullptr},
};

PyType_Slot pairedSlots[] = {
    {Py_tp_doc, (void *)"PairedWriter(first, second=None)\n\n"
                        "Writes (r1, r2) pairs to two Writers, or both mates to one (interleaved). "
                        "kestro.open() makes paired writers."},
    {Py_tp_new, (void *)pairedNew},
    {Py_tp_dealloc, (void *)deallocPair<PairedWriter>},
    {Py_tp_traverse, (void *)traversePair<PairedWriter>},
    {Py_tp_clear, (void *)clearPair<PairedWriter>},
    {Py_tp_methods, pairedMethods},
    {0, nullptr},
};

PyType_Spec pairedSpec = {"kestro.PairedWriter", sizeof(PairedWriter), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, pairedSlots};

}  // namespace

bool writerOutput(PyObject *object, WriterOutput *output) {
    if (!PyObject_TypeCheck(object, types.writer)) {
        PyErr_Format(PyExc_TypeError, "expected a kestro Writer, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    Writer *self = (Writer *)object;
    if (refuseWhileBusy(self)) return false;
    if (self->closed) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on a closed writer");
        return false;
    }
    *output = WriterOutput{self->file, self->format, &self->options, self->write != nullptr};
    return true;
}

void writerSetBusy(PyObject *writer, bool busy) { ((Writer *)writer)->busy = busy; }

bool writerRaiseFileObjectError(PyObject *writer) {
    Writer *self = (Writer *)writer;
    if (!self->writeErrorType) return false;
    setWriteFailure(self);
    return true;
}

bool pairedWriterParts(PyObject *object, PyObject **first, PyObject **second) {
    if (!PyObject_TypeCheck(object, types.pairedWriter)) {
        PyErr_Format(PyExc_TypeError, "expected a kestro PairedWriter, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    PairedWriter *self = (PairedWriter *)object;
    *first = (PyObject *)self->first;
    *second = (PyObject *)self->second;
    return true;
}

bool addWriterTypes(PyObject *module) {
    return (types.writer = addType(module, &writerSpec)) && (types.pairedWriter = addType(module, &pairedSpec));
}

}  // namespace kestro_python
