// _kestro: the Python face of kestro.
//
// Two wrapper classes over the library. kestroFileImpl owns one open handle
// and turns the library's single reused record into independent
// kestroRecordImpl objects, each an owned copy of one record's four fields.
// pybind11 registers them as kestroFile and kestroRecord, held by shared
// pointers. Their members are then rebound as plain CPython descriptors on
// the same classes, for the speed of reading loops; see "Per-record fast
// paths".
//
// The library is compiled into this module, so the module is also the
// native library: its KESTRO_API entry points stay exported.

#include <pybind11/pybind11.h>

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KESTRO_HAVE_AVX2 1
#else
#define KESTRO_HAVE_AVX2 0
#endif

#include "kestro.h"

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Wrapper classes

// One record's name, comment, sequence and quality, copied out of the
// library's record and never changed afterwards. Fields the record does not
// have (a FASTA record's quality, a header's missing comment) are empty.
//
// Nearly every field is ASCII, and an ASCII field's bytes are also its text:
// such a field is copied straight into a Python str (one byte per
// character), which is both the stored copy and what the property returns,
// so a read costs no further copy. A field with a byte above 127 (and the
// comment, which few loops read) is kept as bytes and decoded as UTF-8 each
// time it is read, so that bytes which are not UTF-8 raise
// UnicodeDecodeError for that field only. Making and destroying a record
// needs the interpreter lock.
class kestroRecordImpl {
public:
    enum Field { Name = 0, Comment = 1, Sequence = 2, Quality = 3 };

    // A null string is taken as empty. Throws std::bad_alloc when Python
    // has no memory for a str.
    kestroRecordImpl(const kestroString *name, const kestroString *comment,
                     const kestroString *sequence, const kestroString *quality) {
        // Few loops read the comment: its str is made only when it is read.
        if (comment) keepComment(comment->data, comment->length);
        copyText(Name, name);
        copyText(Sequence, sequence);
        copyText(Quality, quality);
    }
    ~kestroRecordImpl() {
        for (PyObject *text : text_) Py_XDECREF(text);
    }
    kestroRecordImpl(const kestroRecordImpl &) = delete;
    kestroRecordImpl &operator=(const kestroRecordImpl &) = delete;

    std::string get_name() const { return std::string(field(Name)); }
    std::string get_comment() const { return std::string(field(Comment)); }
    std::string get_sequence() const { return std::string(field(Sequence)); }
    std::string get_quality() const { return std::string(field(Quality)); }

    // The sequence passed byte by byte through toupper / tolower of the
    // current locale; the stored sequence stays as it is.
    std::string upper() const { return mapSequence(toupper); }
    std::string lower() const { return mapSequence(tolower); }

    uint64_t length() const { return field(Sequence).size(); }

    // The stored bytes of one field, without a copy.
    std::string_view field(Field f) const {
        if (!text_[f]) return bytes(f);
        return std::string_view((const char *)PyUnicode_1BYTE_DATA(text_[f]), PyUnicode_GET_LENGTH(text_[f]));
    }

    // The field as a new reference to a str, or null with UnicodeDecodeError
    // set for bytes that are not UTF-8.
    PyObject *text(Field f) const {
        if (text_[f]) {
            Py_INCREF(text_[f]);
            return text_[f];
        }
        std::string_view kept = bytes(f);
        return PyUnicode_DecodeUTF8(kept.data(), (Py_ssize_t)kept.size(), nullptr);
    }

private:
    // The bytes of a field kept as bytes.
    std::string_view bytes(Field f) const {
        if (f == Comment && commentLength_ <= sizeof commentInline_) return {commentInline_, commentLength_};
        return bytes_[f];
    }

    void keepComment(const char *data, size_t length) {
        commentLength_ = length;
        if (length <= sizeof commentInline_)
            memcpy(commentInline_, data, length);
        else
            bytes_[Comment].assign(data, length);
    }
    void copyText(Field f, const kestroString *s) {
        const char *data = s ? s->data : "";
        size_t length = s ? s->length : 0;
        PyObject *text = PyUnicode_New((Py_ssize_t)length, 127);
        if (!text) {
            PyErr_Clear();
            throw std::bad_alloc();
        }
        if (copyAscii((char *)PyUnicode_1BYTE_DATA(text), data, length)) {
            text_[f] = text;
        } else {  // not ASCII: the str half made is dropped, the bytes kept
            Py_DECREF(text);
            bytes_[f].assign(data, length);
        }
    }

    // Copies count bytes and tells whether none has its top bit set (ASCII,
    // so valid UTF-8 as it stands), OR-ing the bytes together on the way:
    // 16 at a time with SSE2 (every x86-64), else 8 at a time. A last partial
    // block is done as the final full block, overlapping bytes already done.
    static bool copyAscii(char *to, const char *from, size_t count) {
        size_t i = 0;
#if KESTRO_HAVE_AVX2
        if (count >= 32 && haveAvx2) return copyAscii32(to, from, count);
#endif
#if defined(__SSE2__)
        if (count >= 16) {
            __m128i seen = _mm_setzero_si128(), block;
            for (; i + 16 <= count; i += 16) {
                block = _mm_loadu_si128((const __m128i *)(from + i));
                _mm_storeu_si128((__m128i *)(to + i), block);
                seen = _mm_or_si128(seen, block);
            }
            if (i < count) {
                block = _mm_loadu_si128((const __m128i *)(from + count - 16));
                _mm_storeu_si128((__m128i *)(to + count - 16), block);
                seen = _mm_or_si128(seen, block);
            }
            return _mm_movemask_epi8(seen) == 0;
        }
#endif
        uint64_t seen = 0, word;
        if (count >= 8) {
            for (; i + 8 <= count; i += 8) {
                memcpy(&word, from + i, 8);
                memcpy(to + i, &word, 8);
                seen |= word;
            }
            if (i < count) {
                memcpy(&word, from + count - 8, 8);
                memcpy(to + count - 8, &word, 8);
                seen |= word;
            }
        } else {
            for (; i < count; i++) {
                to[i] = from[i];
                seen |= (unsigned char)from[i];
            }
        }
        return (seen & 0x8080808080808080ull) == 0;
    }

#if KESTRO_HAVE_AVX2
    // As copyAscii, 32 bytes at a time, for count >= 32 on processors with
    // AVX2.
    __attribute__((target("avx2"))) static bool copyAscii32(char *to, const char *from, size_t count) {
        __m256i seen = _mm256_setzero_si256(), block;
        size_t i = 0;
        for (; i + 32 <= count; i += 32) {
            block = _mm256_loadu_si256((const __m256i *)(from + i));
            _mm256_storeu_si256((__m256i *)(to + i), block);
            seen = _mm256_or_si256(seen, block);
        }
        if (i < count) {
            block = _mm256_loadu_si256((const __m256i *)(from + count - 32));
            _mm256_storeu_si256((__m256i *)(to + count - 32), block);
            seen = _mm256_or_si256(seen, block);
        }
        return _mm256_movemask_epi8(seen) == 0;
    }
    static bool detectAvx2() {
        __builtin_cpu_init();  // this may run before the constructor that fills the CPU model
        return __builtin_cpu_supports("avx2");
    }
    static inline const bool haveAvx2 = detectAvx2();
#endif

    std::string mapSequence(int (*map)(int)) const {
        std::string_view sequence = field(Sequence);
        std::string mapped(sequence.size(), '\0');
        for (size_t i = 0; i < sequence.size(); i++) mapped[i] = (char)map((unsigned char)sequence[i]);
        return mapped;
    }

    PyObject *text_[4] = {};  // ASCII fields as str; null for the others
    std::string bytes_[4];    // the fields that are not ASCII, and a long comment
    // The comment, when it fits here (nearly always): no heap block for it.
    size_t commentLength_ = 0;
    char commentInline_[64];
};

// The memory of records, reused. A reading loop makes one record per turn
// and drops the one before, so the block (the shared pointer's count and
// the record together) that one record frees is the block the next one
// needs; keeping the last few freed blocks spares a malloc and a free per
// record. Records are
// made and destroyed only with the interpreter lock held, which orders all
// use of the list. Blocks still kept at exit are left to the process.
template <typename T>
struct RecordAllocator {
    using value_type = T;
    RecordAllocator() = default;
    template <typename U>
    RecordAllocator(const RecordAllocator<U> &) {}

    T *allocate(size_t n) {
        if (n == 1 && keptCount > 0) return static_cast<T *>(kept[--keptCount]);
        return static_cast<T *>(::operator new(n * sizeof(T)));
    }
    void deallocate(T *block, size_t n) {
        if (n == 1 && keptCount < keptMax) {
            kept[keptCount++] = block;
            return;
        }
        ::operator delete(block);
    }
    template <typename U>
    bool operator==(const RecordAllocator<U> &) const { return true; }
    template <typename U>
    bool operator!=(const RecordAllocator<U> &) const { return false; }

private:
    static constexpr size_t keptMax = 64;
    static inline void *kept[keptMax];
    static inline size_t keptCount = 0;
};

// kestroOpen gave no handle: the stream could not be opened or memory ran
// out. errnum is errno as kestroOpen left it (0 when it set none).
struct kestroOpenError : std::runtime_error {
    kestroOpenError(const std::string &filename, int errnum)
        : std::runtime_error("Cannot open " + filename), filename(filename), errnum(errnum) {}
    std::string filename;
    int errnum;
};

// One open handle. The handle keeps a pointer to options_, whose filename
// points into filename_, so the object is never copied or moved.
class kestroFileImpl {
public:
    kestroFileImpl(std::string filename, seqOpenMode mode, bool isGzipped)
        : filename_(std::move(filename)), mode_(mode), isGzipped_(isGzipped) {
        // The library takes a C string: "a\0b" would open "a" instead.
        if (filename_.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
        options_.filename = filename_.c_str();
        options_.isGzipped = isGzipped_;
        options_.mode = mode_;
        errno = 0;
        file_ = kestroOpen(&options_);  // a missing input file ends the process here
        if (!file_) throw kestroOpenError(filename_, errno);
    }
    ~kestroFileImpl() { kestroClose(file_); }  // also frees the record the handle holds
    kestroFileImpl(const kestroFileImpl &) = delete;
    kestroFileImpl &operator=(const kestroFileImpl &) = delete;

    // The next record, or null at the end of the input (and on every call
    // after it). A write handle's type stays unknown: readOne gives null.
    std::shared_ptr<kestroRecordImpl> readOne() { return next(kestroRead); }

    // As readOne, for a FASTA (FASTQ) file only. On a handle of another type
    // they print a message and return null without reading anything, where
    // the library's reader would end the process.
    std::shared_ptr<kestroRecordImpl> readFasta() {
        if (file_->type != kestroTypeFasta) {
            fputs("Error: file is not fasta file\n", stderr);
            return nullptr;
        }
        return next(kestroReadFasta);
    }
    std::shared_ptr<kestroRecordImpl> readFastq() {
        if (file_->type != kestroTypeFastq) {
            fputs("Error: file is not fastq file\n", stderr);
            return nullptr;
        }
        return next(kestroReadFastq);
    }

private:
    using Reader = kestroRecord *(*)(kestroFile *, kestroRecord *);

    // The library reuses record_ (and frees it at the end of the input), so
    // each record leaves as a copy.
    std::shared_ptr<kestroRecordImpl> next(Reader reader) {
        record_ = reader(file_, record_);
        if (!record_) return nullptr;
        return std::allocate_shared<kestroRecordImpl>(RecordAllocator<kestroRecordImpl>(), record_->name,
                                                      record_->comment, record_->sequence, record_->quality);
    }

    std::string filename_;
    seqOpenMode mode_;
    bool isGzipped_;  // as the caller gave it; options_.isGzipped holds what was found
    kestroFile *file_ = nullptr;
    kestroOpenOptions options_;
    kestroRecord *record_ = nullptr;  // owned by the handle: file_->record
};

// ---------------------------------------------------------------------------
// Per-record fast paths
//
// A loop such as `while (r := f.readOne()) is not None: r.name; r.sequence`
// makes one method call and a few property reads per record. Through
// pybind11's generic dispatcher (argument casting, overload search, return
// casting with its registry of live instances) each costs several times the
// work behind it. So, after pybind11 has registered them, these members are
// replaced on the same classes by plain CPython descriptors, under the same
// names and docstrings and with the same results:
// - readOne/readFasta/readFastq: METH_NOARGS methods that wrap the new record
//   in a kestroRecord instance holding its shared pointer directly;
// - name/comment/sequence/quality: getset properties that return the stored
//   str of an ASCII field, or decode the bytes of any other field, so a field
//   that is not valid UTF-8 raises UnicodeDecodeError when it is read, and
//   only then;
// - upper/lower/length go the same way, so that every member checks that its
//   instance holds a C++ object (an instance made by __new__ alone has none).

namespace {

using RecordHolder = std::shared_ptr<kestroRecordImpl>;
using FileHolder = std::shared_ptr<kestroFileImpl>;

const py::detail::type_info *recordType = nullptr;
const py::detail::type_info *fileType = nullptr;

// The C++ object inside a kestroRecord or kestroFile instance (of a
// subclass too), or null with TypeError set when it has none: made by
// __new__ without __init__. The descriptors calling this have already checked
// that self is an instance of the class.
void *cppObjectOfAny(PyObject *self, const py::detail::type_info *type) {
    auto *instance = reinterpret_cast<py::detail::instance *>(self);
    py::detail::value_and_holder vh = instance->get_value_and_holder(type, false);
    if (vh && vh.holder_constructed()) return vh.value_ptr();
    PyErr_Format(PyExc_TypeError, "%s object is not initialised", Py_TYPE(self)->tp_name);
    return nullptr;
}

template <typename T>
inline T *cppObject(PyObject *self, const py::detail::type_info *type) {
    // An instance of the class itself has its pointer and flags inline.
    auto *instance = reinterpret_cast<py::detail::instance *>(self);
    if (Py_TYPE(self) == type->type && instance->simple_layout && instance->simple_holder_constructed)
        return static_cast<T *>(instance->simple_value_holder[0]);
    return static_cast<T *>(cppObjectOfAny(self, type));
}

// A new kestroRecord instance that owns `record` through its holder: the
// instance pybind11 makes for a returned holder, made directly. pybind11
// would look the class up in its registry to lay the instance out; a class
// with one C++ value and a holder of two pointers always gets the inline
// ("simple") layout, checked once at import. It would also enter the instance
// in its registry of live objects, which serves to return the existing Python
// object for a C++ pointer seen again; every record here is new and never
// handed back to C++ by pointer, so it is left out (and deallocation skips
// deregistering an instance never registered).
//
// The memory of the last few records deallocated is kept for the next ones
// (as CPython keeps its own small objects, tuples and floats): a reading loop
// drops one record per turn and makes the next. Only records laid out and
// released by recordDealloc below go there; the interpreter lock orders all
// use of the list.
constexpr size_t keptRecordsMax = 16;
PyObject *keptRecords[keptRecordsMax];
size_t keptRecordCount = 0;

PyObject *wrapRecord(RecordHolder &&record) {
    PyTypeObject *type = recordType->type;
    PyObject *self;
    if (keptRecordCount > 0) {
        // As tp_alloc leaves it: zero past the object header, then a new
        // reference to the type.
        self = keptRecords[--keptRecordCount];
        memset((char *)self + sizeof(PyObject), 0, type->tp_basicsize - sizeof(PyObject));
        PyObject_Init(self, type);
    } else {
        self = type->tp_alloc(type, 0);  // zero-filled: no value, no holder, no flags
        if (!self) return nullptr;
    }
    auto *instance = reinterpret_cast<py::detail::instance *>(self);
    instance->simple_layout = true;
    instance->owned = true;
    py::detail::value_and_holder vh(instance, recordType, 0, 0);
    vh.value_ptr() = record.get();
    new (std::addressof(vh.holder<RecordHolder>())) RecordHolder(std::move(record));
    vh.set_holder_constructed();
    return self;
}

// Deallocation of a kestroRecord. pybind11's deallocator serves every class
// and every instance layout: it looks the class up in its registry to walk
// the instance's values and holders, deregisters them, clears weak
// references, a __dict__ and keep-alive patients. A record made by
// wrapRecord has none of these: one value, one holder, nothing registered.
// Such a record only needs its holder released; anything else (a subclass
// instance, a weak reference) goes to pybind11's deallocator.
destructor pybind11RecordDealloc = nullptr;
bool recordsReusable = false;  // the class allocates as wrapRecord reuses: set at import

void recordDealloc(PyObject *self) {
    auto *instance = reinterpret_cast<py::detail::instance *>(self);
    PyTypeObject *type = Py_TYPE(self);
    if (type != recordType->type || !instance->simple_layout || instance->simple_instance_registered ||
        instance->has_patients || instance->weakrefs) {
        pybind11RecordDealloc(self);
        return;
    }
    if (instance->simple_holder_constructed)
        py::detail::value_and_holder(instance, recordType, 0, 0).holder<RecordHolder>().~RecordHolder();
    if (keptRecordCount < keptRecordsMax && recordsReusable)
        keptRecords[keptRecordCount++] = self;
    else
        type->tp_free(self);
    Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// A C++ exception must not unwind into the interpreter.
PyObject *setErrorFromException() {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return nullptr;
}

template <RecordHolder (kestroFileImpl::*read)()>
PyObject *readMethod(PyObject *self, PyObject *) {
    kestroFileImpl *file = cppObject<kestroFileImpl>(self, fileType);
    if (!file) return nullptr;
    try {
        RecordHolder record = (file->*read)();
        if (!record) Py_RETURN_NONE;
        return wrapRecord(std::move(record));
    } catch (...) {
        return setErrorFromException();
    }
}

template <std::string (kestroRecordImpl::*map)() const>
PyObject *caseMethod(PyObject *self, PyObject *) {
    kestroRecordImpl *record = cppObject<kestroRecordImpl>(self, recordType);
    if (!record) return nullptr;
    try {
        std::string mapped = (record->*map)();
        return PyUnicode_DecodeUTF8(mapped.data(), (Py_ssize_t)mapped.size(), nullptr);
    } catch (...) {
        return setErrorFromException();
    }
}

PyObject *lengthMethod(PyObject *self, PyObject *) {
    kestroRecordImpl *record = cppObject<kestroRecordImpl>(self, recordType);
    return record ? PyLong_FromUnsignedLongLong(record->length()) : nullptr;
}

// closure: the kestroRecordImpl::Field to read, as a pointer-sized integer.
PyObject *fieldGetter(PyObject *self, void *closure) {
    kestroRecordImpl *record = cppObject<kestroRecordImpl>(self, recordType);
    return record ? record->text((kestroRecordImpl::Field)(intptr_t)closure) : nullptr;
}

// The descriptor tables. Their docstrings are filled at import from the
// members pybind11 generated, so help() reads the same either way.
PyMethodDef fileMethods[] = {
    {"readOne", readMethod<&kestroFileImpl::readOne>, METH_NOARGS, nullptr},
    {"readFasta", readMethod<&kestroFileImpl::readFasta>, METH_NOARGS, nullptr},
    {"readFastq", readMethod<&kestroFileImpl::readFastq>, METH_NOARGS, nullptr},
};

PyMethodDef recordMethods[] = {
    {"upper", caseMethod<&kestroRecordImpl::upper>, METH_NOARGS, nullptr},
    {"lower", caseMethod<&kestroRecordImpl::lower>, METH_NOARGS, nullptr},
    {"length", lengthMethod, METH_NOARGS, nullptr},
};

PyGetSetDef recordFields[] = {
    {"name", fieldGetter, nullptr, nullptr, (void *)(intptr_t)kestroRecordImpl::Name},
    {"sequence", fieldGetter, nullptr, nullptr, (void *)(intptr_t)kestroRecordImpl::Sequence},
    {"quality", fieldGetter, nullptr, nullptr, (void *)(intptr_t)kestroRecordImpl::Quality},
    {"comment", fieldGetter, nullptr, nullptr, (void *)(intptr_t)kestroRecordImpl::Comment},
};

// The docstring of a member as pybind11 made it, kept for the module's life.
const char *keptDoc(const py::handle &cls, const char *name) {
    static std::deque<std::string> docs;
    py::object doc = cls.attr(name).attr("__doc__");
    if (doc.is_none()) return nullptr;
    docs.push_back(doc.cast<std::string>());
    return docs.back().c_str();
}

void setDescriptor(const py::handle &cls, const char *name, PyObject *descriptor) {
    if (!descriptor || PyObject_SetAttrString(cls.ptr(), name, descriptor) != 0) {
        Py_XDECREF(descriptor);
        throw py::error_already_set();
    }
    Py_DECREF(descriptor);
}

void installFastPaths(const py::handle &recordClass, const py::handle &fileClass) {
    recordType = py::detail::get_type_info(typeid(kestroRecordImpl));
    fileType = py::detail::get_type_info(typeid(kestroFileImpl));
    // wrapRecord lays records out inline, as pybind11 does for this class.
    PyObject *probe = py::detail::make_new_instance(recordType->type);
    if (!probe) throw py::error_already_set();
    bool simpleLayout = reinterpret_cast<py::detail::instance *>(probe)->simple_layout;
    Py_DECREF(probe);
    if (!simpleLayout) throw std::runtime_error("kestroRecord instances are not laid out inline");
    auto *fileTypeObject = (PyTypeObject *)fileClass.ptr();
    auto *recordTypeObject = (PyTypeObject *)recordClass.ptr();
    for (PyMethodDef &def : fileMethods) {
        def.ml_doc = keptDoc(fileClass, def.ml_name);
        setDescriptor(fileClass, def.ml_name, PyDescr_NewMethod(fileTypeObject, &def));
    }
    for (PyMethodDef &def : recordMethods) {
        def.ml_doc = keptDoc(recordClass, def.ml_name);
        setDescriptor(recordClass, def.ml_name, PyDescr_NewMethod(recordTypeObject, &def));
    }
    for (PyGetSetDef &def : recordFields) {
        def.doc = keptDoc(recordClass, def.name);
        setDescriptor(recordClass, def.name, PyDescr_NewGetSet(recordTypeObject, &def));
    }
    pybind11RecordDealloc = recordTypeObject->tp_dealloc;
    recordTypeObject->tp_dealloc = recordDealloc;
    // Kept records are reused by hand, which suits the plain allocator only:
    // fixed size, no garbage collector tracking.
    recordsReusable = recordTypeObject->tp_alloc == PyType_GenericAlloc &&
                      recordTypeObject->tp_free == PyObject_Free && recordTypeObject->tp_itemsize == 0 &&
                      !PyType_HasFeature(recordTypeObject, Py_TPFLAGS_HAVE_GC);
}

}  // namespace

// ---------------------------------------------------------------------------
// Module registration

PYBIND11_MODULE(_kestro, m) {
    py::enum_<seqOpenMode>(m, "seqOpenMode")
        .value("READ", seqOpenModeRead)
        .value("WRITE", seqOpenModeWrite)
        .export_values();

    // No constructor: records come from the kestroFile reading methods, and
    // kestroRecord(...) raises TypeError.
    py::class_<kestroRecordImpl, RecordHolder> record(m, "kestroRecord");
    record.def_property_readonly("name", &kestroRecordImpl::get_name)
        .def_property_readonly("sequence", &kestroRecordImpl::get_sequence)
        .def_property_readonly("quality", &kestroRecordImpl::get_quality)
        .def_property_readonly("comment", &kestroRecordImpl::get_comment)
        .def("upper", &kestroRecordImpl::upper)
        .def("lower", &kestroRecordImpl::lower)
        .def("length", &kestroRecordImpl::length);

    py::class_<kestroFileImpl, FileHolder> file(m, "kestroFile");
    file.def(py::init<std::string, seqOpenMode, bool>())
        .def("readOne", &kestroFileImpl::readOne)
        .def("readFasta", &kestroFileImpl::readFasta)
        .def("readFastq", &kestroFileImpl::readFastq);

    // The file could not be opened: OSError(errno, strerror, filename), which
    // Python turns into the matching subclass (FileNotFoundError, ...); without
    // an errno, OSError("Cannot open 'filename'").
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const kestroOpenError &e) {
            py::object filename = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeFSDefaultAndSize(e.filename.data(), (Py_ssize_t)e.filename.size()));
            if (!filename) return;  // MemoryError is set
            if (e.errnum != 0)
                PyErr_SetObject(PyExc_OSError,
                                py::make_tuple(e.errnum, strerror(e.errnum), filename).ptr());
            else
                PyErr_Format(PyExc_OSError, "Cannot open %R", filename.ptr());
        }
    });

    installFastPaths(record, file);
}
