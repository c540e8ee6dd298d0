// _kestro: the Python face of kestro.
//
// This file holds the low-level face, as the C API behaves: kestroFile owns
// one open handle and turns the library's single reused record into
// independent kestroRecord objects, read with readOne() until None. No error
// handler is installed for it: a missing input or damaged gzip data ends the
// process, as in C. It also makes the module: pybind11 creates it and the
// seqOpenMode enumeration, and the types of both faces are added to it (the
// package's in record.cpp, reader.cpp and writer.cpp).
//
// The library's objects are linked into this module, so the module is also the
// native library: its KESTRO_API entry points stay exported.

#include <pybind11/pybind11.h>

#include "module.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <structmember.h>

#include <string>
#include <string_view>

namespace py = pybind11;

namespace kestro_python {

namespace {

// ---------------------------------------------------------------------------
// kestroRecord
//
// One record's fields, copied out of the library's record. Name, sequence
// and quality (empty for FASTA) are str objects in member slots, read
// without a call; the comment's bytes are kept inside the object and decoded
// when read, since few loops read it. A field that is not UTF-8 is kept as
// bytes, in a record of a subclass whose fields decode when read, so that it
// raises UnicodeDecodeError for that field only.

struct KestroRecord {
    PyObject_VAR_HEAD  // ob_size: the comment's length
    PyObject *name;
    PyObject *sequence;
    PyObject *quality;
    char comment[1];  // ob_size bytes
};

constexpr Py_ssize_t recordFixedSize = offsetof(KestroRecord, comment);

// A field as a str (one copy when ASCII), or, when it is not UTF-8, as
// bytes with *undecodable set.
PyObject *newField(kestroBytes field, bool *undecodable) {
    const char *data = field.length ? field.data : "";
    Py_ssize_t length = (Py_ssize_t)field.length;
    PyObject *text = PyUnicode_New(length, 127);
    if (!text) return nullptr;
    if (copyAscii((char *)PyUnicode_1BYTE_DATA(text), data, (size_t)length)) return text;
    Py_DECREF(text);
    text = PyUnicode_DecodeUTF8(data, length, nullptr);
    if (text || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
    PyErr_Clear();
    *undecodable = true;
    return PyBytes_FromStringAndSize(data, length);
}

PyObject *newKestroRecord(const kestroRecordView &record) {
    bool undecodable = false;
    PyObject *fields[3] = {};
    const kestroBytes sources[3] = {record.name, record.sequence, record.quality};
    for (int i = 0; i < 3; i++) {
        if (!(fields[i] = newField(sources[i], &undecodable))) {
            for (PyObject *field : fields) Py_XDECREF(field);
            return nullptr;
        }
    }
    Py_ssize_t commentLength = (Py_ssize_t)record.comment.length;
    PyTypeObject *type = undecodable ? types.kestroRecordUndecodable : types.kestroRecord;
    KestroRecord *self = PyObject_NewVar(KestroRecord, type, commentLength);
    if (!self) {
        for (PyObject *field : fields) Py_DECREF(field);
        return nullptr;
    }
    self->name = fields[0];
    self->sequence = fields[1];
    self->quality = fields[2];
    if (commentLength) memcpy(self->comment, record.comment.data, (size_t)commentLength);
    return (PyObject *)self;
}

void kestroRecordDealloc(PyObject *object) {
    KestroRecord *self = (KestroRecord *)object;
    PyTypeObject *type = Py_TYPE(object);
    Py_DECREF(self->name);
    Py_DECREF(self->sequence);
    Py_DECREF(self->quality);
    PyObject_Free(object);
    Py_DECREF(type);
}

// The bytes of a field, a str of UTF-8 or bytes; null with an exception set.
bool fieldBytes(PyObject *field, std::string_view *bytes) {
    if (PyBytes_Check(field)) {
        *bytes = std::string_view(PyBytes_AS_STRING(field), (size_t)PyBytes_GET_SIZE(field));
        return true;
    }
    Py_ssize_t length;
    const char *data = PyUnicode_AsUTF8AndSize(field, &length);
    if (!data) return false;
    *bytes = std::string_view(data, (size_t)length);
    return true;
}

PyObject *decodedComment(PyObject *object, void *) {
    KestroRecord *self = (KestroRecord *)object;
    return PyUnicode_DecodeUTF8(self->comment, Py_SIZE(self), nullptr);
}

// The undecodable subclass's fields: a str as it is, bytes decoded, which
// raises UnicodeDecodeError.
PyObject *decodedField(PyObject *object, void *closure) {
    PyObject *field = *(PyObject **)((char *)object + (intptr_t)closure);
    if (PyBytes_Check(field)) return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(field), PyBytes_GET_SIZE(field), nullptr);
    Py_INCREF(field);
    return field;
}

// The sequence passed byte by byte through toupper / tolower of the current
// locale; the stored sequence stays as it is.
template <int (*map)(int)>
PyObject *mappedSequence(PyObject *object, PyObject *) {
    std::string_view sequence;
    if (!fieldBytes(((KestroRecord *)object)->sequence, &sequence)) return nullptr;
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)sequence.size());
    if (!bytes) return nullptr;
    char *out = PyBytes_AS_STRING(bytes);
    for (size_t i = 0; i < sequence.size(); i++) out[i] = (char)map((unsigned char)sequence[i]);
    PyObject *text = PyUnicode_DecodeUTF8(out, (Py_ssize_t)sequence.size(), nullptr);
    Py_DECREF(bytes);
    return text;
}

PyObject *sequenceLength(PyObject *object, PyObject *) {
    std::string_view sequence;
    if (!fieldBytes(((KestroRecord *)object)->sequence, &sequence)) return nullptr;
    return PyLong_FromSize_t(sequence.size());
}

PyMemberDef kestroRecordMembers[] = {
    {"name", T_OBJECT_EX, offsetof(KestroRecord, name), READONLY, "The name: the header up to its first space."},
    {"sequence", T_OBJECT_EX, offsetof(KestroRecord, sequence), READONLY, "The sequence."},
    {"quality", T_OBJECT_EX, offsetof(KestroRecord, quality), READONLY, "The quality; empty for FASTA."},
    {nullptr},
};

PyGetSetDef kestroRecordGetSet[] = {
    {"comment", decodedComment, nullptr, "The header after its first space.", nullptr},
    {nullptr},
};

PyGetSetDef undecodableGetSet[] = {
    {"name", decodedField, nullptr, "The name: the header up to its first space.",
     (void *)offsetof(KestroRecord, name)},
    {"sequence", decodedField, nullptr, "The sequence.", (void *)offsetof(KestroRecord, sequence)},
    {"quality", decodedField, nullptr, "The quality; empty for FASTA.", (void *)offsetof(KestroRecord, quality)},
    {nullptr},
};

PyMethodDef kestroRecordMethods[] = {
    {"upper", mappedSequence<toupper>, METH_NOARGS, "upper() -> str: the sequence in capitals."},
    {"lower", mappedSequence<tolower>, METH_NOARGS, "lower() -> str: the sequence in small letters."},
    {"length", sequenceLength, METH_NOARGS, "length() -> int: the sequence's length in bytes."},
    {nullptr},
};

PyType_Slot kestroRecordSlots[] = {
    {Py_tp_doc, (void *)"One record read by kestroFile (records are not made any other way)."},
    {Py_tp_dealloc, (void *)kestroRecordDealloc},
    {Py_tp_members, kestroRecordMembers},
    {Py_tp_getset, kestroRecordGetSet},
    {Py_tp_methods, kestroRecordMethods},
    {0, nullptr},
};

PyType_Spec kestroRecordSpec = {
    "_kestro.kestroRecord", recordFixedSize, 1,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    kestroRecordSlots};

PyType_Slot undecodableSlots[] = {
    {Py_tp_getset, undecodableGetSet},
    {0, nullptr},
};

PyType_Spec undecodableSpec = {"_kestro.kestroRecord", recordFixedSize, 1,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                               undecodableSlots};

// ---------------------------------------------------------------------------
// kestroFile

struct KestroFile {
    PyObject_HEAD
    kestroFile *file;
    kestroOpenOptions options;  // the handle keeps a pointer to them
    PyObject *path;             // bytes that options.filename points into
};

// isGzipped: True, False, None, or any object with a truth value of its own
// (an int); not every object.
bool flagOf(PyObject *object, bool *flag) {
    if (object == Py_None) {
        *flag = false;
        return true;
    }
    PyNumberMethods *number = Py_TYPE(object)->tp_as_number;
    if (PyBool_Check(object) || PyLong_Check(object) || (number && number->nb_bool)) {
        int truth = PyObject_IsTrue(object);
        *flag = truth == 1;
        return truth >= 0;
    }
    PyErr_Format(PyExc_TypeError, "kestroFile(): isGzipped must be a bool, not %s", Py_TYPE(object)->tp_name);
    return false;
}

// kestroFile(filename, mode, isGzipped): three arguments, by position.
PyObject *kestroFileNew(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if ((kwargs && PyDict_GET_SIZE(kwargs) > 0) || PyTuple_GET_SIZE(args) != 3) {
        PyErr_SetString(PyExc_TypeError, "kestroFile() takes three arguments by position: filename, "
                                         "mode (seqOpenMode) and isGzipped (bool)");
        return nullptr;
    }
    PyObject *filename = PyTuple_GET_ITEM(args, 0), *mode = PyTuple_GET_ITEM(args, 1);
    if (filename == Py_None) {
        PyErr_SetString(PyExc_TypeError, "kestroFile(): filename must be a path, not None");
        return nullptr;
    }
    if (!PyObject_TypeCheck(mode, types.seqOpenMode)) {
        PyErr_Format(PyExc_TypeError, "kestroFile(): mode must be a seqOpenMode, not %s", Py_TYPE(mode)->tp_name);
        return nullptr;
    }
    long modeValue = PyLong_AsLong(mode);
    if (modeValue == -1 && PyErr_Occurred()) return nullptr;
    bool gzip;
    if (!flagOf(PyTuple_GET_ITEM(args, 2), &gzip)) return nullptr;
    PyObject *path = pathBytes(filename);
    if (!path) return nullptr;
    // Only read and write exist; anything else must not touch the file.
    if (modeValue != seqOpenModeRead && modeValue != seqOpenModeWrite) {
        Py_DECREF(path);
        PyErr_Format(PyExc_ValueError, "kestroFile(): mode must be READ or WRITE, not %ld", modeValue);
        return nullptr;
    }
    KestroFile *self = (KestroFile *)type->tp_alloc(type, 0);
    if (!self) {
        Py_DECREF(path);
        return nullptr;
    }
    self->path = path;
    self->options = kestroOpenOptions{PyBytes_AS_STRING(path), gzip, (seqOpenMode)modeValue};
    errno = 0;
    self->file = kestroOpen(&self->options);  // a missing input ends the process here
    if (self->file) return (PyObject *)self;
    int errnum = errno;
    PyObject *named = PyByteArray_Check(filename) ? (Py_INCREF(path), path) : PyOS_FSPath(filename);
    if (named) {
        if (errnum != 0) {
            errno = errnum;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, named);
        } else {
            PyErr_Format(PyExc_OSError, "Cannot open %R", named);
        }
        Py_DECREF(named);
    }
    Py_DECREF(self);
    return nullptr;
}

void kestroFileDealloc(PyObject *object) {
    KestroFile *self = (KestroFile *)object;
    PyTypeObject *type = Py_TYPE(object);
    kestroClose(self->file);  // also frees the record the handle holds
    Py_XDECREF(self->path);
    type->tp_free(object);
    Py_DECREF(type);
}

// The next record, or None at the end of the input (and on every call after
// it). The record is read as views of what the handle holds (its buffer, or
// its reused record, freed at the end of the input), so each record leaves
// as a copy made from there.
PyObject *nextRecord(KestroFile *self) {
    kestroRecordView view;
    if (!kestroReadView(self->file, &view)) Py_RETURN_NONE;
    return newKestroRecord(view);
}

// readOne by the handle's type; a write handle gives None (the library's
// reader would end the process there). readFasta and readFastq, on a handle
// of another type, print a message and return None without reading
// anything, where the library's reader would end the process.
PyObject *readOne(PyObject *object, PyObject *) {
    KestroFile *self = (KestroFile *)object;
    if (self->file->options->mode == seqOpenModeWrite) Py_RETURN_NONE;
    return nextRecord(self);
}

template <kestroFileType type>
PyObject *readFormat(PyObject *object, PyObject *) {
    KestroFile *self = (KestroFile *)object;
    if (self->file->type != type) {
        fputs(type == kestroTypeFasta ? "Error: file is not fasta file\n" : "Error: file is not fastq file\n",
              stderr);
        Py_RETURN_NONE;
    }
    return nextRecord(self);  // the handle's type is the one asked for
}

PyMethodDef kestroFileMethods[] = {
    {"readOne", readOne, METH_NOARGS, "readOne() -> kestroRecord | None: the next record, None at the end."},
    {"readFasta", readFormat<kestroTypeFasta>, METH_NOARGS,
     "readFasta() -> kestroRecord | None: as readOne, for a FASTA file only."},
    {"readFastq", readFormat<kestroTypeFastq>, METH_NOARGS,
     "readFastq() -> kestroRecord | None: as readOne, for a FASTQ file only."},
    {nullptr},
};

PyType_Slot kestroFileSlots[] = {
    {Py_tp_doc, (void *)"kestroFile(filename, mode, isGzipped)\n\n"
                        "One file opened for reading (gzip or plain, by content) or for writing."},
    {Py_tp_new, (void *)kestroFileNew},
    {Py_tp_dealloc, (void *)kestroFileDealloc},
    {Py_tp_methods, kestroFileMethods},
    {0, nullptr},
};

PyType_Spec kestroFileSpec = {"_kestro.kestroFile", sizeof(KestroFile), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kestroFileSlots};

// The process's worker pool, shared by every handle of the library.
PyObject *workerThreads(PyObject *, PyObject *) { return PyLong_FromLong(kestroWorkerThreads()); }

PyObject *setWorkerThreads(PyObject *, PyObject *arg) {
    int overflow = 0;
    long threads = PyLong_AsLongAndOverflow(arg, &overflow);
    if (threads == -1 && PyErr_Occurred()) return nullptr;
    if (overflow || threads < -1 || threads > 256) {
        PyErr_Format(PyExc_ValueError, "worker threads are 0 to 256 (or -1 for the default), not %S", arg);
        return nullptr;
    }
    // Lowering the size waits for no thread; it cannot block.
    kestroSetWorkerThreads((int)threads);
    Py_RETURN_NONE;
}

PyMethodDef poolFunctions[] = {
    {"workerThreads", workerThreads, METH_NOARGS,
     "workerThreads() -> int: the size of the process's worker pool (threads compressing and inflating for "
     "every handle)."},
    {"setWorkerThreads", setWorkerThreads, METH_O,
     "setWorkerThreads(threads) -> None: sets the size of the process's worker pool, 0 to 256; -1 the default "
     "(the cores this process may use, or KESTRO_THREADS)."},
    {nullptr},
};

}  // namespace

bool addLowLevelTypes(PyObject *module) {
    if (PyModule_AddFunctions(module, poolFunctions) != 0) return false;
    types.kestroRecord = addType(module, &kestroRecordSpec);
    if (!types.kestroRecord) return false;
    // The subclass is reached through its records only: not a module attribute.
    types.kestroRecordUndecodable =
        (PyTypeObject *)PyType_FromModuleAndSpec(module, &undecodableSpec, (PyObject *)types.kestroRecord);
    if (!types.kestroRecordUndecodable) return false;
    types.kestroFile = addType(module, &kestroFileSpec);
    return types.kestroFile != nullptr;
}

}  // namespace kestro_python

namespace kestro_python {

// seqOpenMode as Python sees it. seqOpenMode(2) is a valid Python object
// (kestroFile refuses it), so the C++ type behind it has a fixed underlying
// type, for which every value is valid; the C enumeration has no fixed type,
// and holding 2 in it is undefined.
enum OpenModeValue : unsigned { OpenModeRead = seqOpenModeRead, OpenModeWrite = seqOpenModeWrite };

}  // namespace kestro_python

PYBIND11_MODULE(_kestro, m) {
    using namespace kestro_python;
    py::enum_<OpenModeValue> mode(m, "seqOpenMode");
    mode.value("READ", OpenModeRead).value("WRITE", OpenModeWrite).export_values();
    types.seqOpenMode = (PyTypeObject *)mode.inc_ref().ptr();

    PyObject *module = m.ptr();
    if (!addErrorTypes(module) || !addRecordType(module) || !addReaderTypes(module) || !addWriterTypes(module) ||
        !addLowLevelTypes(module) || !addArrowTypes(module) || !addIndexTypes(module) ||
        !addQcFunctions(module))
        throw py::error_already_set();
}
