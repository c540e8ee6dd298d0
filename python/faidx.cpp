// _kestro.IndexedFile: random access to a FASTA or FASTQ file, plain or
// BGZF, through its .fai (and .gzi) index, on the library's kestroIndex.
// The package's kestro.Fasta and kestro.Fastq mappings (kestro/faidx.py)
// are built on it. Fetches are by sequence number (kestroIndexFind gives
// it); a fetch of many bases, or one that may inflate a BGZF block, runs
// without the interpreter lock, so threads fetch side by side. An object
// read by ranges (a URL's, through kestro._storage) is fetched through a
// Python range source, which takes the lock for each request.

#include "module.h"

#include "batch_sources.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>

namespace kestro_python {

namespace {

// Opens a sequence file or a ranged object with its index and serves names, lengths, regions, text
// and whole records from it to Python. Both ways of opening end in one library index held by the
// object; methods check that it is still open, then turn their arguments into a sequence number
// and bounds. Slow fetches drop the interpreter lock, so another thread may call close()
// meanwhile. A count of such fetches and a second index pointer, both changed only with the lock
// held, delay the freeing until the last one ends.
struct IndexedFile {
    PyObject_HEAD
    kestroIndex *index;
    PyObject *path;  // str or bytes as given to the library, for messages
    // Asked of the library once, at opening, so that each fetch can choose its locking by a plain
    // field.
    bool bgzf;
    // Fetches running without the interpreter lock, and an index closed
    // while they ran: freed by the last of them. Both change only under
    // the lock.
    int unlockedFetches;
    // Set at most once: close() moves the index here and no method opens another, so a waiting
    // index cannot be overwritten.
    kestroIndex *closing;
    // An object's range source: outlives both indexes above.
    std::shared_ptr<kestro_arrow::PythonObjectRange> *range;
};

// The index kept alive while a fetch runs without the interpreter lock.
class UnlockedFetch {
public:
    // Must be built while the interpreter lock is still held, since the count is a plain int that
    // only the lock protects.
    explicit UnlockedFetch(IndexedFile *self) : self_(self) { self_->unlockedFetches++; }
    ~UnlockedFetch() {
        // With two fetches running when close() is called, the first to end takes the count from 2
        // to 1 and frees nothing; the second takes it to 0 and closes the index. The exchange
        // clears the pointer, so the deallocator does not close it again.
        if (--self_->unlockedFetches == 0 && self_->closing) kestroIndexClose(std::exchange(self_->closing, nullptr));
    }
    // A copy would lower the count twice for one raise, and the index could be freed under a fetch
    // that still reads it.
    UnlockedFetch(const UnlockedFetch &) = delete;
    UnlockedFetch &operator=(const UnlockedFetch &) = delete;

private:
    // Borrowed: whoever called the method holds a reference to the object until the method
    // returns.
    IndexedFile *self_;
};

// Fetches larger than this release the interpreter lock.
const uint64_t unlockedFetch = 16384;

// Gives the open index, or null with ValueError set once close() has taken it. Callers return
// their own error value at once on null. The pointer is good only while the interpreter lock is
// held, unless an UnlockedFetch keeps it.
kestroIndex *openIndex(IndexedFile *self, PyObject *method = nullptr) {
    (void)method;
    if (!self->index) PyErr_SetString(PyExc_ValueError, "I/O operation on a closed IndexedFile");
    return self->index;
}

// The bytes of an index given as text (bytes or None): false with an
// exception set for anything else.
bool indexBytes(PyObject *given, const char *what, const char **data, size_t *length) {
    // The outputs are left untouched, so the caller's null pointer and zero length stand for an
    // index not given. An empty bytes object is different: it gives a non-null pointer with length
    // 0.
    if (given == Py_None) return true;
    if (!PyBytes_Check(given)) {
        PyErr_Format(PyExc_TypeError, "%s must be bytes, not %s", what, Py_TYPE(given)->tp_name);
        return false;
    }
    *data = PyBytes_AS_STRING(given);
    *length = (size_t)PyBytes_GET_SIZE(given);
    return true;
}

// IndexedFile(name, *, source=..., fai=bytes|None, gzi=bytes|None).
IndexedFile *openOfSource(PyTypeObject *type, PyObject *name, PyObject *source, PyObject *fai, PyObject *gzi) {
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "an object's name is a str");
        return nullptr;
    }
    const char *faiData = nullptr, *gziData = nullptr;
    size_t faiLength = 0, gziLength = 0;
    if (!indexBytes(fai, "fai", &faiData, &faiLength) || !indexBytes(gzi, "gzi", &gziData, &gziLength))
        return nullptr;
    // This text, like the index bytes above, is borrowed from the Python arguments. The call's
    // caller keeps those alive, so the pointers stay good while the lock is released below. A name
    // that has no UTF-8 form fails here with an exception.
    const char *shown = PyUnicode_AsUTF8(name);
    if (!shown) return nullptr;
    std::shared_ptr<kestro_arrow::PythonObjectRange> range = kestro_arrow::PythonObjectRange::make(source);
    if (!range) return nullptr;
    IndexedFile *self = (IndexedFile *)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // tp_alloc gives zeroed memory and runs no C++ constructor, so the object holds a plain
    // pointer to a shared_ptr made here and deleted in the deallocator. It is stored before the
    // index is opened because the index reads through the source inside it.
    self->range = new std::shared_ptr<kestro_arrow::PythonObjectRange>(std::move(range));
    try {
        // The lock is released because the source takes it for each read, on whichever thread
        // asks. Declared before the LibraryCall, it is undone last; both are undone before the
        // catch block runs, so the exception is set with the lock held.
        WithoutGil unlocked;
        LibraryCall call;
        self->index = kestroIndexOpenSource(&(*self->range)->source(), shown, faiData, faiLength, gziData, gziLength);
    } catch (...) {
        setErrorFromCurrentException();
    }
    if (self->index) {
        self->bgzf = kestroIndexIsBgzf(self->index) != 0;
        self->path = Py_NewRef(name);
    }
    // Dropping the only reference runs the deallocator, which also frees the range; the caller
    // then gets null with the exception set above.
    if (!self->index) Py_CLEAR(self);
    return self;
}

// Sorts the arguments into one of two forms: a path with optional index paths, or a name with
// source= and optional index bytes. Mixing the forms is a TypeError, raised before anything is
// opened. The last three arguments are keyword only.
PyObject *indexedFileNew(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"path", "fai_path", "gzi_path", "source", "fai", "gzi", nullptr};
    PyObject *path, *faiPath = Py_None, *gziPath = Py_None, *source = Py_None, *fai = Py_None, *gzi = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$OOO:IndexedFile", (char **)keywords, &path, &faiPath,
                                     &gziPath, &source, &fai, &gzi))
        return nullptr;
    if (source != Py_None) {
        if (faiPath != Py_None || gziPath != Py_None) {
            PyErr_SetString(PyExc_TypeError, "an object read by ranges takes its index as fai= and gzi= bytes");
            return nullptr;
        }
        return (PyObject *)openOfSource(type, path, source, fai, gzi);
    }
    if (fai != Py_None || gzi != Py_None) {
        PyErr_SetString(PyExc_TypeError, "fai= and gzi= go with source=");
        return nullptr;
    }
    // Slot 0 is the file, 1 the .fai and 2 the .gzi. Slots left null are index paths not given,
    // and all are released together at the end.
    PyObject *paths[3] = {pathBytes(path), nullptr, nullptr};
    if (!paths[0]) return nullptr;
    bool ok = true;
    if (faiPath != Py_None) ok = (paths[1] = pathBytes(faiPath)) != nullptr;
    if (ok && gziPath != Py_None) ok = (paths[2] = pathBytes(gziPath)) != nullptr;
    // When a path failed to convert, nothing is allocated; the null falls through to the cleanup
    // and is returned with the conversion's exception.
    IndexedFile *self = ok ? (IndexedFile *)type->tp_alloc(type, 0) : nullptr;
    if (self) {
        const char *fai = paths[1] ? PyBytes_AS_STRING(paths[1]) : nullptr;
        const char *gzi = paths[2] ? PyBytes_AS_STRING(paths[2]) : nullptr;
        // These three pointers lie inside the bytes objects in `paths`, which is why those are
        // released only after the index is open and the path decoded.
        const char *data = PyBytes_AS_STRING(paths[0]);
        try {
            WithoutGil unlocked;
            LibraryCall call;
            self->index = kestroIndexOpen(data, fai, gzi);
        } catch (...) {
            setErrorFromCurrentException();
        }
        if (self->index) {
            self->bgzf = kestroIndexIsBgzf(self->index) != 0;
            // Decoded by the file system encoding, so the path reads as a str even when it was
            // passed as bytes.
            self->path = PyUnicode_DecodeFSDefault(data);
        }
        // A path that fails to decode also ends here: the index already opened is then closed by
        // the deallocator.
        if (!self->index || !self->path) Py_CLEAR(self);
    }
    for (PyObject *p : paths) Py_XDECREF(p);
    return (PyObject *)self;
}

// No fetch can be running here, since a running method's caller holds a reference. The indexes are
// closed before the range is deleted because they read through it. An instance of a heap type owns
// a reference to its type, so that is dropped last, after the type's tp_free has been used.
void indexedFileDealloc(PyObject *object) {
    IndexedFile *self = (IndexedFile *)object;
    PyTypeObject *type = Py_TYPE(object);
    kestroIndexClose(self->index);
    kestroIndexClose(self->closing);
    delete self->range;
    Py_XDECREF(self->path);
    type->tp_free(object);
    Py_DECREF(type);
}

// Can be called again: the second call finds a null index. Taking the index out of the object
// first makes later methods fail with ValueError, while fetches already running go on with the
// pointer they copied.
PyObject *closeMethod(PyObject *object, PyObject *) {
    IndexedFile *self = (IndexedFile *)object;
    kestroIndex *index = std::exchange(self->index, nullptr);
    if (self->unlockedFetches > 0 && index) self->closing = index;  // freed when those fetches end
    else kestroIndexClose(index);
    Py_RETURN_NONE;
}

PyObject *closedGetter(PyObject *object, void *) { return PyBool_FromLong(((IndexedFile *)object)->index == nullptr); }

// Still answers after close(), since the path is kept until the object is freed.
PyObject *pathGetter(PyObject *object, void *) {
    PyObject *path = ((IndexedFile *)object)->path;
    return Py_NewRef(path ? path : Py_None);
}

PyObject *isFastqGetter(PyObject *object, void *) {
    kestroIndex *index = openIndex((IndexedFile *)object);
    return index ? PyBool_FromLong(kestroIndexType(index) == kestroTypeFastq) : nullptr;
}

// The answer is stored in the object, but the index is still asked for so that a closed file
// raises ValueError here too.
PyObject *isBgzfGetter(PyObject *object, void *) {
    kestroIndex *index = openIndex((IndexedFile *)object);
    return index ? PyBool_FromLong(((IndexedFile *)object)->bgzf) : nullptr;
}

Py_ssize_t indexedFileLength(PyObject *object) {
    kestroIndex *index = openIndex((IndexedFile *)object);
    // A length of -1 with an exception set is how this slot reports failure to Python.
    return index ? (Py_ssize_t)kestroIndexCount(index) : -1;
}

// A sequence number argument; false with IndexError when out of range.
bool numberArgument(kestroIndex *index, PyObject *argument, uint64_t *number) {
    Py_ssize_t n = PyLong_AsSsize_t(argument);
    // -1 is both the error mark and a number a caller can pass, so only a pending exception tells
    // them apart. A plain -1 goes on to the range check.
    if (n == -1 && PyErr_Occurred()) return false;
    // With 3 sequences, 0 to 2 pass while 3 and -1 raise IndexError; negative numbers do not count
    // from the end as in a Python list. The sign is tested first because the cast would turn -1
    // into a huge number.
    if (n < 0 || (uint64_t)n >= kestroIndexCount(index)) {
        PyErr_Format(PyExc_IndexError, "no sequence number %zd (there are %llu)", n,
                     (unsigned long long)kestroIndexCount(index));
        return false;
    }
    *number = (uint64_t)n;
    return true;
}

// names() -> list[str]: the sequences' names in file order.
PyObject *namesMethod(PyObject *object, PyObject *) {
    kestroIndex *index = openIndex((IndexedFile *)object);
    if (!index) return nullptr;
    uint64_t count = kestroIndexCount(index);
    PyObject *list = PyList_New((Py_ssize_t)count);
    for (uint64_t i = 0; list && i < count; i++) {
        const char *name = kestroIndexName(index, i);
        PyObject *text = newText(name, strlen(name));
        // Clearing the list frees the names already stored and ends the loop through its
        // condition, so null is returned with the exception set. PyList_SET_ITEM takes over the
        // reference to the text, so it is not released here.
        if (!text) Py_CLEAR(list);
        else PyList_SET_ITEM(list, (Py_ssize_t)i, text);
    }
    return list;
}

// lengths() -> list[int], in file order.
PyObject *lengthsMethod(PyObject *object, PyObject *) {
    kestroIndex *index = openIndex((IndexedFile *)object);
    if (!index) return nullptr;
    uint64_t count = kestroIndexCount(index);
    PyObject *list = PyList_New((Py_ssize_t)count);
    for (uint64_t i = 0; list && i < count; i++) {
        PyObject *length = PyLong_FromUnsignedLongLong(kestroIndexLength(index, i));
        if (!length) Py_CLEAR(list);
        else PyList_SET_ITEM(list, (Py_ssize_t)i, length);
    }
    return list;
}

// find(name) -> int: the number of the sequence named, or -1.
PyObject *findMethod(PyObject *object, PyObject *name) {
    kestroIndex *index = openIndex((IndexedFile *)object);
    if (!index) return nullptr;
    TextBytes bytes;
    if (!bytes.set(name)) return nullptr;
    // An unknown name is an ordinary result, -1, with no exception, unlike region(), which raises
    // KeyError.
    return PyLong_FromLongLong(kestroIndexFind(index, bytes.view().data(), bytes.view().size()));
}

// length(number) -> int.
PyObject *lengthMethod(PyObject *object, PyObject *argument) {
    kestroIndex *index = openIndex((IndexedFile *)object);
    uint64_t number;
    if (!index || !numberArgument(index, argument, &number)) return nullptr;
    return PyLong_FromUnsignedLongLong(kestroIndexLength(index, number));
}

// The text [start, end) of sequence `number`, cut at its end: its bases, or
// its qualities. One copy into the str when ASCII.
PyObject *fetchText(IndexedFile *self, uint64_t number, uint64_t start, uint64_t end, bool quality) {
    uint64_t length = kestroIndexLength(self->index, number);
    // For a sequence of 10, bounds 8 and 20 become 8 and 10, so n is 2. Bounds 12 and 20 become 12
    // and 10, and the test below makes n 0 instead of letting the unsigned subtraction wrap.
    if (end > length) end = length;
    uint64_t n = start < end ? end - start : 0;
    // Made as an ASCII str of n characters, one byte each, which the library fills in place.
    // Nothing else has a reference to it yet, so writing into it without the interpreter lock is
    // sound.
    PyObject *text = PyUnicode_New((Py_ssize_t)n, 127);
    if (!text) return nullptr;
    char *to = (char *)PyUnicode_1BYTE_DATA(text);
    try {
        LibraryCall call;
        // A plain file's fetch of 16383 characters keeps the lock and one of 16384 releases it. A
        // BGZF fetch releases it at any size, as even one base may need a block inflated.
        if (n >= unlockedFetch || self->bgzf) {
            UnlockedFetch keep(self);  // outlives the unlocked scope: ends with the lock held
            // Copied while the lock is still held: once it is released, close() may set
            // self->index to null.
            kestroIndex *index = self->index;
            WithoutGil unlocked;
            quality ? kestroIndexFetchQuality(index, number, start, end, to)
                    : kestroIndexFetch(index, number, start, end, to);
        } else {
            quality ? kestroIndexFetchQuality(self->index, number, start, end, to)
                    : kestroIndexFetch(self->index, number, start, end, to);
        }
    } catch (...) {
        Py_DECREF(text);
        return setErrorFromCurrentException();
    }
    // A str made for ASCII must not hold a higher byte, so the result is checked before anyone
    // sees it.
    for (uint64_t i = 0; i < n; i++) {
        if ((unsigned char)to[i] >= 0x80) {  // not ASCII: decoded as the readers decode
            PyObject *decoded = newText(to, n);
            // Released only after the decoding, because `to` points into it.
            Py_DECREF(text);
            return decoded;
        }
    }
    return text;
}

// One body serves fetch and fetch_quality, as two instantiations in the method table.
template <bool quality>
PyObject *fetchMethod(PyObject *object, PyObject *const *args, Py_ssize_t nargs) {
    IndexedFile *self = (IndexedFile *)object;
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "fetch(number, start, end) takes three arguments");
        return nullptr;
    }
    kestroIndex *index = openIndex(self);
    uint64_t number;
    if (!index || !numberArgument(index, args[0], &number)) return nullptr;
    unsigned long long bounds[2];
    for (int i = 0; i < 2; i++) {
        bounds[i] = PyLong_AsUnsignedLongLong(args[1 + i]);
        // The largest 64-bit value is also the error mark, so a pending exception is what decides.
        // Passed as a real end, that value is cut to the sequence's length later; a negative bound
        // raises here.
        if (bounds[i] == (unsigned long long)-1 && PyErr_Occurred()) return nullptr;
    }
    if (quality && kestroIndexType(index) != kestroTypeFastq) {
        PyErr_SetString(PyExc_ValueError, "fetch_quality() needs a FASTQ file");
        return nullptr;
    }
    return fetchText(self, number, bounds[0], bounds[1], quality);
}

// region(text) -> (number, start, end): samtools' NAME:BEG-END, 1-based and
// END included, as 0-based and END excluded (END not cut). KeyError for an
// unknown name, ValueError for anything else that is not a region.
PyObject *regionMethod(PyObject *object, PyObject *region) {
    kestroIndex *index = openIndex((IndexedFile *)object);
    if (!index) return nullptr;
    TextBytes bytes;
    if (!bytes.set(region)) return nullptr;
    int64_t number;
    uint64_t start, end;
    if (kestroIndexParseRegion(index, bytes.view().data(), bytes.view().size(), &number, &start, &end) != 0) {
        // The library's errno tells an unknown name from malformed text, so it is read before any
        // other call could change it.
        if (errno == ENOENT) {
            PyErr_SetObject(PyExc_KeyError, region);
            return nullptr;
        }
        return PyErr_Format(PyExc_ValueError, "not a region: %R (NAME, NAME:BEG-END or NAME:BEG-, 1-based)",
                            region);
    }
    // For example, chr1:11-20 gives start 10 and end 20, which are 10 bases. The end may lie past
    // the sequence; fetch() cuts it.
    return Py_BuildValue("(LKK)", (long long)number, (unsigned long long)start, (unsigned long long)end);
}

// record(number) -> SequenceRecord: the whole record, header comment included.
PyObject *recordMethod(PyObject *object, PyObject *argument) {
    IndexedFile *self = (IndexedFile *)object;
    kestroIndex *index = openIndex(self);
    uint64_t number;
    if (!index || !numberArgument(index, argument, &number)) return nullptr;
    kestroRecord *record = nullptr;
    try {
        LibraryCall call;
        // Needed for each record, since the lock is released here whatever the size. It is
        // declared before the unlocked scope so that it ends after the lock is taken back.
        UnlockedFetch keep(self);
        WithoutGil unlocked;
        record = kestroIndexFetchRecord(index, number, nullptr);
    } catch (...) {
        return setErrorFromCurrentException();
    }
    PyObject *result = newSequenceRecord(record);
    // Freed whether or not the Python object could be made; a null result carries its exception to
    // the caller.
    kestroFreeRecord(record);
    return result;
}

// set_cache_size(bytes): the bound of inflated BGZF blocks kept.
PyObject *setCacheSizeMethod(PyObject *object, PyObject *argument) {
    kestroIndex *index = openIndex((IndexedFile *)object);
    if (!index) return nullptr;
    unsigned long long bytes = PyLong_AsUnsignedLongLong(argument);
    if (bytes == (unsigned long long)-1 && PyErr_Occurred()) return nullptr;
    kestroIndexSetCacheSize(index, bytes);
    Py_RETURN_NONE;
}

// The fetch entries are cast through a plain function pointer because METH_FASTCALL functions take
// an argument array and a count, not the two arguments of PyCFunction.
PyMethodDef indexedFileMethods[] = {
    {"names", namesMethod, METH_NOARGS, "names() -> list[str]: the sequences' names, in file order."},
    {"lengths", lengthsMethod, METH_NOARGS, "lengths() -> list[int]: the sequences' lengths, in file order."},
    {"find", findMethod, METH_O, "find(name) -> int: the number of the sequence named, or -1."},
    {"length", lengthMethod, METH_O, "length(number) -> int: the length of a sequence."},
    {"fetch", (PyCFunction)(void (*)(void))fetchMethod<false>, METH_FASTCALL,
     "fetch(number, start, end) -> str: bases [start, end) (0-based), cut at the sequence's end."},
    {"fetch_quality", (PyCFunction)(void (*)(void))fetchMethod<true>, METH_FASTCALL,
     "fetch_quality(number, start, end) -> str: the qualities of bases [start, end) of a FASTQ record."},
    {"region", regionMethod, METH_O,
     "region(text) -> (number, start, end): a samtools region (NAME:BEG-END, 1-based, END included) as a "
     "sequence number and 0-based, end-excluded bounds."},
    {"record", recordMethod, METH_O, "record(number) -> SequenceRecord: a whole record."},
    {"set_cache_size", setCacheSizeMethod, METH_O,
     "set_cache_size(bytes): bound the inflated BGZF blocks kept for fetches (64 MiB by default)."},
    {"close", closeMethod, METH_NOARGS, "close(): free the index and close the file."},
    {nullptr},
};

// closed and path work on a closed file, while the other two raise ValueError there.
PyGetSetDef indexedFileGetSet[] = {
    {"closed", closedGetter, nullptr, "Whether close() was called.", nullptr},
    {"path", pathGetter, nullptr, "The indexed file's path.", nullptr},
    {"is_fastq", isFastqGetter, nullptr, "Whether the file is FASTQ.", nullptr},
    {"is_bgzf", isBgzfGetter, nullptr, "Whether the file is BGZF.", nullptr},
    {nullptr},
};

PyType_Slot indexedFileSlots[] = {
    {Py_tp_doc, (void *)"IndexedFile(path, fai_path=None, gzi_path=None)\n"
                        "IndexedFile(name, *, source, fai=None, gzi=None)\n\n"
                        "A FASTA or FASTQ file, plain or BGZF, opened with its .fai (and .gzi) index, built\n"
                        "and written when missing; or an object read by ranges through `source` (its `size`\n"
                        "and `read_at(offset, n)`), with the index's bytes (fai None: built in memory from one\n"
                        "read of the object). kestro.Fasta and kestro.Fastq are the mappings on it."},
    {Py_tp_new, (void *)indexedFileNew},
    {Py_tp_dealloc, (void *)indexedFileDealloc},
    {Py_tp_methods, indexedFileMethods},
    {Py_tp_getset, indexedFileGetSet},
    {Py_mp_length, (void *)indexedFileLength},
    {0, nullptr},
};

// Without the base type flag Python code cannot subclass it, and the immutable flag keeps its
// attributes from being replaced.
PyType_Spec indexedFileSpec = {"_kestro.IndexedFile", sizeof(IndexedFile), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, indexedFileSlots};

// reverse_complement(text) -> str (module function).
PyObject *reverseComplement(PyObject *, PyObject *text) {
    TextBytes bytes;
    if (!bytes.set(text)) return nullptr;
    // The library reverses in place and a Python str must not change, so the work is done on a
    // copy. For example, AACg becomes cGTT.
    std::string copy(bytes.view());
    kestroReverseComplement(&copy[0], copy.size());
    return newText(copy.data(), copy.size());
}

PyMethodDef moduleFunctions[] = {
    {"reverse_complement", reverseComplement, METH_O,
     "reverse_complement(text) -> str: reversed, with IUPAC nucleotide codes complemented (case kept)."},
    {nullptr},
};

}  // namespace

// A false return leaves the Python exception set for the module's initialization to report.
bool addIndexTypes(PyObject *module) {
    if (!addType(module, &indexedFileSpec)) return false;
    return PyModule_AddFunctions(module, moduleFunctions) == 0;
}

}  // namespace kestro_python
