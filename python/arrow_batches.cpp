// Arrow record batches from kestro records: see arrow_batches.h.
//
// An exported array owns its buffers through its private_data and frees
// them in its release callback, as the C data interface asks; each child
// array owns its own, so that a consumer may move a child out and release
// the parent.

#include "module.h"  // copyAscii; first, as Python.h asks

#include "arrow_batches.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <new>
#include <string>
#include <vector>

namespace kestro_arrow {

// ---------------------------------------------------------------------------
// Exporting schemas and arrays

namespace {

struct SchemaPrivate {
    std::string format, name;
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema *> childPointers;
};

void releaseSchema(ArrowSchema *schema) {
    auto *own = static_cast<SchemaPrivate *>(schema->private_data);
    for (ArrowSchema &child : own->children)
        if (child.release) child.release(&child);
    delete own;
    schema->release = nullptr;
}

// A schema node with `childCount` children left for the caller to fill.
SchemaPrivate *makeSchema(ArrowSchema *out, const char *format, const std::string &name, size_t childCount) {
    auto *own = new SchemaPrivate();
    own->format = format;
    own->name = name;
    own->children.resize(childCount);
    for (ArrowSchema &child : own->children) {
        child.release = nullptr;
        own->childPointers.push_back(&child);
    }
    out->format = own->format.c_str();
    out->name = own->name.c_str();
    out->metadata = nullptr;
    out->flags = ARROW_FLAG_NULLABLE;
    out->n_children = (int64_t)childCount;
    out->children = childCount ? own->childPointers.data() : nullptr;
    out->dictionary = nullptr;
    out->release = releaseSchema;
    out->private_data = own;
    return own;
}

// Memory for an array's buffer: from malloc, or (mapped > 0) a mapping of
// that many bytes.
struct Block {
    void *data = nullptr;
    size_t mapped = 0;
};

void freeBlock(Block block) {
    if (block.mapped)
        munmap(block.data, block.mapped);
    else
        free(block.data);
}

struct ArrayPrivate {
    Block blocks[3];
    const void *buffers[3] = {nullptr, nullptr, nullptr};
    std::vector<ArrowArray> children;
    std::vector<ArrowArray *> childPointers;
};

void releaseArray(ArrowArray *array) {
    auto *own = static_cast<ArrayPrivate *>(array->private_data);
    for (ArrowArray &child : own->children)
        if (child.release) child.release(&child);
    for (Block block : own->blocks) freeBlock(block);
    delete own;
    array->release = nullptr;
}

// An array node that owns `blocks` (its buffers, in Arrow's order; empty
// where a buffer is absent) and has `childCount` children left to fill.
ArrayPrivate *makeArray(ArrowArray *out, int64_t length, int64_t nullCount, std::initializer_list<Block> blocks,
                        size_t childCount) {
    auto *own = new ArrayPrivate();
    size_t i = 0;
    for (Block block : blocks) {
        own->blocks[i] = block;
        own->buffers[i] = block.data;
        i++;
    }
    own->children.resize(childCount);
    for (ArrowArray &child : own->children) {
        child.release = nullptr;
        own->childPointers.push_back(&child);
    }
    out->length = length;
    out->null_count = nullCount;
    out->offset = 0;
    out->n_buffers = (int64_t)blocks.size();
    out->n_children = (int64_t)childCount;
    out->buffers = own->buffers;
    out->children = childCount ? own->childPointers.data() : nullptr;
    out->dictionary = nullptr;
    out->release = releaseArray;
    out->private_data = own;
    return own;
}

const char *const fieldNames[4] = {"name", "description", "sequence", "quality_scores"};
enum Field { Name = 0, Description = 1, Sequence = 2, Quality = 3 };

std::string columnName(int field, int mate, bool paired) {
    std::string name = fieldNames[field];
    if (paired) name += mate == 0 ? "_1" : "_2";
    return name;
}

}  // namespace

void exportSchema(const Layout &layout, ArrowSchema *out) {
    SchemaPrivate *root = makeSchema(out, "+s", "", 4 * layout.mates());
    const char *text = layout.large ? "U" : "u";
    for (int mate = 0; mate < layout.mates(); mate++) {
        for (int field = 0; field < 4; field++) {
            ArrowSchema *column = &root->children[mate * 4 + field];
            std::string name = columnName(field, mate, layout.paired);
            if (field == Quality && layout.phred) {
                SchemaPrivate *list = makeSchema(column, layout.large ? "+L" : "+l", name, 1);
                makeSchema(&list->children[0], "C", "item", 0);
            } else {
                makeSchema(column, text, name, 0);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The builder

namespace {

// A growing block, handed to an array when its batch is done. Large
// blocks (the text columns) are mappings of their own, which grow by
// remapping their pages, never by copying them: a realloc would copy a
// block held in a thread's malloc arena. Small ones come from malloc.
const size_t mappedFrom = 1 << 20;

struct Buffer {
    char *data = nullptr;
    size_t size = 0, capacity = 0;
    size_t mapped = 0;  // capacity when data is a mapping, else 0

    void reserve(size_t more) {
        if (capacity - size < more) grow(size + more);
    }
    void grow(size_t needed) {
        size_t capacity2 = capacity ? capacity : 4096;
        while (capacity2 < needed) capacity2 *= 2;
        if (capacity2 < mappedFrom) {
            char *grown = (char *)realloc(data, capacity2);
            if (!grown) throw std::bad_alloc();
            data = grown;
            capacity = capacity2;
            return;
        }
        void *grown = mapped ? mremap(data, mapped, capacity2, MREMAP_MAYMOVE)
                             : mmap(nullptr, capacity2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown == MAP_FAILED) throw std::bad_alloc();
        if (!mapped) {
            if (size) memcpy(grown, data, size);
            free(data);
        }
        data = (char *)grown;
        capacity = mapped = capacity2;
    }
    // The block, never null (an empty buffer is one byte), for an array to own.
    Block take() {
        if (!data) reserve(1);
        Block block{data, mapped};
        data = nullptr;
        size = capacity = mapped = 0;
        return block;
    }
    ~Buffer() { freeBlock(Block{data, mapped}); }
};

}  // namespace

struct BatchBuilder::Column {
    Buffer offsets, data, validity;
    uint64_t nullCount = 0;
    bool above127 = false;    // a text byte above 127 was seen
    size_t lastDataSize = 0;  // the previous batch's, to size the next at once
    bool phred = false;       // list<uint8> of quality - 33, not text
};

BatchBuilder::BatchBuilder(const Layout &layout) : layout_(layout) {
    columnCount_ = 4 * layout.mates();
    columns_ = new Column[columnCount_];
    for (int mate = 0; mate < layout.mates(); mate++) columns_[mate * 4 + Quality].phred = layout.phred;
    startBatch();
}

BatchBuilder::~BatchBuilder() { delete[] columns_; }

void BatchBuilder::startBatch() {
    rows_ = 0;
    bytes_ = 0;
    size_t width = layout_.large ? 8 : 4;
    size_t rows = layout_.batchRecords < (1u << 20) ? layout_.batchRecords : (1u << 20);
    for (int i = 0; i < columnCount_; i++) {
        Column &column = columns_[i];
        column.offsets.reserve((rows + 1) * width);
        memset(column.offsets.data, 0, width);  // the first offset
        column.offsets.size = width;
        column.data.size = 0;
        column.validity.size = 0;
        column.data.reserve(column.lastDataSize ? column.lastDataSize : 65536);
        column.validity.reserve(rows / 8 + 1);
        column.nullCount = 0;
        column.above127 = false;
    }
}

namespace {

// Offsets beyond this need 64-bit offsets.
const uint64_t maxSmallOffset = 0x7fffffff;

}  // namespace

bool BatchBuilder::fits(const kestroRecordView *first, const kestroRecordView *second) const {
    if (layout_.large) return true;
    const kestroRecordView *mates[2] = {first, second};
    // No column holds more than the batch's text: most rows fit at once.
    uint64_t rowBytes = 0;
    for (int mate = 0; mate < layout_.mates(); mate++)
        rowBytes += mates[mate]->name.length + mates[mate]->comment.length + mates[mate]->sequence.length +
                    mates[mate]->quality.length;
    if (bytes_ + rowBytes <= maxSmallOffset) return true;
    for (int mate = 0; mate < layout_.mates(); mate++) {
        const kestroRecordView *r = mates[mate];
        const kestroBytes fields[4] = {r->name, r->comment, r->sequence, r->quality};
        for (int field = 0; field < 4; field++) {
            const Column &column = columns_[mate * 4 + field];
            if (column.data.size + fields[field].length > maxSmallOffset) return false;
        }
    }
    return true;
}

std::string BatchBuilder::tooLongMessage() const {
    return "a record field longer than 2 GiB needs 64-bit offsets: read with large=True";
}

namespace {

inline void pushOffset(Buffer &offsets, uint64_t offset, bool large) {
    if (large) {
        offsets.reserve(8);
        int64_t value = (int64_t)offset;
        memcpy(offsets.data + offsets.size, &value, 8);
        offsets.size += 8;
    } else {
        offsets.reserve(4);
        int32_t value = (int32_t)offset;
        memcpy(offsets.data + offsets.size, &value, 4);
        offsets.size += 4;
    }
}

// Sets the validity bit of `row` (valid) or leaves it clear (null).
inline void pushValidity(Buffer &validity, uint64_t row, bool valid) {
    if ((row & 7) == 0) {
        validity.reserve(1);
        validity.data[validity.size++] = 0;
    }
    if (valid) validity.data[row >> 3] |= (char)(1u << (row & 7));
}

}  // namespace

bool BatchBuilder::add(const kestroRecordView *first, const kestroRecordView *second) {
    const kestroRecordView *mates[2] = {first, second};
    bool large = layout_.large;
    if (layout_.phred && layout_.fastq) {
        // Phred+33: '!' is 0; a byte below it is no quality value.
        for (int mate = 0; mate < layout_.mates(); mate++) {
            const kestroBytes q = mates[mate]->quality;
            for (uint64_t i = 0; i < q.length; i++)
                if ((unsigned char)q.data[i] < 33) return false;
        }
    }
    for (int mate = 0; mate < layout_.mates(); mate++) {
        const kestroRecordView *r = mates[mate];
        const kestroBytes fields[4] = {r->name, r->comment, r->sequence,
                                       layout_.fastq ? r->quality : kestroBytes{nullptr, 0}};
        for (int field = 0; field < 4; field++) {
            Column &column = columns_[mate * 4 + field];
            const kestroBytes *s = &fields[field];
            uint64_t n = s->length;
            // A header without text after the name has no description, and
            // FASTA has no qualities: null.
            bool valid = field == Description ? n > 0 : field == Quality ? layout_.fastq : true;
            if (field == Description || field == Quality) {
                pushValidity(column.validity, rows_, valid);
                if (!valid) column.nullCount++;
            }
            if (n > 0) {
                column.data.reserve(n);
                char *to = column.data.data + column.data.size;
                if (column.phred) {
                    for (uint64_t i = 0; i < n; i++) to[i] = (char)(s->data[i] - 33);
                } else {
                    column.above127 |= !kestro_python::copyAscii(to, s->data, n);
                }
                column.data.size += n;
                bytes_ += n;
            }
            pushOffset(column.offsets, column.data.size, large);
        }
    }
    rows_++;
    return true;
}

namespace {

// The offset at `row` of an offsets buffer.
inline uint64_t offsetAt(const Buffer &offsets, uint64_t row, bool large) {
    if (large) {
        int64_t value;
        memcpy(&value, offsets.data + row * 8, 8);
        return (uint64_t)value;
    }
    int32_t value;
    memcpy(&value, offsets.data + row * 4, 4);
    return (uint64_t)value;
}

}  // namespace

bool BatchBuilder::finish(ArrowArray *out, BadText *bad) {
    bool large = layout_.large;
    // Text columns must hold UTF-8: checked in full only where a byte above
    // 127 showed up, field by field (a valid whole need not be valid fields).
    uint64_t rows = rows_;
    for (int i = 0; i < columnCount_; i++) {
        Column &column = columns_[i];
        if (column.phred || !column.above127) continue;
        for (uint64_t row = 0; row < rows; row++) {
            uint64_t start = offsetAt(column.offsets, row, large), end = offsetAt(column.offsets, row + 1, large);
            const unsigned char *text = (const unsigned char *)column.data.data + start;
            if (utf8ValidPrefix(text, end - start) == end - start) continue;
            rows = row;  // an earlier row of another column may be bad too
            bad->row = row;
            bad->mate = i / 4;
            bad->field = fieldNames[i % 4];
            const Column &names = columns_[(i / 4) * 4 + Name];
            uint64_t nameStart = offsetAt(names.offsets, row, large);
            uint64_t nameLength = offsetAt(names.offsets, row + 1, large) - nameStart;
            const unsigned char *name = (const unsigned char *)names.data.data + nameStart;
            bad->name.assign((const char *)name, nameLength);
        }
    }
    bool clean = rows == rows_;
    out->release = nullptr;
    if (rows == 0) {
        startBatch();
        return clean;
    }
    // Rows after a bad one stay in the buffers, unseen: the lengths end
    // before them, and their nulls are left uncounted (-1).
    ArrayPrivate *root = makeArray(out, (int64_t)rows, 0, {Block()}, columnCount_);
    try {
        for (int i = 0; i < columnCount_; i++) {
            Column &column = columns_[i];
            column.lastDataSize = column.data.size;
            int64_t nullCount = clean ? (int64_t)column.nullCount : -1;
            Block validity = column.nullCount ? column.validity.take() : Block();
            ArrowArray *child = &root->children[i];
            if (column.phred) {
                int64_t valueCount = (int64_t)offsetAt(column.offsets, rows, large);
                ArrayPrivate *list =
                    makeArray(child, (int64_t)rows, nullCount, {validity, column.offsets.take()}, 1);
                makeArray(&list->children[0], valueCount, 0, {Block(), column.data.take()}, 0);
            } else {
                makeArray(child, (int64_t)rows, nullCount, {validity, column.offsets.take(), column.data.take()}, 0);
            }
        }
    } catch (...) {
        out->release(out);
        throw;
    }
    startBatch();
    return clean;
}

// ---------------------------------------------------------------------------
// Text

size_t utf8ValidPrefix(const unsigned char *text, size_t length) {
    size_t i = 0;
    while (i < length) {
        unsigned char c = text[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t need;
        unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            need = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            need = 2;
            if (c == 0xe0) low = 0xa0;          // no overlong forms
            if (c == 0xed) high = 0x9f;         // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            need = 3;
            if (c == 0xf0) low = 0x90;          // no overlong forms
            if (c == 0xf4) high = 0x8f;         // nothing above U+10FFFF
        } else {
            return i;
        }
        if (length - i <= need) return i;
        if (text[i + 1] < low || text[i + 1] > high) return i;
        for (size_t k = 2; k <= need; k++)
            if ((text[i + k] & 0xc0) != 0x80) return i;
        i += need + 1;
    }
    return length;
}

}  // namespace kestro_arrow
