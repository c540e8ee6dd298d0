// _kestro: the library's failures as Python exceptions, the package's
// exception classes, and the helpers every type of the module shares.

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <new>

#include "module.h"

namespace kestro_python {

ModuleTypes types;

namespace {

// Runs on the thread whose library call failed, possibly without the
// interpreter lock: it copies the failure and unwinds out of the library.
[[noreturn]] void throwFailure(const kestroError *error, void *) {
    throw LibraryFailure{error->kind, error->code, error->filename ? error->filename : "",
                         error->message ? error->message : ""};
}

// A file name given by the library as a str (by the file system encoding).
PyObject *decodedFilename(const std::string &filename) {
    return PyUnicode_DecodeFSDefaultAndSize(filename.data(), (Py_ssize_t)filename.size());
}

// OSError(code, strerror(code), filename): Python picks the subclass that
// matches the code (FileNotFoundError, PermissionError, ...).
PyObject *setOSError(int code, PyObject *filename) {
    PyObject *error = PyObject_CallFunction(PyExc_OSError, "isO", code, strerror(code), filename);
    if (error) {
        PyErr_SetObject((PyObject *)Py_TYPE(error), error);
        Py_DECREF(error);
    }
    return nullptr;
}

// GzipDataError(message) with its filename attribute set.
PyObject *setGzipDataError(const std::string &message, PyObject *filename) {
    PyObject *error = PyObject_CallFunction(types.gzipDataError, "s#", message.data(), (Py_ssize_t)message.size());
    if (error && PyObject_SetAttrString(error, "filename", filename) == 0)
        PyErr_SetObject(types.gzipDataError, error);
    Py_XDECREF(error);
    return nullptr;
}

PyObject *setFailure(const LibraryFailure &failure, PyObject *filename) {
    PyObject *ownName = nullptr;
    if (!filename && !failure.filename.empty()) {
        ownName = decodedFilename(failure.filename);
        if (!ownName) return nullptr;
    }
    PyObject *named = filename ? filename : ownName ? ownName : Py_None;
    // A read that Ctrl-C canceled (an object's ranged read): the interrupt
    // it left pending is the exception.
    if (failure.kind == kestroErrorRead && failure.code == ECANCELED && PyErr_CheckSignals() != 0) {
        Py_XDECREF(ownName);
        return nullptr;
    }
    switch (failure.kind) {
    case kestroErrorNotFound:
    case kestroErrorRead:
    case kestroErrorWrite:
    case kestroErrorInput:
        // Without an errno, OSError shows its message (the library's names
        // the file); given a filename it would show "[Errno None] None".
        if (failure.code != 0)
            setOSError(failure.code, named);
        else
            PyErr_SetString(PyExc_OSError, failure.message.c_str());
        break;
    case kestroErrorData:
        setGzipDataError(failure.message, named);
        break;
    case kestroErrorMemory:
        PyErr_SetString(PyExc_MemoryError, failure.message.c_str());
        break;
    case kestroErrorFormat:  // the code is the format broken
        setFormatError(failure.code == kestroTypeFasta   ? types.fastaFormatError
                       : failure.code == kestroTypeFastq ? types.fastqFormatError
                                                         : types.formatError,
                       failure.message);
        break;
    case kestroErrorPairing:
        setFormatError(types.formatError, failure.message);
        break;
    case kestroErrorSplit:
        PyErr_SetString(types.splitError, failure.message.c_str());
        break;
    case kestroErrorRecord:  // a record a strict writer refuses: the message names it and the byte
    case kestroErrorMisuse:
    default:
        PyErr_SetString(PyExc_ValueError, failure.message.c_str());
        break;
    }
    Py_XDECREF(ownName);
    return nullptr;
}

}  // namespace

namespace {

// Warnings arrive on whichever thread reads, perhaps without the interpreter
// lock: they wait here until a thread that holds it issues them.
std::mutex pendingWarningsLock;
std::vector<std::string> pendingWarnings;
// Whether pendingWarnings may hold any: read after every record, so that
// the common case (none) takes no lock.
std::atomic<bool> warningsPending{false};

void keepWarning(const kestroError *warning, void *) {
    try {
        std::lock_guard<std::mutex> hold(pendingWarningsLock);
        pendingWarnings.emplace_back(warning->message ? warning->message : "");
        warningsPending.store(true, std::memory_order_release);
    } catch (...) {  // no memory for a warning: it is dropped, the reading goes on
    }
}

}  // namespace

bool issueWarnings() {
    if (!warningsPending.load(std::memory_order_acquire)) return true;
    std::vector<std::string> waiting;
    {
        std::lock_guard<std::mutex> hold(pendingWarningsLock);
        waiting.swap(pendingWarnings);
        warningsPending.store(false, std::memory_order_relaxed);
    }
    for (const std::string &message : waiting)
        if (PyErr_WarnEx(types.warning, message.c_str(), 1) != 0) return false;
    return true;
}

LibraryCall::LibraryCall() {
    previous_ = kestroGetErrorHandler(&previousContext_);
    kestroSetErrorHandler(throwFailure, nullptr);
    previousWarning_ = kestroGetWarningHandler(&previousWarningContext_);
    kestroSetWarningHandler(keepWarning, nullptr);
}

LibraryCall::~LibraryCall() {
    kestroSetErrorHandler(previous_, previousContext_);
    kestroSetWarningHandler(previousWarning_, previousWarningContext_);
}

PyObject *setErrorFromCurrentException(PyObject *filename) {
    try {
        throw;
    } catch (const LibraryFailure &failure) {
        return setFailure(failure, filename);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

PyObject *setFormatError(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    return nullptr;
}

PyObject *setWrongFormat(kestroFileType expected, kestroFileType found, const std::string &input) {
    auto name = [](kestroFileType type) { return type == kestroTypeFasta ? "FASTA" : "FASTQ"; };
    return setFormatError(expected == kestroTypeFasta ? types.fastaFormatError : types.fastqFormatError,
                          input + " holds " + name(found) + " records, not " + name(expected));
}

std::string printable(std::string_view bytes) {
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        // Whole UTF-8 sequences pass; any other byte is escaped.
        unsigned char c = (unsigned char)bytes[i];
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool whole = length > 0 && i + length <= bytes.size();
        for (size_t k = 1; whole && k < length; k++) whole = ((unsigned char)bytes[i + k] >> 6) == 2;
        if (whole && c >= 0x20 && c != 0x7f) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
            i++;
        }
    }
    return out;
}

std::string printable(PyObject *text) {
    TextBytes bytes;
    if (!bytes.set(text)) {
        PyErr_Clear();
        return "?";
    }
    return printable(bytes.view());
}

PyObject *pathBytes(PyObject *path) {
    if (PyByteArray_Check(path)) path = PyBytes_FromObject(path);
    else Py_INCREF(path);
    if (!path) return nullptr;
    PyObject *converted = nullptr;
    // PyUnicode_FSConverter takes str, bytes and os.PathLike, encodes str
    // as os.fsencode does (surrogate escapes back to their bytes) and
    // refuses an embedded NUL byte with ValueError.
    int ok = PyUnicode_FSConverter(path, &converted);
    Py_DECREF(path);
    return ok ? converted : nullptr;
}

PyTypeObject *addType(PyObject *module, PyType_Spec *spec, PyObject *base) {
    PyObject *type = PyType_FromModuleAndSpec(module, spec, base);
    if (!type) return nullptr;
    if (PyModule_AddType(module, (PyTypeObject *)type) != 0) {
        Py_DECREF(type);
        return nullptr;
    }
    return (PyTypeObject *)type;  // the reference made above is the one kept
}

namespace {

// GzipDataError(message) with its filename set: shown as its message, where
// OSError would show "[Errno None] None: 'filename'".
PyObject *messageOnly(PyObject *, PyObject *error) {
    PyObject *args = PyObject_GetAttrString(error, "args");
    if (!args) return nullptr;
    PyObject *text = PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 1 ? PyObject_Str(PyTuple_GET_ITEM(args, 0))
                                                                        : PyObject_Str(args);
    Py_DECREF(args);
    return text;
}

PyMethodDef messageOnlyDef = {"__str__", messageOnly, METH_O, nullptr};

PyObject *newGzipDataError() {
    PyObject *function = PyCFunction_New(&messageOnlyDef, nullptr);
    PyObject *method = function ? PyInstanceMethod_New(function) : nullptr;  // binds the error as argument
    PyObject *members = method ? Py_BuildValue("{sOss}", "__str__", method, "__doc__",
                                               "gzip input that is damaged, cut short, or followed by other "
                                               "data: the message names the file and the reason, and filename "
                                               "holds the file.")
                               : nullptr;
    PyObject *type = members ? PyErr_NewException("kestro.GzipDataError", PyExc_OSError, members) : nullptr;
    Py_XDECREF(function);
    Py_XDECREF(method);
    Py_XDECREF(members);
    return type;
}

}  // namespace

bool addErrorTypes(PyObject *module) {
    struct Definition {
        PyObject **slot;
        const char *name;
        PyObject *base;
        const char *doc;
    };
    const Definition definitions[] = {
        {&types.formatError, "kestro.FormatError", PyExc_ValueError,
         "The input is not valid FASTA or FASTQ (strict reading), or paired records are not mates."},
        {&types.fastaFormatError, "kestro.FastaFormatError", nullptr, "A FASTA input breaks the format."},
        {&types.fastqFormatError, "kestro.FastqFormatError", nullptr, "A FASTQ input breaks the format."},
    };
    for (const Definition &d : definitions) {
        PyObject *base = d.base ? d.base : types.formatError;
        *d.slot = PyErr_NewExceptionWithDoc(d.name, d.doc, base, nullptr);
        if (!*d.slot) return false;
        const char *shortName = strrchr(d.name, '.') + 1;
        if (PyModule_AddObjectRef(module, shortName, *d.slot) != 0) return false;
    }
    types.warning = PyErr_NewExceptionWithDoc(
        "kestro.KestroWarning",
        "Something kestro reads past with strict=False (strict reading raises instead): a BGZF file without "
        "its end-of-file block, probably cut short.",
        PyExc_UserWarning, nullptr);
    if (!types.warning || PyModule_AddObjectRef(module, "KestroWarning", types.warning) != 0) return false;
    types.gzipDataError = newGzipDataError();
    return types.gzipDataError && PyModule_AddObjectRef(module, "GzipDataError", types.gzipDataError) == 0;
}

}  // namespace kestro_python
