// _kestro: text made from the library's bytes, and SequenceRecord, the
// record of the kestro package.
//
// A SequenceRecord holds three ready str objects (name, sequence, qualities)
// in member slots that CPython reads without a call (the interpreter
// specializes attribute reads of object slots); id and comment are worked
// out from the name when asked for. The record holds only str and None, so
// it can take part in no reference cycle and is not tracked by the garbage
// collector: 40 bytes beside its strings.

#include "kestro_private.h"
#include "module.h"

#include <string.h>
#include <structmember.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// The AVX2 copy is built for the one function that carries the target attribute, so the rest of
// the file still runs on any x86-64, and haveAvx2 picks it at run time.
#define KESTRO_HAVE_AVX2 1
#else
#define KESTRO_HAVE_AVX2 0
#endif

namespace kestro_python {

// ---------------------------------------------------------------------------
// Text

namespace {

#if KESTRO_HAVE_AVX2
// As copyAscii, 32 bytes at a time, for count >= 32 on processors with AVX2.
__attribute__((target("avx2"))) bool copyAscii32(char *to, const char *from, size_t count) {
    // seen gathers the OR of the blocks copied, so one test at the end covers them all and the
    // loop has no branch on the data.
    __m256i seen = _mm256_setzero_si256(), block;
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        block = _mm256_loadu_si256((const __m256i *)(from + i));
        _mm256_storeu_si256((__m256i *)(to + i), block);
        seen = _mm256_or_si256(seen, block);
    }
    // The tail is the 32 bytes that end at count. With count 40 the loop copies bytes 0 to 31 and
    // this block copies 8 to 39, doing 8 to 31 twice. Below 32 it would start before the buffers,
    // hence the caller's check.
    if (i < count) {
        block = _mm256_loadu_si256((const __m256i *)(from + count - 32));
        _mm256_storeu_si256((__m256i *)(to + count - 32), block);
        seen = _mm256_or_si256(seen, block);
    }
    // movemask collects the top bit of each byte, which is set only in bytes of 0x80 and up, so
    // zero means that all the text was ASCII.
    return _mm256_movemask_epi8(seen) == 0;
}

bool detectAvx2() {
    __builtin_cpu_init();  // this may run before the constructor that fills the CPU model
    return __builtin_cpu_supports("avx2");
}
// Filled in while the library's static objects are initialized. Until then it reads as false, and
// copyAscii just takes a narrower path.
const bool haveAvx2 = detectAvx2();
#endif

}  // namespace

// OR-ing the bytes together on the way: 16 at a time with SSE2 (every
// x86-64), else 8 at a time. A last partial block is done as the final full
// block, overlapping bytes already done.
bool copyAscii(char *to, const char *from, size_t count) {
    size_t i = 0;
#if KESTRO_HAVE_AVX2
    // Shorter texts go on to the smaller blocks below, as copyAscii32 can't take fewer than 32
    // bytes.
    if (count >= 32 && haveAvx2) return copyAscii32(to, from, count);
#endif
#if defined(__SSE2__)
    // For 16 bytes or more this branch does the whole copy and returns; with SSE2 built in, only
    // texts of up to 15 bytes reach the code after it.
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
    // memcpy moves the words because neither pointer need be aligned for a uint64_t.
    uint64_t seen = 0, word;
    if (count >= 8) {
        for (; i + 8 <= count; i += 8) {
            memcpy(&word, from + i, 8);
            memcpy(to + i, &word, 8);
            seen |= word;
        }
        // The last word ends at count: for 13 bytes the loop copies 0 to 7 and this one 5 to 12.
        if (i < count) {
            memcpy(&word, from + count - 8, 8);
            memcpy(to + count - 8, &word, 8);
            seen |= word;
        }
    } else {
        // Up to 7 bytes go singly, since there is no full block to overlap with. A count of 0
        // touches neither pointer and returns true.
        for (; i < count; i++) {
            to[i] = from[i];
            seen |= (unsigned char)from[i];
        }
    }
    // The mask has the top bit of each of the 8 bytes. Single bytes were OR-ed into the lowest
    // one, so the same test serves both branches.
    return (seen & 0x8080808080808080ull) == 0;
}

// Bets on ASCII: the str is allocated as ASCII (largest character 127) and filled directly. If
// copyAscii then finds a higher byte, that str breaks its own promise and must not get out, so it
// is dropped and the bytes are decoded as UTF-8. Bytes that aren't valid UTF-8 become lone
// surrogates, 0xFF for instance U+DCFF, and so don't fail. Returns a new reference, or null with
// an exception set.
PyObject *newText(const char *data, size_t length) {
    PyObject *text = PyUnicode_New((Py_ssize_t)length, 127);
    if (!text) return nullptr;
    if (copyAscii((char *)PyUnicode_1BYTE_DATA(text), data, length)) return text;
    Py_DECREF(text);
    return PyUnicode_DecodeUTF8(data, (Py_ssize_t)length, "surrogateescape");
}

// The same bet for two pieces with a separator between, written into one str without a temporary.
// With pieces of 2 and 3 bytes the length is 6: the first fills 0 and 1, the separator goes to 2
// and the second starts at 3.
PyObject *newText(const char *first, size_t firstLength, char separator, const char *second,
                  size_t secondLength) {
    size_t length = firstLength + 1 + secondLength;
    PyObject *text = PyUnicode_New((Py_ssize_t)length, 127);
    if (!text) return nullptr;
    char *out = (char *)PyUnicode_1BYTE_DATA(text);
    bool ascii = copyAscii(out, first, firstLength);
    ascii = copyAscii(out + firstLength + 1, second, secondLength) && ascii;
    out[firstLength] = separator;
    // copyAscii saw only the two pieces, so the separator needs its own test.
    if (ascii && (unsigned char)separator < 0x80) return text;
    Py_DECREF(text);
    // Decoding needs the bytes in one run, so the pieces are joined here, on the rare path only.
    std::string joined;
    try {
        joined.reserve(length);
        joined.append(first, firstLength).append(1, separator).append(second, secondLength);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    return PyUnicode_DecodeUTF8(joined.data(), (Py_ssize_t)length, "surrogateescape");
}

// Points the view at the UTF-8 bytes of text. For ASCII these are the str's own memory and no
// reference is taken, so text must outlive the use of the view; otherwise encoded_ owns the bytes.
// surrogateescape undoes what newText did, so U+DCFF becomes 0xFF again. Other lone surrogates
// can't be encoded: that gives false with the exception set, and the view must not be used then.
bool TextBytes::set(PyObject *text) {
    Py_CLEAR(encoded_);
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(text)->tp_name);
        return false;
    }
    if (PyUnicode_IS_ASCII(text)) {
        data_ = (const char *)PyUnicode_1BYTE_DATA(text);
        size_ = (size_t)PyUnicode_GET_LENGTH(text);
        return true;
    }
    encoded_ = PyUnicode_AsEncodedString(text, "utf-8", "surrogateescape");
    if (!encoded_) return false;
    data_ = PyBytes_AS_STRING(encoded_);
    size_ = (size_t)PyBytes_GET_SIZE(encoded_);
    return true;
}

// (A loop of our own: find_first_of looks each byte up in the set by a call.)
std::string_view headerId(std::string_view header) {
    // Stops at the first space or TAB: "r1/1 x" gives "r1/1". A header with neither is returned
    // whole, an empty one empty.
    size_t end = 0;
    while (end < header.size() && header[end] != ' ' && header[end] != '\t') end++;
    return header.substr(0, end);
}

// Adds to what out already holds and checks nothing: that the qualities match the sequence is up
// to the caller. The name "r1" with "AC" and "II" gives "@r1\nAC\n+\nII\n", or "+r1" on the third
// line with secondHeader. Growing out can throw std::bad_alloc, which callers have to catch before
// returning to Python.
void appendFastq(std::string &out, std::string_view name, std::string_view sequence,
                 std::string_view qualities, bool secondHeader) {
    out += '@';
    out += name;
    out += '\n';
    out += sequence;
    out += "\n+";
    if (secondHeader) out += name;
    out += '\n';
    out += qualities;
    out += '\n';
}

void appendFasta(std::string &out, std::string_view name, std::string_view sequence, uint64_t lineLength) {
    out += '>';
    out += name;
    out += '\n';
    // A lineLength of 0 makes the whole sequence one line. For an empty sequence that leaves a
    // width of 0, but the loop below then never runs, and the record is its header line alone.
    size_t width = lineLength == 0 ? sequence.size() : (size_t)lineLength;
    // substr cuts the last line short by itself: 10 bases at a width of 4 give lines of 4, 4 and
    // 2.
    for (size_t at = 0; at < sequence.size(); at += width) {
        out += sequence.substr(at, width);
        out += '\n';
    }
}

// ---------------------------------------------------------------------------
// SequenceRecord

// Records freed are kept for the next ones made (a loop over a file frees
// one record as it makes the next): their memory is taken back from here
// before the allocator is asked. Only with the interpreter lock held.
static SequenceRecord *spareRecords[64];
// Entries 0 to spareCount - 1 of spareRecords are dead objects, memory only: their fields hold
// stale pointers, and nothing may read them before allocateRecord hands them out again.
static int spareCount = 0;

// Returns a record whose three fields are not set: new memory is uninitialized, and a spare still
// has the pointers of its last life. The caller must fill or null all of them before anything can
// drop the record, because recordDealloc releases whatever it finds there. Null with an exception
// set when memory runs out.
static SequenceRecord *allocateRecord(PyTypeObject *type) {
    if (spareCount == 0 || type != types.sequenceRecord) return PyObject_New(SequenceRecord, type);
    SequenceRecord *self = spareRecords[--spareCount];
    PyObject_Init((PyObject *)self, type);  // a reference to the type, and the object's own
    return self;
}

namespace {

// Applies only when there are qualities; with None the sequence may hold any characters. The type
// is tested before the length, as the length macro is valid only on a str. The sequence must
// already be known to be a str.
bool checkQualities(PyObject *sequence, PyObject *qualities, PyObject *name) {
    if (qualities == Py_None) return true;
    if (!PyUnicode_Check(qualities)) {
        PyErr_Format(PyExc_TypeError, "qualities must be str or None, not %s", Py_TYPE(qualities)->tp_name);
        return false;
    }
    // Lengths are in characters. The ASCII test that follows makes them lengths in bytes as well.
    Py_ssize_t q = PyUnicode_GET_LENGTH(qualities), s = PyUnicode_GET_LENGTH(sequence);
    if (q != s) {
        PyErr_Format(PyExc_ValueError, "record %R: qualities are %zd long, the sequence %zd", name, q, s);
        return false;
    }
    // A FASTQ record is one ASCII byte a base in both, as strict reading
    // and the writers take them: its text is then its bytes, one for one.
    PyObject *fields[2] = {sequence, qualities};
    const char *names[2] = {"sequence", "qualities"};
    for (int i = 0; i < 2; i++) {
        if (PyUnicode_IS_ASCII(fields[i])) continue;
        // The search needs no bound: a str that isn't ASCII holds at least one character of 0x80
        // or more, so the loop stops inside it.
        Py_ssize_t at = 0;
        while (PyUnicode_READ_CHAR(fields[i], at) < 0x80) at++;
        // Taken as a str of its own so that %R can print it quoted and escaped.
        PyObject *character = PyUnicode_Substring(fields[i], at, at + 1);
        if (!character) return false;
        // Positions in the message count from 1, so "ACé" is reported at character 3.
        PyErr_Format(PyExc_ValueError, "record %R: character %zd of its %s is %R, not ASCII: FASTQ sequences "
                                       "and qualities are ASCII",
                     name, at + 1, names[i], character);
        Py_DECREF(character);
        return false;
    }
    return true;
}

PyObject *recordNew(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"name", "sequence", "qualities", nullptr};
    PyObject *name, *sequence, *qualities = Py_None;
    // "U" lets through only str, so name and sequence need no further type check; qualities comes
    // in as any object and is left to checkQualities. The three pointers are borrowed from the
    // arguments.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "UU|O:SequenceRecord", (char **)keywords, &name, &sequence,
                                     &qualities))
        return nullptr;
    // Checked before the allocation, so that nothing can fail once the record exists and it is
    // never dropped with its fields unset.
    if (!checkQualities(sequence, qualities, name)) return nullptr;
    SequenceRecord *self = allocateRecord(type);
    if (!self) return nullptr;
    Py_INCREF(name);
    Py_INCREF(sequence);
    Py_INCREF(qualities);
    self->name = name;
    self->sequence = sequence;
    self->qualities = qualities;
    return (PyObject *)self;
}

void recordDealloc(PyObject *object) {
    SequenceRecord *self = (SequenceRecord *)object;
    // Read first, because the object's memory may be gone by the time the type's reference is
    // released.
    PyTypeObject *type = Py_TYPE(object);
    // The X forms are needed: newSequenceRecord drops a half-made record whose later fields are
    // still null.
    Py_XDECREF(self->name);
    Py_XDECREF(self->sequence);
    Py_XDECREF(self->qualities);
    // Up to 64 dead records are parked; beyond that, memory goes back to the allocator. The
    // strings are released either way, so a spare keeps no text alive.
    if (type == types.sequenceRecord && spareCount < (int)(sizeof spareRecords / sizeof *spareRecords))
        spareRecords[spareCount++] = self;
    else
        PyObject_Free(object);
    Py_DECREF(type);  // an instance of a heap type holds a reference to it
}

// Attributes are read straight from the member slots; setting one goes
// through here, so that the fields keep their types.
int recordSetAttr(PyObject *object, PyObject *attribute, PyObject *value) {
    SequenceRecord *self = (SequenceRecord *)object;
    PyObject **slot = nullptr;
    bool noneAllowed = false;
    if (PyUnicode_Check(attribute)) {
        if (PyUnicode_CompareWithASCIIString(attribute, "name") == 0) {
            slot = &self->name;
        } else if (PyUnicode_CompareWithASCIIString(attribute, "sequence") == 0) {
            slot = &self->sequence;
        } else if (PyUnicode_CompareWithASCIIString(attribute, "qualities") == 0) {
            slot = &self->qualities;
            noneAllowed = true;
        }
    }
    // Any other name takes the usual way, which raises AttributeError for id and comment, as they
    // have no setter.
    if (!slot) return PyObject_GenericSetAttr(object, attribute, value);
    // A null value means del. The slots must stay filled, since the other methods read them
    // without testing for null.
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "cannot delete %U", attribute);
        return -1;
    }
    if (!PyUnicode_Check(value) && !(noneAllowed && value == Py_None)) {
        PyErr_Format(PyExc_TypeError, "%U must be str%s, not %s", attribute, noneAllowed ? " or None" : "",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    // The new reference is taken before the old one is dropped, which matters when value is the
    // very object already in the slot. Py_SETREF stores the new pointer before it releases the old
    // one, so the slot never points at a freed object.
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

// Works on the str's characters, with the same two separators as headerId. A name without either
// is its own id, and the same object is returned with a new reference, not a copy.
PyObject *recordId(PyObject *object, void *) {
    PyObject *name = ((SequenceRecord *)object)->name;
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        if (c == ' ' || c == '\t') return PyUnicode_Substring(name, 0, i);
    }
    Py_INCREF(name);
    return name;
}

// The text after the id's space or TAB; None when the name has none.
PyObject *recordComment(PyObject *object, void *) {
    PyObject *name = ((SequenceRecord *)object)->name;
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        // Only the first separator is skipped: "r1 a b" gives "a b", and "r1 " gives an empty str,
        // not None.
        if (c == ' ' || c == '\t') return PyUnicode_Substring(name, i + 1, length);
    }
    Py_RETURN_NONE;
}

Py_ssize_t recordLength(PyObject *object) { return PyUnicode_GET_LENGTH(((SequenceRecord *)object)->sequence); }

// record[start:stop:step] cuts the sequence and the qualities alike.
PyObject *recordSlice(PyObject *object, PyObject *key) {
    SequenceRecord *self = (SequenceRecord *)object;
    // An index such as record[0] is refused here, since a single position isn't a record.
    if (!PySlice_Check(key)) {
        PyErr_Format(PyExc_TypeError, "SequenceRecord indices must be slices, not %s", Py_TYPE(key)->tp_name);
        return nullptr;
    }
    // str does the slicing, so negative bounds, steps and stops past the end behave as they do for
    // text. With "ACGT" and "IIHH", record[1:3] holds "CG" and "IH".
    PyObject *sequence = PyObject_GetItem(self->sequence, key);
    if (!sequence) return nullptr;
    PyObject *qualities = self->qualities;
    if (qualities != Py_None) {
        // From here on qualities is a reference owned by this function, as it is after the INCREF
        // in the None branch, so the code below can hand it over or drop it without asking which
        // case it was.
        qualities = PyObject_GetItem(qualities, key);
        if (!qualities) {
            Py_DECREF(sequence);
            return nullptr;
        }
    } else {
        Py_INCREF(qualities);
    }
    SequenceRecord *cut = allocateRecord(Py_TYPE(object));
    if (!cut) {
        Py_DECREF(sequence);
        Py_DECREF(qualities);
        return nullptr;
    }
    Py_INCREF(self->name);
    // The name is shared with the original and not altered, so a cut carries no mark of where it
    // came from.
    cut->name = self->name;
    cut->sequence = sequence;
    cut->qualities = qualities;
    return (PyObject *)cut;
}

PyObject *recordRichCompare(PyObject *object, PyObject *other, int op) {
    // Ordering, and comparison with other types, is left to Python: == then falls back to identity
    // and < raises TypeError.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, types.sequenceRecord))
        Py_RETURN_NOTIMPLEMENTED;
    SequenceRecord *a = (SequenceRecord *)object, *b = (SequenceRecord *)other;
    // 1 for equal, 0 for different, -1 for an error with the exception set. The loop ends at the
    // first field that isn't equal, so the sequences are not compared when the names differ.
    int equal = 1;
    PyObject *pairs[3][2] = {{a->name, b->name}, {a->sequence, b->sequence}, {a->qualities, b->qualities}};
    for (auto &pair : pairs) {
        equal = PyObject_RichCompareBool(pair[0], pair[1], Py_EQ);
        if (equal != 1) break;
    }
    if (equal < 0) return nullptr;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject *recordRepr(PyObject *object) {
    SequenceRecord *self = (SequenceRecord *)object;
    if (self->qualities == Py_None)
        return PyUnicode_FromFormat("SequenceRecord(name=%R, sequence=%R)", self->name, self->sequence);
    return PyUnicode_FromFormat("SequenceRecord(name=%R, sequence=%R, qualities=%R)", self->name, self->sequence,
                                self->qualities);
}

// For pickle and copy: the type and the three arguments to call it with. Rebuilding therefore goes
// through recordNew and its checks.
PyObject *recordReduce(PyObject *object, PyObject *) {
    SequenceRecord *self = (SequenceRecord *)object;
    return Py_BuildValue("O(OOO)", (PyObject *)Py_TYPE(object), self->name, self->sequence, self->qualities);
}

PyObject *bytesOf(const std::string &text) { return PyBytes_FromStringAndSize(text.data(), (Py_ssize_t)text.size()); }

PyObject *recordFastqBytes(PyObject *object, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"two_headers", nullptr};
    // An int and not a bool, because the "p" format writes a whole int.
    int twoHeaders = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:fastq_bytes", (char **)keywords, &twoHeaders))
        return nullptr;
    SequenceRecord *self = (SequenceRecord *)object;
    if (self->qualities == Py_None) {
        PyErr_Format(PyExc_ValueError, "record %R has no qualities to write as FASTQ", self->name);
        return nullptr;
    }
    // The views may point into the record's own strings; the caller's reference to the record and
    // the interpreter lock, held throughout, keep them valid until the bytes are made.
    TextBytes name, sequence, qualities;
    if (!name.set(self->name) || !sequence.set(self->sequence) || !qualities.set(self->qualities)) return nullptr;
    // A C++ exception must not run into the interpreter's C frames, so running out of memory is
    // turned into MemoryError here.
    try {
        std::string out;
        appendFastq(out, name.view(), sequence.view(), qualities.view(), twoHeaders);
        return bytesOf(out);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

PyObject *recordFastaBytes(PyObject *object, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"line_length", nullptr};
    Py_ssize_t lineLength = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|n:fasta_bytes", (char **)keywords, &lineLength))
        return nullptr;
    // Refused before the cast to uint64_t below, which would turn -1 into an enormous width.
    if (lineLength < 0) {
        PyErr_SetString(PyExc_ValueError, "line_length must be 0 (one line) or more");
        return nullptr;
    }
    SequenceRecord *self = (SequenceRecord *)object;
    TextBytes name, sequence;
    if (!name.set(self->name) || !sequence.set(self->sequence)) return nullptr;
    try {
        std::string out;
        appendFasta(out, name.view(), sequence.view(), (uint64_t)lineLength);
        return bytesOf(out);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

PyObject *recordQualitiesAsBytes(PyObject *object, PyObject *) {
    SequenceRecord *self = (SequenceRecord *)object;
    if (self->qualities == Py_None) Py_RETURN_NONE;
    TextBytes qualities;
    if (!qualities.set(self->qualities)) return nullptr;
    return PyBytes_FromStringAndSize(qualities.view().data(), (Py_ssize_t)qualities.view().size());
}

// IUPAC complements, both cases; every other character stays as it is.
struct ComplementTable {
    // Indexed by character code, so it may be read only for codes below 128; complement makes that
    // test.
    Py_UCS1 of[128];
    ComplementTable() {
        // Every code first maps to itself, which is what leaves gaps, digits and other symbols
        // unchanged.
        for (int c = 0; c < 128; c++) of[c] = (Py_UCS1)c;
        // The two strings pair up by position and must stay equally long. A gives T and R gives Y,
        // while W, S and N give themselves. U gives A but A gives T, so complementing RNA twice
        // yields DNA letters.
        const char from[] = "ACGTUMRWSYKVHDBNacgtumrwsykvhdbn";
        const char to[] = "TGCAAKYWSRMBDHVNtgcaakywsrmbdhvn";
        for (size_t i = 0; from[i]; i++) of[(unsigned char)from[i]] = (Py_UCS1)to[i];
    }
};
const ComplementTable complements;

Py_UCS4 complement(Py_UCS4 c) { return c < 128 ? complements.of[c] : c; }

// Returns a new str, "AACG" giving "CGTT", or null with an exception set.
PyObject *reversedComplement(PyObject *sequence) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(sequence);
    if (PyUnicode_IS_ASCII(sequence)) {
        // The table maps ASCII only to ASCII, so the result can be allocated as ASCII at its final
        // length and filled directly.
        PyObject *result = PyUnicode_New(length, 127);
        if (!result) return nullptr;
        const Py_UCS1 *in = PyUnicode_1BYTE_DATA(sequence);
        Py_UCS1 *out = PyUnicode_1BYTE_DATA(result);
        for (Py_ssize_t i = 0; i < length; i++) out[i] = (Py_UCS1)complement(in[length - 1 - i]);
        return result;
    }
    // Other text is changed in a private copy with 4 bytes a character, whatever width the str
    // itself is stored in.
    Py_UCS4 *characters = PyUnicode_AsUCS4Copy(sequence);
    if (!characters) return nullptr;
    // Works inwards from both ends, swapping and complementing. i <= j, not i < j, so that the
    // middle character of an odd length is complemented too; there both writes store the same
    // value. "AéG" becomes "CéT".
    for (Py_ssize_t i = 0, j = length - 1; i <= j; i++, j--) {
        Py_UCS4 left = complement(characters[i]);
        characters[i] = complement(characters[j]);
        characters[j] = left;
    }
    // Picks the narrowest storage that fits the characters, as Python requires of a str. The copy
    // is freed whether or not this succeeds.
    PyObject *result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, characters, length);
    PyMem_Free(characters);
    return result;
}

PyObject *recordReverseComplement(PyObject *object, PyObject *) {
    SequenceRecord *self = (SequenceRecord *)object;
    PyObject *sequence = reversedComplement(self->sequence);
    if (!sequence) return nullptr;
    PyObject *qualities = self->qualities;
    if (qualities != Py_None) {
        // Builds the slice [::-1], where null bounds stand for None. Each step passes a null on to
        // the next, so the single test of qualities below catches a failure of any of them.
        PyObject *step = PyLong_FromLong(-1);
        PyObject *backwards = step ? PySlice_New(nullptr, nullptr, step) : nullptr;
        qualities = backwards ? PyObject_GetItem(qualities, backwards) : nullptr;
        Py_XDECREF(step);
        Py_XDECREF(backwards);
        if (!qualities) {
            Py_DECREF(sequence);
            return nullptr;
        }
    } else {
        Py_INCREF(qualities);
    }
    SequenceRecord *result = allocateRecord(Py_TYPE(object));
    if (!result) {
        Py_DECREF(sequence);
        Py_DECREF(qualities);
        return nullptr;
    }
    Py_INCREF(self->name);
    result->name = self->name;
    result->sequence = sequence;
    result->qualities = qualities;
    return (PyObject *)result;
}

PyObject *recordIsMate(PyObject *object, PyObject *other) {
    if (!PyObject_TypeCheck(other, types.sequenceRecord)) {
        PyErr_Format(PyExc_TypeError, "is_mate() needs a SequenceRecord, not %s", Py_TYPE(other)->tp_name);
        return nullptr;
    }
    // Declared outside the calls that fill them because the ids below are views into their bytes,
    // and have to last until kestroIsMate returns.
    TextBytes first, second;
    if (!first.set(((SequenceRecord *)object)->name) || !second.set(((SequenceRecord *)other)->name))
        return nullptr;
    // Only the ids are compared, so "r1/1 x" and "r1/2 y" are judged as "r1/1" and "r1/2", and the
    // comments don't matter.
    std::string_view id1 = headerId(first.view()), id2 = headerId(second.view());
    return PyBool_FromLong(kestroIsMate(id1.data(), id1.size(), id2.data(), id2.size()));
}

// READONLY covers only the generic way of setting; recordSetAttr catches these three names before
// that and writes the slots itself.
PyMemberDef recordMembers[] = {
    {"name", T_OBJECT_EX, offsetof(SequenceRecord, name), READONLY,
     "The whole header line after '>' or '@': the id, then the comment after a space or TAB."},
    {"sequence", T_OBJECT_EX, offsetof(SequenceRecord, sequence), READONLY, "The sequence."},
    {"qualities", T_OBJECT_EX, offsetof(SequenceRecord, qualities), READONLY,
     "The quality line (Phred+33 text) of a FASTQ record; None for FASTA."},
    {nullptr},
};

PyGetSetDef recordGetSet[] = {
    {"id", recordId, nullptr, "The name up to its first space or TAB.", nullptr},
    {"comment", recordComment, nullptr, "The name after its first space or TAB; None when it has none.",
     nullptr},
    {nullptr},
};

// The methods with keywords take three arguments, not the two of PyCFunction. The cast through
// void (*)(void) avoids a compiler warning, and METH_KEYWORDS makes the interpreter call them with
// all three, so flag and signature must change together.
PyMethodDef recordMethods[] = {
    {"fastq_bytes", (PyCFunction)(void (*)(void))recordFastqBytes, METH_VARARGS | METH_KEYWORDS,
     "fastq_bytes(two_headers=False) -> bytes: the record as FASTQ text (the name again after '+' "
     "with two_headers)."},
    {"fasta_bytes", (PyCFunction)(void (*)(void))recordFastaBytes, METH_VARARGS | METH_KEYWORDS,
     "fasta_bytes(line_length=0) -> bytes: the record as FASTA text, the sequence in lines of "
     "line_length (0: one line)."},
    {"qualities_as_bytes", recordQualitiesAsBytes, METH_NOARGS,
     "qualities_as_bytes() -> bytes | None: the qualities as bytes."},
    {"reverse_complement", recordReverseComplement, METH_NOARGS,
     "reverse_complement() -> SequenceRecord: the sequence reverse-complemented (IUPAC codes, both "
     "cases), the qualities reversed, the name kept."},
    {"is_mate", recordIsMate, METH_O,
     "is_mate(other) -> bool: whether the ids are equal, or equal without a trailing /1, /2 or /3."},
    {"__reduce__", recordReduce, METH_NOARGS, nullptr},
    {nullptr},
};

// Records compare by value and their fields can be reassigned, so a hash of the contents could
// change while a record sits in a set; hashing raises TypeError instead.
PyType_Slot recordSlots[] = {
    {Py_tp_doc, (void *)"SequenceRecord(name, sequence, qualities=None)\n\n"
                        "One FASTA or FASTQ record. name is the whole header line; qualities is None "
                        "for FASTA and otherwise as long as the sequence. record[a:b] cuts the "
                        "sequence and the qualities alike."},
    {Py_tp_new, (void *)recordNew},
    {Py_tp_dealloc, (void *)recordDealloc},
    {Py_tp_setattro, (void *)recordSetAttr},
    {Py_tp_members, recordMembers},
    {Py_tp_getset, recordGetSet},
    {Py_tp_methods, recordMethods},
    {Py_tp_repr, (void *)recordRepr},
    {Py_tp_richcompare, (void *)recordRichCompare},
    {Py_tp_hash, (void *)PyObject_HashNotImplemented},
    {Py_mp_length, (void *)recordLength},
    {Py_mp_subscript, (void *)recordSlice},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code can't subclass the type, and the immutable flag stops it
// from replacing the type's attributes. The garbage collector flag is absent, which fits the plain
// PyObject_New and PyObject_Free used above.
PyType_Spec recordSpec = {"kestro.SequenceRecord", sizeof(SequenceRecord), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, recordSlots};

}  // namespace

// Each str is made straight from the bytes the library holds: one pass that
// copies and checks for ASCII.
PyObject *newSequenceRecord(const kestroRecordView &record) {
    SequenceRecord *self = allocateRecord(types.sequenceRecord);
    if (!self) return nullptr;
    // Nulled before anything can fail, so that dropping a half-made record releases only what was
    // made.
    self->sequence = self->qualities = nullptr;
    // Without a comment no separator is added: "r1" stays "r1", while "r1" with "x y" becomes "r1
    // x y".
    self->name = record.comment.length == 0
                     ? newText(record.name.data, record.name.length)
                     : newText(record.name.data, record.name.length, ' ', record.comment.data, record.comment.length);
    // Each field is made only if the one before it succeeded. After a failure the rest stay null,
    // so a null qualities is the one sign of failure to test for; a FASTA record has None there,
    // not null.
    if (self->name) self->sequence = newText(record.sequence.data, record.sequence.length);
    if (self->sequence) {
        if (record.type == kestroTypeFastq) {
            self->qualities = newText(record.quality.data, record.quality.length);
        } else {
            Py_INCREF(Py_None);
            self->qualities = Py_None;
        }
    }
    if (!self->qualities) {
        Py_DECREF(self);
        return nullptr;
    }
    return (PyObject *)self;
}

PyObject *newSequenceRecord(const kestroRecord *record) {
    return newSequenceRecord(kestro_internal::viewOfRecord(record));
}

// Has to run before the first record is made, as allocateRecord and the type checks use
// types.sequenceRecord. False means the type could not be added.
bool addRecordType(PyObject *module) {
    types.sequenceRecord = addType(module, &recordSpec);
    return types.sequenceRecord != nullptr;
}

}  // namespace kestro_python
