// The Arrow face of _kestro: a stream type that hands record batches out
// through the Arrow PyCapsule interface, and the functions behind
// kestro.read_arrow, plan_splits, read_split and write_arrow. Written
// against CPython's own API; the batches are read and written with the
// interpreter lock released, and failures found there are raised as Python
// exceptions once the lock is held again.

#include "arrow.h"

#include <errno.h>
#include <string.h>

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "arrow_batches.h"
#include "arrow_write.h"
#include "batch_sources.h"
#include "splits.h"

using namespace kestro_arrow;

namespace {

// ---------------------------------------------------------------------------
// Failures as Python exceptions

// kestro.<name>, the package's exception class, or `fallback` while the
// package is not importable (the module alone).
PyObject *packageException(const char *name, PyObject *fallback) {
    PyObject *package = PyImport_ImportModule("kestro");
    if (!package) {
        PyErr_Clear();
        return fallback;
    }
    PyObject *type = PyObject_GetAttrString(package, name);
    Py_DECREF(package);
    if (!type || !PyType_Check(type) || !PyType_IsSubtype((PyTypeObject *)type, (PyTypeObject *)fallback)) {
        PyErr_Clear();
        Py_XDECREF(type);
        return fallback;
    }
    Py_DECREF(type);  // the package keeps it alive
    return type;
}

// Sets the Python exception for a failure; returns null for the caller to
// return.
PyObject *raiseFailure(const Failure &failure) {
    std::string text = failure.text();
    PyObject *type = PyExc_ValueError;
    switch (failure.kind) {
    case Failure::Library:
        if (failure.libraryKind == kestroErrorMemory) return PyErr_NoMemory();
        if (failure.code != 0) {
            // OSError(errno, message, filename) becomes the matching subclass
            // (FileNotFoundError, PermissionError, ...).
            PyObject *filename = PyUnicode_DecodeFSDefaultAndSize(failure.filename.data(),
                                                                   (Py_ssize_t)failure.filename.size());
            PyObject *arguments = filename ? Py_BuildValue("(isO)", failure.code, text.c_str(), filename) : nullptr;
            Py_XDECREF(filename);
            if (arguments) {
                PyErr_SetObject(PyExc_OSError, arguments);
                Py_DECREF(arguments);
            }
            return nullptr;
        }
        type = failure.libraryKind == kestroErrorMisuse ? PyExc_ValueError : PyExc_OSError;
        break;
    case Failure::Format:
        type = packageException(failure.format == kestroTypeFasta ? "FastaFormatError" : "FastqFormatError",
                                PyExc_ValueError);
        break;
    case Failure::Boundary:
        type = packageException("SplitError", PyExc_ValueError);
        break;
    case Failure::Encoding:
        type = packageException("FormatError", PyExc_ValueError);
        break;
    case Failure::Usage:
        type = PyExc_ValueError;
        break;
    }
    PyErr_SetString(type, text.c_str());
    return nullptr;
}

// Sets the Python exception for the exception being handled.
PyObject *raiseCurrent(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure &failure) {
        return raiseFailure(failure);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

// The errno a C stream's get_next reports a failure with.
int errnoOf(std::exception_ptr error, std::string *message) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure &failure) {
        *message = failure.text();
        if (failure.kind != Failure::Library) return EINVAL;
        if (failure.libraryKind == kestroErrorMemory) return ENOMEM;
        return failure.code ? failure.code : EIO;
    } catch (const std::bad_alloc &) {
        *message = "out of memory";
        return ENOMEM;
    } catch (const std::exception &e) {
        *message = e.what();
    } catch (...) {
        *message = "unknown C++ exception";
    }
    return EIO;
}

// Runs `work` with the interpreter lock released (when this thread holds
// it) and the library's failures thrown; returns what it threw, if anything.
template <typename Work>
std::exception_ptr runUnlocked(Work &&work) {
    std::exception_ptr error;
    PyThreadState *saved = nullptr;
    if (Py_IsInitialized() && PyGILState_Check()) saved = PyEval_SaveThread();
    try {
        ThrowLibraryErrors errorsThrow;
        work();
    } catch (...) {
        error = std::current_exception();
    }
    if (saved) PyEval_RestoreThread(saved);
    return error;
}

// ---------------------------------------------------------------------------
// Capsules of the PyCapsule interface

void deleteSchemaCapsule(PyObject *capsule) {
    auto *schema = (ArrowSchema *)PyCapsule_GetPointer(capsule, "arrow_schema");
    if (schema && schema->release) schema->release(schema);
    delete schema;
}

void deleteArrayCapsule(PyObject *capsule) {
    auto *array = (ArrowArray *)PyCapsule_GetPointer(capsule, "arrow_array");
    if (array && array->release) array->release(array);
    delete array;
}

void deleteStreamCapsule(PyObject *capsule) {
    auto *stream = (ArrowArrayStream *)PyCapsule_GetPointer(capsule, "arrow_array_stream");
    if (stream && stream->release) stream->release(stream);
    delete stream;
}

PyObject *schemaCapsule(const Layout &layout) {
    auto *schema = new (std::nothrow) ArrowSchema();
    if (!schema) return PyErr_NoMemory();
    try {
        exportSchema(layout, schema);
    } catch (...) {
        delete schema;
        return PyErr_NoMemory();
    }
    PyObject *capsule = PyCapsule_New(schema, "arrow_schema", deleteSchemaCapsule);
    if (!capsule) {
        schema->release(schema);
        delete schema;
    }
    return capsule;
}

// Takes the array over (its release is cleared).
PyObject *arrayCapsule(ArrowArray *array) {
    auto *owned = new (std::nothrow) ArrowArray();
    if (!owned) {
        array->release(array);
        return PyErr_NoMemory();
    }
    *owned = *array;
    array->release = nullptr;
    PyObject *capsule = PyCapsule_New(owned, "arrow_array", deleteArrayCapsule);
    if (!capsule) {
        owned->release(owned);
        delete owned;
    }
    return capsule;
}

// ---------------------------------------------------------------------------
// A batch source as an Arrow C stream

struct ExportedStream {
    std::unique_ptr<BatchSource> source;
    std::string lastError;
};

int streamGetSchema(ArrowArrayStream *stream, ArrowSchema *out) {
    auto *own = static_cast<ExportedStream *>(stream->private_data);
    try {
        exportSchema(own->source->layout(), out);
        return 0;
    } catch (...) {
        own->lastError = "out of memory";
        return ENOMEM;
    }
}

int streamGetNext(ArrowArrayStream *stream, ArrowArray *out) {
    auto *own = static_cast<ExportedStream *>(stream->private_data);
    bool got = false;
    // Consumers call this with or without the interpreter lock.
    std::exception_ptr error = runUnlocked([&] { got = own->source->next(out); });
    if (error) return errnoOf(error, &own->lastError);
    if (!got) out->release = nullptr;  // the end of the stream
    return 0;
}

const char *streamLastError(ArrowArrayStream *stream) {
    auto *own = static_cast<ExportedStream *>(stream->private_data);
    return own->lastError.empty() ? nullptr : own->lastError.c_str();
}

void streamRelease(ArrowArrayStream *stream) {
    auto *own = static_cast<ExportedStream *>(stream->private_data);
    // Worker threads, if any, are joined here.
    runUnlocked([&] { own->source.reset(); });
    delete own;
    stream->release = nullptr;
}

// ---------------------------------------------------------------------------
// The stream type

struct StreamObject {
    PyObject_HEAD
    BatchSource *source;  // null once exported, exhausted or closed
    kestroFileType type;  // the input's format
    bool exported;
    bool busy;            // a thread reads it with the lock released
};

PyTypeObject *streamType = nullptr;

// Frees the source, with the lock released (workers are joined).
void closeSource(StreamObject *self) {
    BatchSource *source = self->source;
    self->source = nullptr;
    if (source) runUnlocked([&] { delete source; });
}

bool checkIdle(StreamObject *self) {
    if (!self->busy) return true;
    PyErr_SetString(PyExc_RuntimeError, "the stream is being read by another thread");
    return false;
}

PyObject *streamExportStream(PyObject *object, PyObject *args, PyObject *kwargs) {
    auto *self = (StreamObject *)object;
    static const char *keywords[] = {"requested_schema", nullptr};
    PyObject *requested = Py_None;  // the batches have one layout: a requested schema is not applied
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", (char **)keywords, &requested)) return nullptr;
    if (!checkIdle(self)) return nullptr;
    if (self->exported || !self->source) {
        PyErr_SetString(PyExc_ValueError,
                        self->exported ? "the stream has already been exported" : "the stream is closed");
        return nullptr;
    }
    auto *stream = new (std::nothrow) ArrowArrayStream();
    auto *own = new (std::nothrow) ExportedStream();
    if (!stream || !own) {
        delete stream;
        delete own;
        return PyErr_NoMemory();
    }
    own->source.reset(self->source);
    stream->get_schema = streamGetSchema;
    stream->get_next = streamGetNext;
    stream->get_last_error = streamLastError;
    stream->release = streamRelease;
    stream->private_data = own;
    PyObject *capsule = PyCapsule_New(stream, "arrow_array_stream", deleteStreamCapsule);
    if (!capsule) {
        own->source.release();  // still the object's
        delete own;
        delete stream;
        return nullptr;
    }
    self->source = nullptr;
    self->exported = true;
    return capsule;
}

PyObject *streamExportSchema(PyObject *object, PyObject *) {
    auto *self = (StreamObject *)object;
    if (!self->source) {
        PyErr_SetString(PyExc_ValueError, "the stream is closed or exported");
        return nullptr;
    }
    return schemaCapsule(self->source->layout());
}

// The next batch as (schema capsule, array capsule), or None at the end.
PyObject *streamNextBatch(PyObject *object, PyObject *) {
    auto *self = (StreamObject *)object;
    if (self->exported) {
        PyErr_SetString(PyExc_ValueError, "the stream has been exported");
        return nullptr;
    }
    if (!checkIdle(self)) return nullptr;
    if (!self->source) Py_RETURN_NONE;
    ArrowArray array;
    bool got = false;
    BatchSource *source = self->source;
    self->busy = true;
    std::exception_ptr error = runUnlocked([&] { got = source->next(&array); });
    self->busy = false;
    if (error) {
        closeSource(self);
        return raiseCurrent(error);
    }
    if (!got) {
        closeSource(self);
        Py_RETURN_NONE;
    }
    PyObject *schema = schemaCapsule(source->layout());
    if (!schema) {
        array.release(&array);
        return nullptr;
    }
    PyObject *batch = arrayCapsule(&array);
    if (!batch) {
        Py_DECREF(schema);
        return nullptr;
    }
    PyObject *pair = PyTuple_Pack(2, schema, batch);
    Py_DECREF(schema);
    Py_DECREF(batch);
    return pair;
}

PyObject *streamClose(PyObject *object, PyObject *) {
    auto *self = (StreamObject *)object;
    if (!checkIdle(self)) return nullptr;
    closeSource(self);
    Py_RETURN_NONE;
}

void streamDealloc(PyObject *object) {
    auto *self = (StreamObject *)object;
    PyTypeObject *type = Py_TYPE(object);
    closeSource(self);
    type->tp_free(object);
    Py_DECREF(type);
}

PyMethodDef streamMethods[] = {
    {"__arrow_c_stream__", (PyCFunction)(void (*)(void))streamExportStream, METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__(requested_schema=None)\n--\n\n"
     "The batches as an Arrow C stream in a PyCapsule (the Arrow PyCapsule interface). The stream can be "
     "exported once; the requested schema is not applied."},
    {"__arrow_c_schema__", streamExportSchema, METH_NOARGS,
     "__arrow_c_schema__()\n--\n\nThe batches' schema as an Arrow C schema in a PyCapsule."},
    {"next_batch", streamNextBatch, METH_NOARGS,
     "next_batch()\n--\n\nThe next batch as a pair of PyCapsules (schema, array), or None at the end."},
    {"close", streamClose, METH_NOARGS, "close()\n--\n\nCloses the files and frees what is left."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *streamFormat(PyObject *object, void *) {
    kestroFileType type = ((StreamObject *)object)->type;
    if (type == kestroTypeUnknown) Py_RETURN_NONE;
    return PyUnicode_FromString(type == kestroTypeFasta ? "fasta" : "fastq");
}

PyGetSetDef streamGetSets[] = {
    {"fileformat", streamFormat, nullptr, "'fasta' or 'fastq', as the input's first record says; None without one.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot streamSlots[] = {
    {Py_tp_dealloc, (void *)streamDealloc},
    {Py_tp_methods, streamMethods},
    {Py_tp_getset, streamGetSets},
    {Py_tp_doc, (void *)"Record batches of FASTA or FASTQ records, read on demand (see kestro.read_arrow)."},
    {0, nullptr},
};

PyType_Spec streamSpec = {
    "_kestro.ArrowStream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    streamSlots,
};

// A new stream object that owns `source`.
PyObject *newStream(std::unique_ptr<BatchSource> source) {
    auto *self = (StreamObject *)streamType->tp_alloc(streamType, 0);
    if (!self) {
        runUnlocked([&] { source.reset(); });
        return nullptr;
    }
    self->type = source->layout().type;
    self->source = source.release();
    self->exported = false;
    self->busy = false;
    return (PyObject *)self;
}

// ---------------------------------------------------------------------------
// Module functions

// A path given as str, bytes or os.PathLike, as bytes for the C library.
bool pathArgument(PyObject *object, std::string *path) {
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(object, &bytes)) return false;
    path->assign(PyBytes_AS_STRING(bytes), (size_t)PyBytes_GET_SIZE(bytes));
    Py_DECREF(bytes);
    if (path->find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte in a path");
        return false;
    }
    return true;
}

bool layoutArguments(Layout *layout, unsigned long long batchRecords, unsigned long long batchBytes, int large,
                     int phred) {
    if (batchRecords == 0 || batchBytes == 0) {
        PyErr_SetString(PyExc_ValueError, "batch_records and batch_bytes must be positive");
        return false;
    }
    layout->batchRecords = batchRecords;
    layout->batchBytes = batchBytes;
    // Batches may reach 2 GiB only with 64-bit offsets.
    layout->large = large || batchBytes > 0x7fffffffull;
    layout->phred = phred;
    return true;
}

kestroFileType typeArgument(const char *name) {
    if (!name) return kestroTypeUnknown;
    if (strcmp(name, "fasta") == 0) return kestroTypeFasta;
    if (strcmp(name, "fastq") == 0) return kestroTypeFastq;
    return kestroTypeUnknown;
}

PyObject *readArrow(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"paths", "interleaved", "batch_records", "batch_bytes", "large", "phred",
                                     "strict", "threads", "part_bytes", nullptr};
    PyObject *paths;
    int interleaved = 0, large = 0, phred = 0, strict = 1, threads = 1;
    unsigned long long batchRecords = 65536, batchBytes = 64ull << 20, partBytes = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pKKpppiK", (char **)keywords, &paths, &interleaved,
                                     &batchRecords, &batchBytes, &large, &phred, &strict, &threads, &partBytes))
        return nullptr;
    std::vector<std::string> files;
    PyObject *sequence = PySequence_Fast(paths, "paths must be a sequence");
    if (!sequence) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); i++) {
        std::string path;
        if (!pathArgument(PySequence_Fast_GET_ITEM(sequence, i), &path)) {
            Py_DECREF(sequence);
            return nullptr;
        }
        files.push_back(path);
    }
    Py_DECREF(sequence);
    Layout layout;
    if (!layoutArguments(&layout, batchRecords, batchBytes, large, phred)) return nullptr;
    ReadChecks checks;
    checks.strict = strict;
    std::unique_ptr<BatchSource> source;
    std::exception_ptr error = runUnlocked([&] {
        if (files.size() == 1 && !interleaved)
            source = openParallelBatches(files[0], layout, checks, threads, partBytes);
        if (!source) source = openFileBatches(files, interleaved, layout, checks);
    });
    if (error) return raiseCurrent(error);
    return newStream(std::move(source));
}

// (kind, format, [(source_offset, source_text, start, end, first), ...]).
PyObject *planSplits(PyObject *, PyObject *args) {
    PyObject *pathObject;
    unsigned long long target;
    if (!PyArg_ParseTuple(args, "OK", &pathObject, &target)) return nullptr;
    std::string path;
    if (!pathArgument(pathObject, &path)) return nullptr;
    FilePlan plan;
    std::exception_ptr error = runUnlocked([&] { plan = planFile(path, target); });
    if (error) return raiseCurrent(error);
    PyObject *ranges = PyList_New((Py_ssize_t)plan.splits.size());
    if (!ranges) return nullptr;
    for (size_t i = 0; i < plan.splits.size(); i++) {
        const SplitRange &r = plan.splits[i];
        PyObject *item = Py_BuildValue("(KKKKO)", (unsigned long long)r.sourceOffset,
                                       (unsigned long long)r.sourceText, (unsigned long long)r.start,
                                       (unsigned long long)r.end, r.first ? Py_True : Py_False);
        if (!item) {
            Py_DECREF(ranges);
            return nullptr;
        }
        PyList_SET_ITEM(ranges, (Py_ssize_t)i, item);
    }
    const char *kinds[] = {"plain", "bgzf", "gzip"};
    const char *format = plan.type == kestroTypeFasta ? "fasta" : plan.type == kestroTypeFastq ? "fastq" : nullptr;
    return Py_BuildValue("(szN)", kinds[(int)plan.kind], format, ranges);
}

PyObject *readSplit(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"path", "kind", "fileformat", "source_offset", "source_text", "start",
                                     "end", "first", "batch_records", "batch_bytes", "large", "phred",
                                     "strict", nullptr};
    PyObject *pathObject;
    const char *kindName, *formatName;
    unsigned long long sourceOffset, sourceText, start, end;
    int first, large = 0, phred = 0, strict = 1;
    unsigned long long batchRecords = 65536, batchBytes = 64ull << 20;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OszKKKKp|$KKppp", (char **)keywords, &pathObject, &kindName,
                                     &formatName, &sourceOffset, &sourceText, &start, &end, &first, &batchRecords,
                                     &batchBytes, &large, &phred, &strict))
        return nullptr;
    std::string path;
    if (!pathArgument(pathObject, &path)) return nullptr;
    FileKind kind;
    if (strcmp(kindName, "plain") == 0)
        kind = FileKind::Plain;
    else if (strcmp(kindName, "bgzf") == 0)
        kind = FileKind::Bgzf;
    else if (strcmp(kindName, "gzip") == 0)
        kind = FileKind::Gzip;
    else {
        PyErr_Format(PyExc_ValueError, "unknown kind of file %s", kindName);
        return nullptr;
    }
    Layout layout;
    if (!layoutArguments(&layout, batchRecords, batchBytes, large, phred)) return nullptr;
    ReadChecks checks;
    checks.strict = strict;
    SplitRange range;
    range.sourceOffset = sourceOffset;
    range.sourceText = sourceText;
    range.start = start;
    range.end = end;
    range.first = first;
    std::unique_ptr<BatchSource> source;
    std::exception_ptr error = runUnlocked(
        [&] { source = openSplitBatches(path, kind, typeArgument(formatName), range, layout, checks); });
    if (error) return raiseCurrent(error);
    return newStream(std::move(source));
}

PyObject *writeArrow(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"stream", "paths", "fileformat", "gzip", "compression_level", "threads",
                                     "line_length", "interleaved", nullptr};
    PyObject *capsule, *paths;
    const char *formatName = nullptr;
    int gzip = 0, level = -1, threads = -1, interleaved = 0;
    unsigned long long lineLength = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$zpiiKp", (char **)keywords, &capsule, &paths, &formatName,
                                     &gzip, &level, &threads, &lineLength, &interleaved))
        return nullptr;
    auto *given = (ArrowArrayStream *)PyCapsule_GetPointer(capsule, "arrow_array_stream");
    if (!given) return nullptr;
    if (!given->release) {
        PyErr_SetString(PyExc_ValueError, "the Arrow stream has already been consumed");
        return nullptr;
    }
    WriteSettings settings;
    PyObject *sequence = PySequence_Fast(paths, "paths must be a sequence");
    if (!sequence) return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); i++) {
        std::string path;
        if (!pathArgument(PySequence_Fast_GET_ITEM(sequence, i), &path)) {
            Py_DECREF(sequence);
            return nullptr;
        }
        settings.paths.push_back(path);
    }
    Py_DECREF(sequence);
    settings.format = typeArgument(formatName);
    settings.gzip = gzip;
    settings.level = level;
    settings.threads = threads;
    settings.lineWidth = lineLength;
    settings.interleaved = interleaved;
    ArrowArrayStream stream = *given;  // taken over: the capsule no longer releases it
    given->release = nullptr;
    std::exception_ptr error = runUnlocked([&] { writeArrowStream(&stream, settings); });
    if (error) return raiseCurrent(error);
    Py_RETURN_NONE;
}

PyMethodDef arrowFunctions[] = {
    {"_arrow_read", (PyCFunction)(void (*)(void))readArrow, METH_VARARGS | METH_KEYWORDS,
     "_arrow_read(paths, *, interleaved=False, batch_records=65536, batch_bytes=64 MiB, large=False, "
     "phred=False, strict=True, threads=1, part_bytes=0) -> ArrowStream\n\nWith threads above 1, a plain or BGZF "
     "file is read in parts of part_bytes (0: chosen from its size) by worker threads."},
    {"_arrow_plan", planSplits, METH_VARARGS,
     "_arrow_plan(path, target_bytes) -> (kind, fileformat, [(source_offset, source_text, start, end, "
     "first), ...])"},
    {"_arrow_read_split", (PyCFunction)(void (*)(void))readSplit, METH_VARARGS | METH_KEYWORDS,
     "_arrow_read_split(path, kind, fileformat, source_offset, source_text, start, end, first, *, ...) -> "
     "ArrowStream"},
    {"_arrow_write", (PyCFunction)(void (*)(void))writeArrow, METH_VARARGS | METH_KEYWORDS,
     "_arrow_write(stream_capsule, paths, *, fileformat=None, gzip=False, compression_level=-1, threads=-1, "
     "line_length=0, interleaved=False)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int kestroArrowRegister(PyObject *module) {
    if (!streamType) {
        streamType = (PyTypeObject *)PyType_FromSpec(&streamSpec);
        if (!streamType) return -1;
    }
    Py_INCREF(streamType);
    if (PyModule_AddObject(module, "ArrowStream", (PyObject *)streamType) < 0) {
        Py_DECREF(streamType);
        return -1;
    }
    return PyModule_AddFunctions(module, arrowFunctions);
}
