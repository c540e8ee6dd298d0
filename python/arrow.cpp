// _kestro: record batches of the Arrow C data interface, handed out by
// kestro.RecordBatchStream through the Arrow PyCapsule interface; reading
// files in splits; writing Arrow data through kestro's writers.
//
// A stream reads a kestro Reader or PairedReader (any input kestro.open
// takes, checked as it checks records), one split of a file, or a whole file
// in parts on worker threads. Batches are read with the interpreter lock
// released, unless a stream is read (a Python file object; a descriptor,
// which releases it while it waits); failures found there are raised as
// Python exceptions once the lock is held again.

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
#include "module.h"
#include "reader.h"

namespace kestro_python {

using namespace kestro_arrow;

namespace {

// ---------------------------------------------------------------------------
// Failures

// The readers a stream reads, for their failures: the record each handle
// holds, and a file object's own exception.
struct Inputs {
    Reader *readers[2] = {nullptr, nullptr};
    std::vector<std::string> names;  // printable, for messages
};

// Sets the Python exception for a failure of reading or writing (called
// with the interpreter lock). A reader of a file object keeps the object's
// own exception, which stands for the library's report of it.
PyObject *raiseFailure(std::exception_ptr error, const Inputs *inputs = nullptr) {
    if (inputs) {
        for (Reader *reader : inputs->readers) {
            if (!reader) continue;
            if (reader->file) reader->record = reader->file->record;  // the record the handle holds
            if (raiseStreamError(reader->source)) return nullptr;
        }
    }
    try {
        std::rethrow_exception(error);
    } catch (const Failure &failure) {
        if (failure.kind == Failure::Format)
            return setFormatError(failure.format == kestroTypeFasta   ? types.fastaFormatError
                                  : failure.format == kestroTypeFastq ? types.fastqFormatError
                                                                      : types.formatError,
                                  failure.text());
        PyErr_SetString(PyExc_ValueError, failure.text().c_str());
    } catch (...) {
        setErrorFromCurrentException();
    }
    return nullptr;
}

// The errno and message a C stream's get_next reports a failure with.
int errnoOf(std::exception_ptr error, std::string *message) {
    try {
        std::rethrow_exception(error);
    } catch (const Failure &failure) {
        *message = failure.text();
        return EINVAL;
    } catch (const LibraryFailure &failure) {
        *message = failure.message;
        if (failure.kind == kestroErrorMemory) return ENOMEM;
        // Input that breaks a rule is invalid data (pyarrow: ArrowInvalid),
        // not an I/O failure; its code is no errno.
        if (failure.kind == kestroErrorFormat || failure.kind == kestroErrorPairing ||
            failure.kind == kestroErrorSplit || failure.kind == kestroErrorRecord || failure.kind == kestroErrorMisuse)
            return EINVAL;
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

// Runs `work` inside a LibraryCall, with the interpreter lock released when
// this thread holds it and `unlock`; returns what it threw, if anything.
template <typename Work>
std::exception_ptr run(bool unlock, Work &&work) {
    std::exception_ptr error;
    PyThreadState *saved = nullptr;
    if (unlock && Py_IsInitialized() && PyGILState_Check()) saved = PyEval_SaveThread();
    try {
        LibraryCall call;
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
// What a stream reads

// A batch source and the Python input it reads, if any: a Reader or
// PairedReader, marked busy while the source uses it, and closed with the
// source when it was opened for it.
struct StreamInput {
    std::unique_ptr<BatchSource> source;
    PyObject *input = nullptr;  // a strong reference, or null
    Inputs inputs;
    bool closeInput = false;

    StreamInput() = default;
    StreamInput(StreamInput &&other) noexcept { *this = std::move(other); }
    StreamInput &operator=(StreamInput &&other) noexcept {
        source = std::move(other.source);
        input = other.input;
        other.input = nullptr;  // the reference moves
        inputs = std::move(other.inputs);
        closeInput = other.closeInput;
        return *this;
    }

    // Ends the reading: the source goes (its worker threads joined, with the
    // lock released), the readers are free again, and an input opened for
    // the stream is closed. With the interpreter lock held; a failure in
    // closing is set as the Python exception (false).
    bool finish() {
        if (source) run(true, [&] { source.reset(); });
        bool ok = true;
        if (!input) return ok;
        for (Reader *reader : inputs.readers) {
            if (!reader) continue;
            reader->busy = false;
            if (reader->file) reader->record = reader->file->record;  // after a failure, the handle's
            StreamSource *own = reader->source;  // an exception a C stream's consumer did not take
            if (own && own->errorType) {
                Py_CLEAR(own->errorType);
                Py_CLEAR(own->errorValue);
                Py_CLEAR(own->errorTraceback);
            }
        }
        if (closeInput) {
            // An exception already set (the one that ended the reading) stays.
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            PyObject *closed = PyObject_CallMethod(input, "close", nullptr);
            ok = closed != nullptr;
            Py_XDECREF(closed);
            if (type) {
                if (!ok) PyErr_Clear();
                PyErr_Restore(type, value, traceback);
                ok = true;
            }
        }
        Py_CLEAR(input);
        return ok;
    }

    // Fills `out` with the next batch; false at the end, or with a Python
    // exception set (tell them apart with PyErr_Occurred). With the lock.
    bool next(ArrowArray *out) {
        // Ctrl-C between batches: the workers of a file read in parts, and a
        // batch filled with the lock released, cannot see it meanwhile.
        if (PyErr_CheckSignals() != 0) return false;
        bool got = false;
        std::exception_ptr error = run(!source->needsInterpreter(), [&] { got = source->next(out); });
        if (error) {
            raiseFailure(error, input ? &inputs : nullptr);
            return false;
        }
        // The library's warnings (the default rules read past a problem).
        if (!issueWarnings()) {
            if (got) out->release(out);
            return false;
        }
        return got;
    }
};

// An Arrow C stream over a StreamInput: get_next may come from any thread,
// with or without the interpreter lock.
struct ExportedStream {
    StreamInput reading;
    std::string lastError;
};

int streamGetSchema(ArrowArrayStream *stream, ArrowSchema *out) {
    auto *own = static_cast<ExportedStream *>(stream->private_data);
    try {
        exportSchema(own->reading.source->layout(), out);
        return 0;
    } catch (...) {
        own->lastError = "out of memory";
        return ENOMEM;
    }
}

int streamGetNext(ArrowArrayStream *stream, ArrowArray *out) {
    auto *own = static_cast<ExportedStream *>(stream->private_data);
    BatchSource *source = own->reading.source.get();
    bool got = false;
    std::exception_ptr error;
    if (source->needsInterpreter()) {
        // A stream is read with the interpreter lock, on whatever thread asks.
        PyGILState_STATE state = PyGILState_Ensure();
        error = run(false, [&] { got = source->next(out); });
        PyGILState_Release(state);
    } else {
        error = run(true, [&] { got = source->next(out); });
    }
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
    if (Py_IsInitialized()) {
        PyGILState_STATE state = PyGILState_Ensure();
        if (!own->reading.finish()) PyErr_WriteUnraisable(nullptr);  // a close that failed: said, not lost
        PyGILState_Release(state);
    }
    delete own;
    stream->release = nullptr;
}

// ---------------------------------------------------------------------------
// kestro.RecordBatchStream

struct StreamObject {
    PyObject_HEAD
    StreamInput *reading;  // null once exported or closed
    kestroFileType type;   // the input's format
    bool exported;
    bool busy;             // a batch is being read, perhaps with the lock released
};

bool checkIdle(StreamObject *self) {
    if (!self->busy) return true;
    PyErr_SetString(PyExc_RuntimeError, "the stream is being read by another thread");
    return false;
}

// Closes what the stream reads; false with an exception set when closing
// the input failed.
bool closeStream(StreamObject *self) {
    StreamInput *reading = self->reading;
    self->reading = nullptr;
    if (!reading) return true;
    bool ok = reading->finish();
    delete reading;
    return ok;
}

PyObject *streamExportStream(PyObject *object, PyObject *args, PyObject *kwargs) {
    auto *self = (StreamObject *)object;
    static const char *keywords[] = {"requested_schema", nullptr};
    PyObject *requested = Py_None;  // the batches have one layout: a requested schema is not applied
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", (char **)keywords, &requested)) return nullptr;
    if (!checkIdle(self)) return nullptr;
    if (!self->reading) {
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
    stream->get_schema = streamGetSchema;
    stream->get_next = streamGetNext;
    stream->get_last_error = streamLastError;
    stream->release = streamRelease;
    stream->private_data = own;
    PyObject *capsule = PyCapsule_New(stream, "arrow_array_stream", deleteStreamCapsule);
    if (!capsule) {
        delete own;
        delete stream;
        return nullptr;
    }
    own->reading = std::move(*self->reading);
    delete self->reading;
    self->reading = nullptr;
    self->exported = true;
    return capsule;
}

PyObject *streamExportSchema(PyObject *object, PyObject *) {
    auto *self = (StreamObject *)object;
    if (!self->reading) {
        PyErr_SetString(PyExc_ValueError, "the stream is closed or exported");
        return nullptr;
    }
    return schemaCapsule(self->reading->source->layout());
}

// pyarrow.<name>, imported when first needed: kestro imports without it.
PyObject *pyarrowAttribute(const char *name) {
    PyObject *pyarrow = PyImport_ImportModule("pyarrow");
    if (!pyarrow) {
        if (PyErr_ExceptionMatches(PyExc_ImportError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ImportError, "pyarrow is needed for pyarrow objects: pip install kestro[arrow] "
                                               "(the stream itself goes to any consumer of __arrow_c_stream__)");
        }
        return nullptr;
    }
    PyObject *attribute = PyObject_GetAttrString(pyarrow, name);
    Py_DECREF(pyarrow);
    return attribute;
}

// One batch as the Arrow PyCapsule protocol hands it over: an object whose
// __arrow_c_array__ gives its schema and array capsules (once), which
// pyarrow.record_batch() imports.
struct BatchCapsules {
    PyObject_HEAD
    PyObject *schema;
    PyObject *array;
};

PyObject *batchCapsulesExport(PyObject *object, PyObject *, PyObject *) {
    auto *self = (BatchCapsules *)object;
    if (!self->schema) {
        PyErr_SetString(PyExc_ValueError, "the batch has been exported");
        return nullptr;
    }
    PyObject *pair = PyTuple_Pack(2, self->schema, self->array);
    Py_CLEAR(self->schema);
    Py_CLEAR(self->array);
    return pair;
}

void batchCapsulesDealloc(PyObject *object) {
    auto *self = (BatchCapsules *)object;
    PyTypeObject *type = Py_TYPE(object);
    Py_XDECREF(self->schema);
    Py_XDECREF(self->array);
    type->tp_free(object);
    Py_DECREF(type);
}

PyMethodDef batchCapsulesMethods[] = {
    {"__arrow_c_array__", (PyCFunction)(void (*)(void))batchCapsulesExport, METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr},
};

PyType_Slot batchCapsulesSlots[] = {
    {Py_tp_dealloc, (void *)batchCapsulesDealloc},
    {Py_tp_methods, batchCapsulesMethods},
    {0, nullptr},
};

PyType_Spec batchCapsulesSpec = {"kestro._BatchCapsules", sizeof(BatchCapsules), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, batchCapsulesSlots};
PyTypeObject *batchCapsulesType;

// The next batch as a pyarrow.RecordBatch; null without an exception at the end.
PyObject *streamNext(PyObject *object) {
    auto *self = (StreamObject *)object;
    if (!checkIdle(self)) return nullptr;
    if (!self->reading) {
        if (self->exported) PyErr_SetString(PyExc_ValueError, "the stream has been exported");
        return nullptr;
    }
    PyObject *recordBatch = pyarrowAttribute("record_batch");
    if (!recordBatch) return nullptr;
    ArrowArray array;
    self->busy = true;
    bool got = self->reading->next(&array);
    self->busy = false;
    if (!got) {
        Py_DECREF(recordBatch);
        closeStream(self);  // the end, or a failure: either way the input is done with
        return nullptr;
    }
    PyObject *schema = schemaCapsule(self->reading->source->layout());
    PyObject *batch = schema ? arrayCapsule(&array) : nullptr;
    if (!schema) array.release(&array);
    auto *capsules = batch ? (BatchCapsules *)batchCapsulesType->tp_alloc(batchCapsulesType, 0) : nullptr;
    PyObject *result = nullptr;
    if (capsules) {
        capsules->schema = schema;
        capsules->array = batch;
        schema = batch = nullptr;
        result = PyObject_CallOneArg(recordBatch, (PyObject *)capsules);
        Py_DECREF(capsules);
    }
    Py_DECREF(recordBatch);
    Py_XDECREF(schema);
    Py_XDECREF(batch);
    return result;
}

PyObject *streamSchema(PyObject *object, void *) {
    PyObject *schema = pyarrowAttribute("schema");
    PyObject *result = schema ? PyObject_CallOneArg(schema, object) : nullptr;
    Py_XDECREF(schema);
    return result;
}

PyObject *streamToPyarrow(PyObject *object, PyObject *) {
    PyObject *schema = streamSchema(object, nullptr);
    if (!schema) return nullptr;
    PyObject *reader = pyarrowAttribute("RecordBatchReader");
    // Batches go through __next__, so kestro's exceptions reach the caller.
    PyObject *result = reader ? PyObject_CallMethod(reader, "from_batches", "OO", schema, object) : nullptr;
    Py_XDECREF(reader);
    Py_DECREF(schema);
    return result;
}

PyObject *streamReadAll(PyObject *object, PyObject *) {
    PyObject *reader = streamToPyarrow(object, nullptr);
    PyObject *table = reader ? PyObject_CallMethod(reader, "read_all", nullptr) : nullptr;
    Py_XDECREF(reader);
    return table;
}

PyObject *streamClose(PyObject *object, PyObject *) {
    auto *self = (StreamObject *)object;
    if (!checkIdle(self)) return nullptr;
    if (!closeStream(self)) return nullptr;
    Py_RETURN_NONE;
}

PyObject *streamEnter(PyObject *object, PyObject *) {
    Py_INCREF(object);
    return object;
}

PyObject *streamExit(PyObject *object, PyObject *) {
    PyObject *closed = streamClose(object, nullptr);
    if (!closed) return nullptr;
    Py_DECREF(closed);
    Py_RETURN_FALSE;
}

PyObject *streamFormat(PyObject *object, void *) {
    kestroFileType type = ((StreamObject *)object)->type;
    if (type == kestroTypeUnknown) Py_RETURN_NONE;
    return PyUnicode_FromString(type == kestroTypeFasta ? "fasta" : "fastq");
}

void streamDealloc(PyObject *object) {
    auto *self = (StreamObject *)object;
    PyTypeObject *type = Py_TYPE(object);
    PyObject *errorType, *errorValue, *traceback;
    PyErr_Fetch(&errorType, &errorValue, &traceback);
    if (!closeStream(self)) PyErr_WriteUnraisable(object);
    PyErr_Restore(errorType, errorValue, traceback);
    type->tp_free(object);
    Py_DECREF(type);
}

PyMethodDef streamMethods[] = {
    {"__arrow_c_stream__", (PyCFunction)(void (*)(void))streamExportStream, METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__(requested_schema=None)\n--\n\n"
     "The batches as an Arrow C stream in a PyCapsule (the Arrow PyCapsule interface): the stream moves "
     "into it, so it can be exported once. A requested schema is not applied."},
    {"__arrow_c_schema__", streamExportSchema, METH_NOARGS,
     "__arrow_c_schema__()\n--\n\nThe batches' schema as an Arrow C schema in a PyCapsule."},
    {"to_pyarrow", streamToPyarrow, METH_NOARGS,
     "to_pyarrow()\n--\n\nA pyarrow.RecordBatchReader over the batches (failures raise kestro's exceptions)."},
    {"read_all", streamReadAll, METH_NOARGS, "read_all()\n--\n\nEvery batch left, as one pyarrow.Table."},
    {"close", streamClose, METH_NOARGS,
     "close()\n--\n\nStops reading: frees what is left, and closes the input when the stream opened it."},
    {"__enter__", streamEnter, METH_NOARGS, nullptr},
    {"__exit__", streamExit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef streamGetSets[] = {
    {"schema", streamSchema, nullptr, "The batches' schema, as a pyarrow.Schema.", nullptr},
    {"fileformat", streamFormat, nullptr, "'fasta' or 'fastq', as the input's first record says; None without one.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot streamSlots[] = {
    {Py_tp_doc, (void *)"Record batches of FASTA or FASTQ records, read on demand: an Arrow stream.\n\n"
                        "Give it to pyarrow.table(), polars.DataFrame() or DuckDB (through __arrow_c_stream__, "
                        "once), or iterate it for pyarrow.RecordBatch objects. kestro.read_arrow() and the "
                        "read_arrow() method of readers make streams; see kestro.read_arrow."},
    {Py_tp_dealloc, (void *)streamDealloc},
    {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)streamNext},
    {Py_tp_methods, streamMethods},
    {Py_tp_getset, streamGetSets},
    {0, nullptr},
};

PyType_Spec streamSpec = {
    "kestro.RecordBatchStream", sizeof(StreamObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, streamSlots,
};

// A new stream over `reading` (taken over).
PyObject *newStream(StreamInput &&reading) {
    auto *taken = new (std::nothrow) StreamInput(std::move(reading));
    if (!taken) {
        reading.finish();  // frees the reader and its reference as a closed stream does
        return PyErr_NoMemory();
    }
    auto *self = (StreamObject *)types.recordBatchStream->tp_alloc(types.recordBatchStream, 0);
    if (!self) {
        taken->finish();
        delete taken;
        return nullptr;
    }
    self->type = taken->source->layout().type;
    self->reading = taken;
    return (PyObject *)self;
}

// ---------------------------------------------------------------------------
// Module functions

const char *batchKeywords[] = {"batch_records", "batch_bytes", "large", "phred"};

bool layoutArguments(Layout *layout, long long batchRecords, long long batchBytes, int large, int phred) {
    if (batchRecords <= 0 || batchBytes <= 0) {
        PyErr_SetString(PyExc_ValueError, "batch_records and batch_bytes must be positive");
        return false;
    }
    layout->batchRecords = (uint64_t)batchRecords;
    layout->batchBytes = (uint64_t)batchBytes;
    // Batches may reach 2 GiB only with 64-bit offsets.
    layout->large = large || batchBytes > 0x7fffffffll;
    layout->phred = phred;
    return true;
}

// A path argument as a string of bytes for the library.
bool pathArgument(PyObject *object, std::string *path) {
    PyObject *bytes = pathBytes(object);
    if (!bytes) return false;
    path->assign(PyBytes_AS_STRING(bytes), (size_t)PyBytes_GET_SIZE(bytes));
    Py_DECREF(bytes);
    return true;
}

kestroFileType typeArgument(const char *name) {
    if (name && strcmp(name, "fasta") == 0) return kestroTypeFasta;
    if (name && strcmp(name, "fastq") == 0) return kestroTypeFastq;
    return kestroTypeUnknown;
}

// Batches of what a Reader or PairedReader has left; closes it at the end
// when `closeInput`.
PyObject *readerStream(PyObject *object, bool closeInput, const Layout &layout) {
    Inputs inputs;
    if (PyObject_TypeCheck(object, types.reader)) {
        inputs.readers[0] = (Reader *)object;
    } else if (PyObject_TypeCheck(object, types.pairedReader)) {
        inputs.readers[0] = ((PairedReader *)object)->first;
        inputs.readers[1] = ((PairedReader *)object)->second;
    } else {
        PyErr_Format(PyExc_TypeError, "expected a kestro Reader or PairedReader, not %s", Py_TYPE(object)->tp_name);
        return nullptr;
    }
    for (Reader *reader : inputs.readers) {
        if (!reader) continue;
        if (!reader->file) {
            PyErr_SetString(PyExc_ValueError, "I/O operation on a closed reader");
            return nullptr;
        }
        if (reader->busy) {
            PyErr_Format(PyExc_RuntimeError, "the reader of %U is in use (by another thread, or by its own file "
                                             "object)", reader->name);
            return nullptr;
        }
        inputs.names.push_back(printable(reader->name));
    }
    StreamInput reading;
    try {
        reading.source = openReaderBatches(object, inputs.names, layout);
    } catch (...) {
        return raiseFailure(std::current_exception());
    }
    for (Reader *reader : inputs.readers)
        if (reader) reader->busy = true;  // the stream's until it ends
    Py_INCREF(object);
    reading.input = object;
    reading.inputs = inputs;
    reading.closeInput = closeInput;
    return newStream(std::move(reading));
}

bool parseBatchOptions(PyObject *args, PyObject *kwargs, const char *format, PyObject **first, int *closeInput,
                       Layout *layout) {
    static const char *keywords[] = {"reader", "close_input", batchKeywords[0], batchKeywords[1], batchKeywords[2],
                                     batchKeywords[3], nullptr};
    long long batchRecords = (long long)layout->batchRecords, batchBytes = (long long)layout->batchBytes;
    int large = 0, phred = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, (char **)keywords, first, closeInput, &batchRecords,
                                     &batchBytes, &large, &phred))
        return false;
    return layoutArguments(layout, batchRecords, batchBytes, large, phred);
}

PyObject *readReader(PyObject *, PyObject *args, PyObject *kwargs) {
    PyObject *reader;
    int closeInput = 0;
    Layout layout;
    if (!parseBatchOptions(args, kwargs, "O|$pLLpp:_arrow_read_reader", &reader, &closeInput, &layout))
        return nullptr;
    return readerStream(reader, closeInput, layout);
}

// A whole file in parts on worker threads; None when it cannot be split.
PyObject *readParallel(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"path", "fileformat", "strict", "threads", "part_bytes", batchKeywords[0],
                                     batchKeywords[1], batchKeywords[2], batchKeywords[3], nullptr};
    PyObject *pathObject;
    const char *formatName = nullptr;
    int strict = 1, threads = 2, large = 0, phred = 0;
    unsigned long long partBytes = 0;
    long long batchRecords = 65536, batchBytes = 64ll << 20;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$zpiKLLpp:_arrow_read_parallel", (char **)keywords,
                                     &pathObject, &formatName, &strict, &threads, &partBytes, &batchRecords,
                                     &batchBytes, &large, &phred))
        return nullptr;
    std::string path;
    Layout layout;
    if (!pathArgument(pathObject, &path) || !layoutArguments(&layout, batchRecords, batchBytes, large, phred))
        return nullptr;
    StreamInput reading;
    std::exception_ptr error =
        run(true, [&] { reading.source = openParallelBatches(path, layout, strict, threads, partBytes); });
    if (error) return raiseFailure(error);
    if (!reading.source) Py_RETURN_NONE;
    kestroFileType expected = typeArgument(formatName);
    kestroFileType found = reading.source->layout().type;
    if (expected != kestroTypeUnknown && found != expected) {
        reading.finish();
        return setWrongFormat(expected, found, printable(path));
    }
    return newStream(std::move(reading));
}

// A split's range as planSplits gives it: (source_offset, source_text,
// start, end, first).
bool rangeArgument(PyObject *object, kestroSplit *split) {
    unsigned long long sourceOffset, sourceText, start, end;
    int first;
    if (!PyArg_ParseTuple(object, "KKKKp:range", &sourceOffset, &sourceText, &start, &end, &first)) return false;
    split->sourceOffset = sourceOffset;
    split->sourceText = sourceText;
    split->start = start;
    split->end = end;
    split->first = first != 0;
    return true;
}

// (kind, format, [(source_offset, source_text, start, end, first), ...]).
PyObject *planned(const std::vector<kestroSplit> &plan);

PyObject *planSplits(PyObject *, PyObject *args) {
    PyObject *pathObject;
    unsigned long long target;
    if (!PyArg_ParseTuple(args, "OK:_arrow_plan", &pathObject, &target)) return nullptr;
    std::string path;
    if (!pathArgument(pathObject, &path)) return nullptr;
    std::vector<kestroSplit> plan;
    std::exception_ptr error = run(true, [&] { plan = kestro_arrow::planSplits(path, target); });
    if (error) return raiseFailure(error);
    return planned(plan);
}

// The same for an object read by ranges (size and read_at), named `name`.
PyObject *planObjectSplits(PyObject *, PyObject *args) {
    PyObject *object;
    const char *name;
    unsigned long long target;
    if (!PyArg_ParseTuple(args, "OsK:_arrow_plan_object", &object, &name, &target)) return nullptr;
    std::shared_ptr<kestro_arrow::PythonObjectRange> range = kestro_arrow::PythonObjectRange::make(object);
    if (!range) return nullptr;
    std::vector<kestroSplit> plan;
    std::string label = name;
    std::exception_ptr error = run(true, [&] { plan = kestro_arrow::planObjectSplits(range, label, target); });
    if (error) return raiseFailure(error);
    return planned(plan);
}

PyObject *planned(const std::vector<kestroSplit> &plan) {
    PyObject *ranges = PyList_New((Py_ssize_t)plan.size());
    if (!ranges) return nullptr;
    for (size_t i = 0; i < plan.size(); i++) {
        const kestroSplit &r = plan[i];
        PyObject *item = Py_BuildValue("(KKKKO)", (unsigned long long)r.sourceOffset,
                                       (unsigned long long)r.sourceText, (unsigned long long)r.start,
                                       (unsigned long long)r.end, r.first ? Py_True : Py_False);
        if (!item) {
            Py_DECREF(ranges);
            return nullptr;
        }
        PyList_SET_ITEM(ranges, (Py_ssize_t)i, item);
    }
    const char *kinds[] = {"plain", "bgzf", "gzip", "zstd", "whole"};
    kestroFileType type = plan[0].type;
    const char *format = type == kestroTypeFasta ? "fasta" : type == kestroTypeFastq ? "fastq" : nullptr;
    return Py_BuildValue("(szN)", kinds[(int)plan[0].kind], format, ranges);
}

PyObject *readSplit(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"path",           "kind",           "fileformat",     "range",
                                     "strict",         batchKeywords[0], batchKeywords[1], batchKeywords[2],
                                     batchKeywords[3], "source",         nullptr};
    PyObject *pathObject, *rangeObject, *sourceObject = Py_None;
    const char *kindName, *formatName;
    int strict = 1, large = 0, phred = 0;
    long long batchRecords = 65536, batchBytes = 64ll << 20;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OszO|$pLLppO:_arrow_read_split", (char **)keywords,
                                     &pathObject, &kindName, &formatName, &rangeObject, &strict, &batchRecords,
                                     &batchBytes, &large, &phred, &sourceObject))
        return nullptr;
    std::shared_ptr<kestro_arrow::PythonObjectRange> object;
    if (sourceObject != Py_None && !(object = kestro_arrow::PythonObjectRange::make(sourceObject))) return nullptr;
    kestroSplit split = {};
    if (!rangeArgument(rangeObject, &split)) return nullptr;
    std::string path;
    Layout layout;
    if (!pathArgument(pathObject, &path) || !layoutArguments(&layout, batchRecords, batchBytes, large, phred))
        return nullptr;
    if (strcmp(kindName, "plain") == 0) {
        split.kind = kestroSplitPlain;
    } else if (strcmp(kindName, "bgzf") == 0) {
        split.kind = kestroSplitBgzf;
    } else if (strcmp(kindName, "gzip") == 0) {
        split.kind = kestroSplitGzip;
    } else if (strcmp(kindName, "zstd") == 0) {
        split.kind = kestroSplitZstd;
    } else if (strcmp(kindName, "whole") == 0) {
        split.kind = kestroSplitWhole;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown kind of split %s", kindName);
        return nullptr;
    }
    StreamInput reading;
    std::exception_ptr error = run(true, [&] {
        split.type = typeArgument(formatName);
        reading.source = object ? openObjectSplitBatches(object, path, split, layout, strict)
                                : openSplitBatches(path, split, layout, strict);
    });
    if (error) return raiseFailure(error);
    return newStream(std::move(reading));
}

// The stream inside an Arrow C stream capsule, taken over.
// The stream in an Arrow stream capsule that has not been consumed; null
// with an exception set otherwise.
ArrowArrayStream *capsuleStream(PyObject *capsule) {
    auto *given = (ArrowArrayStream *)PyCapsule_GetPointer(capsule, "arrow_array_stream");
    if (given && !given->release) {
        PyErr_SetString(PyExc_ValueError, "the Arrow stream has already been consumed");
        return nullptr;
    }
    return given;
}

bool takeStream(PyObject *capsule, ArrowArrayStream *stream) {
    ArrowArrayStream *given = capsuleStream(capsule);
    if (!given) return false;
    *stream = *given;
    given->release = nullptr;  // the capsule no longer releases it
    return true;
}

PyObject *streamColumnNames(PyObject *, PyObject *capsule) {
    ArrowArrayStream *stream = capsuleStream(capsule);
    if (!stream) return nullptr;
    std::vector<std::string> names;
    std::exception_ptr error = run(false, [&] { names = streamColumns(stream); });
    if (error) return raiseFailure(error);
    PyObject *list = PyList_New(0);
    for (const std::string &name : names) {
        PyObject *text = list ? PyUnicode_DecodeUTF8(name.data(), (Py_ssize_t)name.size(), "replace") : nullptr;
        if (!text || PyList_Append(list, text) != 0) {
            Py_XDECREF(text);
            Py_XDECREF(list);
            return nullptr;
        }
        Py_DECREF(text);
    }
    return list;
}

// Checks that an Arrow stream can be written in a format, as single records
// or pairs, before its outputs are opened.
PyObject *checkArrow(PyObject *, PyObject *args) {
    PyObject *capsule;
    const char *formatName;
    int pairs;
    if (!PyArg_ParseTuple(args, "Osp:_arrow_check", &capsule, &formatName, &pairs)) return nullptr;
    ArrowArrayStream *stream = capsuleStream(capsule);
    if (!stream) return nullptr;
    std::exception_ptr error = run(false, [&] { checkArrowStream(stream, typeArgument(formatName), pairs); });
    if (error) return raiseFailure(error);
    Py_RETURN_NONE;
}

// Writes an Arrow stream through a Writer or PairedWriter.
PyObject *writeArrow(PyObject *, PyObject *args) {
    PyObject *capsule, *writer;
    if (!PyArg_ParseTuple(args, "OO:_arrow_write", &capsule, &writer)) return nullptr;
    std::vector<RowOutput> outputs;
    bool pairs = PyObject_TypeCheck(writer, types.pairedWriter);
    PyObject *writers[2] = {writer, nullptr};
    if (pairs && !pairedWriterParts(writer, &writers[0], &writers[1])) return nullptr;
    bool fileObject = false;
    for (PyObject *one : writers) {
        if (!one) continue;
        RowOutput out;
        if (!writerOutput(one, &out.output)) return nullptr;
        out.writer = one;
        fileObject = fileObject || out.output.fileObject;
        outputs.push_back(out);
    }
    if (outputs.size() == 2 && outputs[0].output.format != outputs[1].output.format) {
        PyErr_Format(PyExc_ValueError, "the writers of the pair write %s and %s: Arrow pairs need one format",
                     outputs[0].output.format == kestroTypeFastq ? "FASTQ" : "FASTA",
                     outputs[1].output.format == kestroTypeFastq ? "FASTQ" : "FASTA");
        return nullptr;
    }
    ArrowArrayStream stream;
    if (!takeStream(capsule, &stream)) return nullptr;
    // The writers are the stream's until it is written: the lock is released
    // meanwhile, and a file object's write may call back into Python.
    for (const RowOutput &out : outputs) writerSetBusy(out.writer, true);
    // A file object takes its text with the interpreter lock held.
    std::exception_ptr error =
        run(!fileObject, [&] { writeArrowStream(&stream, outputs, outputs[0].output.format, pairs); });
    for (const RowOutput &out : outputs) writerSetBusy(out.writer, false);
    if (error) {
        for (const RowOutput &out : outputs)
            if (writerRaiseFileObjectError(out.writer)) return nullptr;
        return raiseFailure(error);
    }
    Py_RETURN_NONE;
}

PyMethodDef arrowFunctions[] = {
    {"_arrow_read_reader", (PyCFunction)(void (*)(void))readReader, METH_VARARGS | METH_KEYWORDS,
     "_arrow_read_reader(reader, *, close_input=False, batch_records=65536, batch_bytes=64 MiB, large=False, "
     "phred=False) -> RecordBatchStream"},
    {"_arrow_read_parallel", (PyCFunction)(void (*)(void))readParallel, METH_VARARGS | METH_KEYWORDS,
     "_arrow_read_parallel(path, *, fileformat=None, strict=True, threads=2, part_bytes=0, ...) -> "
     "RecordBatchStream or None\n\nA plain or BGZF file read in parts of part_bytes (0: chosen from its size) "
     "by worker threads; None when it cannot be."},
    {"_arrow_plan", planSplits, METH_VARARGS,
     "_arrow_plan(path, target_bytes) -> (kind, fileformat, [(source_offset, source_text, start, end, first), "
     "...])"},
    {"_arrow_plan_object", planObjectSplits, METH_VARARGS,
     "_arrow_plan_object(object, name, target_bytes) -> as _arrow_plan, for an object with size and "
     "read_at(offset, n)"},
    {"_arrow_read_split", (PyCFunction)(void (*)(void))readSplit, METH_VARARGS | METH_KEYWORDS,
     "_arrow_read_split(path, kind, fileformat, range, target_bytes=0, *, strict=True, ...) -> "
     "RecordBatchStream\n\nThe records of the split `range` of a file planned with target_bytes (0: unknown), "
     "which confirms where the split starts when a strict check fails."},
    {"_arrow_columns", streamColumnNames, METH_O, "_arrow_columns(stream_capsule) -> the column names"},
    {"_arrow_check", checkArrow, METH_VARARGS,
     "_arrow_check(stream_capsule, fileformat, pairs): ValueError when the data cannot be written so"},
    {"_arrow_write", writeArrow, METH_VARARGS, "_arrow_write(stream_capsule, writer): every row, written"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject *readArrowMethod(PyObject *reader, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {batchKeywords[0], batchKeywords[1], batchKeywords[2], batchKeywords[3],
                                     nullptr};
    Layout layout;
    long long batchRecords = (long long)layout.batchRecords, batchBytes = (long long)layout.batchBytes;
    int large = 0, phred = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$LLpp:read_arrow", (char **)keywords, &batchRecords,
                                     &batchBytes, &large, &phred) ||
        !layoutArguments(&layout, batchRecords, batchBytes, large, phred))
        return nullptr;
    return readerStream(reader, false, layout);
}

bool addArrowTypes(PyObject *module) {
    types.splitError = PyErr_NewExceptionWithDoc(
        "kestro.SplitError",
        "A split's records do not end where the next split's first record is found: the file cannot be read "
        "in splits (multi-line FASTQ can fool the rule that finds records), so read it whole.",
        PyExc_ValueError, nullptr);
    batchCapsulesType = (PyTypeObject *)PyType_FromSpec(&batchCapsulesSpec);
    return batchCapsulesType && types.splitError &&
           PyModule_AddObjectRef(module, "SplitError", types.splitError) == 0 &&
           (types.recordBatchStream = addType(module, &streamSpec)) &&
           PyModule_AddFunctions(module, arrowFunctions) == 0;
}

}  // namespace kestro_python
