// Writing Arrow data as FASTA or FASTQ: see arrow_write.h.

#include "arrow_write.h"

#include <string.h>

#include <string>
#include <vector>

#include "arrow_batches.h"
#include "reader.h"

namespace kestro_arrow {

namespace {

[[noreturn]] void failUsage(const std::string &message) { throw Failure(Failure::Usage, message); }

// One column of a batch, read row by row, whatever its Arrow layout.
class ColumnReader {
public:
    // Missing stands both for a column the table lacks and for a format that cannot be read. The
    // 32 and 64 in the other names give the width of the offsets, and the Phred layouts are lists
    // of numbers rather than text.
    enum Layout { Missing, AllNull, Text32, Text64, TextView, Phred32, Phred64 };

    // How a column of this format is read; Missing for a format it cannot be.
    static Layout layoutOf(const ArrowSchema *schema) {
        std::string format = schema->format;
        // Such a column passes findColumns, but valid() is then false for each row: fine for a
        // description, a failure at the first row for a field that is required.
        if (format == "n") return AllNull;  // a column of nulls only, as Polars gives one
        if (format == "u" || format == "z") return Text32;
        if (format == "U" || format == "Z") return Text64;
        if (format == "vu" || format == "vz") return TextView;
        // A list qualifies only when its single child is uint8 ("C"); a list of any other type
        // falls through to Missing.
        if ((format == "+l" || format == "+L") && schema->n_children == 1 &&
            strcmp(schema->children[0]->format, "C") == 0)
            return format == "+l" ? Phred32 : Phred64;
        return Missing;
    }

    // Buffers belong to one batch, so writeArrowStream binds each column again for each batch. The
    // array may be null only when the layout is Missing.
    void bind(Layout layout, const ArrowArray *array, int64_t parentOffset) {
        layout_ = layout;
        array_ = array;
        // Slicing a struct array leaves its children unsliced, so both offsets count: with 5 on
        // the table and 2 on the column, row 0 is at index 7 of the buffers.
        offset_ = array ? array->offset + parentOffset : 0;
        if (layout_ == Phred32 || layout_ == Phred64) {
            const ArrowArray *values = array->children[0];
            // The list's offsets count from the start of the child's own slice, so the child's
            // offset is added once here; the table's and the list's offsets apply to the list
            // entries, not to these values.
            phredValues_ = (const unsigned char *)values->buffers[1] + values->offset;
        }
    }
    bool phred() const { return layout_ == Phred32 || layout_ == Phred64; }

    // Whether the row holds a value (not null).
    bool valid(int64_t row) const {
        // This test must come first: a Missing column has no array to look into.
        if (layout_ == Missing || layout_ == AllNull) return false;
        const unsigned char *bits = (const unsigned char *)array_->buffers[0];
        // No bitmap means no nulls. A null_count of -1 (not computed) is not 0, so the bitmap is
        // then consulted.
        if (!bits || array_->null_count == 0) return true;
        int64_t i = offset_ + row;
        // Arrow bitmaps start at the lowest bit: index 10 is bit 2 of byte 1.
        return (bits[i >> 3] >> (i & 7)) & 1;
    }

    // The bytes of a valid row (Phred values for phred()).
    const char *get(int64_t row, uint64_t *length) const {
        // The caller must have seen valid(row) return true, since nulls are not looked at here.
        // The pointer leads into the batch's buffers and is good only until the batch is released.
        int64_t i = offset_ + row;
        switch (layout_) {
        case Text32:
        case Phred32: {
            const int32_t *offsets = (const int32_t *)array_->buffers[1];
            *length = (uint64_t)(offsets[i + 1] - offsets[i]);
            if (layout_ == Phred32) return (const char *)phredValues_ + offsets[i];
            return (const char *)array_->buffers[2] + offsets[i];
        }
        case Text64:
        case Phred64: {
            const int64_t *offsets = (const int64_t *)array_->buffers[1];
            *length = (uint64_t)(offsets[i + 1] - offsets[i]);
            if (layout_ == Phred64) return (const char *)phredValues_ + offsets[i];
            return (const char *)array_->buffers[2] + offsets[i];
        }
        case TextView: {
            // 16 bytes a view: the length, then the bytes themselves when
            // they fit in 12, else a prefix, a buffer index and an offset.
            const unsigned char *view = (const unsigned char *)array_->buffers[1] + 16 * i;
            int32_t n, buffer, offset;
            // The fields are copied out with memcpy, which needs no alignment of the view.
            memcpy(&n, view, 4);
            *length = (uint64_t)n;
            // A 12-byte text still lies whole inside the view, from byte 4; one of 13 bytes is in
            // a separate buffer.
            if (n <= 12) return (const char *)view + 4;
            memcpy(&buffer, view + 8, 4);
            memcpy(&offset, view + 12, 4);
            // Buffers 0 and 1 are the validity bitmap and the views, so data buffer 0 is
            // buffers[2].
            return (const char *)array_->buffers[2 + buffer] + offset;
        }
        default:
            *length = 0;
            return "";
        }
    }

private:
    Layout layout_ = Missing;
    const ArrowArray *array_ = nullptr;
    int64_t offset_ = 0;
    const unsigned char *phredValues_ = nullptr;
};

// The order is relied on by number elsewhere: 1 is the optional description, 3 the qualities, and
// strings[] in writeArrowStream follows it too.
const char *const fields[4] = {"name", "description", "sequence", "quality_scores"};

// An owned Arrow stream, schema and batch, released when done with.
struct StreamHolder {
    // Has no initial value, so a stream must be assigned before the holder goes out of scope;
    // writeArrowStream does so in its next statement.
    ArrowArrayStream stream;
    ~StreamHolder() {
        if (stream.release) stream.release(&stream);
    }
};
struct SchemaHolder {
    // A null release marks an empty schema, so the destructor does nothing if get_schema fails
    // without filling it.
    ArrowSchema schema;
    SchemaHolder() { schema.release = nullptr; }
    ~SchemaHolder() {
        if (schema.release) schema.release(&schema);
    }
};
struct ArrayHolder {
    // The null release also lets the holder go out of scope harmlessly at the end of the stream,
    // when there is no batch to release.
    ArrowArray array;
    ArrayHolder() { array.release = nullptr; }
    ~ArrayHolder() {
        if (array.release) array.release(&array);
    }
};

[[noreturn]] void failStream(ArrowArrayStream *stream, int code) {
    // The text belongs to the stream, so it is copied into the Failure before unwinding can
    // release the stream. Without a text, the code is taken as an errno value.
    const char *message = stream->get_last_error ? stream->get_last_error(stream) : nullptr;
    failUsage(std::string("Reading the Arrow data failed: ") + (message ? message : strerror(code)));
}

}  // namespace

std::vector<std::string> streamColumns(ArrowArrayStream *stream) {
    SchemaHolder schema;
    int code = stream->get_schema(stream, &schema.schema);
    if (code != 0) failStream(stream, code);
    std::vector<std::string> names;
    // Names are copied because the schema is released on return. A column without a name gives an
    // empty string, so positions still match the columns.
    for (int64_t i = 0; i < schema.schema.n_children; i++)
        names.push_back(schema.schema.children[i]->name ? schema.schema.children[i]->name : "");
    return names;
}

namespace {

// Where each field of each mate is in a table, and how it is read.
struct TableColumns {
    bool paired = false;
    int mates = 1;
    // Position among the table's children, or -1 for an optional column that is absent. The second
    // mate's entries are set only when paired.
    int64_t index[2][4];
    ColumnReader::Layout layouts[2][4];
};

// Finds the columns: name, description, sequence, quality_scores, once or
// for each mate. Throws a Usage failure for a table that cannot be written
// as asked: not a table, pairs for single records or the other way round, a
// column missing or not text.
TableColumns findColumns(const ArrowSchema &schema, kestroFileType format, bool pairs) {
    if (strcmp(schema.format, "+s") != 0) failUsage("the Arrow data is not a table (a struct of columns)");
    auto find = [&](const std::string &name) -> int64_t {
        // The first column of that name wins if there are duplicates.
        for (int64_t i = 0; i < schema.n_children; i++)
            if (schema.children[i]->name && name == schema.children[i]->name) return i;
        return -1;
    };
    TableColumns table;
    // Both names are needed: a table with name_1 alone counts as single records and then fails for
    // want of "name".
    table.paired = find("name_1") >= 0 && find("name_2") >= 0;
    table.mates = table.paired ? 2 : 1;
    if (table.paired && !pairs)
        failUsage("the data holds pairs (name_1, name_2): give two files, or interleaved=True");
    if (!table.paired && pairs) failUsage("the data holds single records (no name_1, name_2): give one file");
    for (int mate = 0; mate < table.mates; mate++) {
        for (int field = 0; field < 4; field++) {
            std::string name = fields[field];
            if (table.paired) name += mate == 0 ? "_1" : "_2";
            int64_t at = table.index[mate][field] = find(name);
            // Missing is set before the column is looked at, so that an absent optional column,
            // skipped below, still has a layout that bind() and valid() accept.
            ColumnReader::Layout &layout = table.layouts[mate][field] = ColumnReader::Missing;
            if (at < 0) {
                // A description may always be absent, and qualities may be when writing FASTA.
                if (field == 0 || field == 2 || (field == 3 && format == kestroTypeFastq))
                    failUsage("the Arrow data has no column '" + name + "'" +
                              (field == 3 ? ": FASTQ needs qualities" : ""));
                continue;
            }
            const ArrowSchema *column = schema.children[at];
            layout = ColumnReader::layoutOf(column);
            bool phred = layout == ColumnReader::Phred32 || layout == ColumnReader::Phred64;
            // The column exists here, so Missing can only mean an unsupported format. Lists of
            // numbers are accepted for quality_scores alone.
            if (layout == ColumnReader::Missing || (phred && field != 3))
                failUsage("the column '" + name + "' is of Arrow type '" + column->format + "', not text");
        }
    }
    return table;
}

}  // namespace

void checkArrowStream(ArrowArrayStream *stream, kestroFileType format, bool pairs) {
    SchemaHolder schema;
    // Only the schema is asked for; no batch is taken, so the rows are all still there for
    // writeArrowStream.
    int code = stream->get_schema(stream, &schema.schema);
    if (code != 0) failStream(stream, code);
    findColumns(schema.schema, format, pairs);
}

void writeArrowStream(ArrowArrayStream *source, const std::vector<RowOutput> &outputs, kestroFileType format,
                      bool pairs) {
    StreamHolder holder;
    holder.stream = *source;
    // A null release tells the caller that the stream has moved, so it is not released twice; the
    // holder now releases it on return and on a throw alike.
    source->release = nullptr;
    ArrowArrayStream *stream = &holder.stream;

    SchemaHolder schema;
    int code = stream->get_schema(stream, &schema.schema);
    if (code != 0) failStream(stream, code);
    const TableColumns table = findColumns(schema.schema, format, pairs);
    const bool paired = table.paired;
    const int mates = table.mates;
    const auto &index = table.index;
    const auto &layouts = table.layouts;

    kestroString strings[4];
    // The record points at strings[], so filling those four is all it takes to change what is
    // written. They are reused for each mate and row.
    kestroRecord record = {format, &strings[0], &strings[1], &strings[2], &strings[3]};
    std::string phredText;
    ColumnReader columns[2][4];
    // Counts across batches and from 1, so that messages give the row's place in the whole stream.
    uint64_t row = 0;
    for (;;) {
        // Declared inside the loop so that each batch is released before the next is asked for,
        // and also when a row throws.
        ArrayHolder batch;
        code = stream->get_next(stream, &batch.array);
        if (code != 0) failStream(stream, code);
        // Success with a null release is how an Arrow stream says it has ended; a batch of no rows
        // does not end the loop.
        if (!batch.array.release) break;
        // From here "table" is the batch and hides the TableColumns above, which index and layouts
        // still refer to.
        const ArrowArray &table = batch.array;
        for (int mate = 0; mate < mates; mate++)
            for (int field = 0; field < 4; field++)
                columns[mate][field].bind(layouts[mate][field],
                                          index[mate][field] >= 0 ? table.children[index[mate][field]] : nullptr,
                                          table.offset);
        const unsigned char *tableValid = (const unsigned char *)table.buffers[0];
        for (int64_t i = 0; i < table.length; i++) {
            row++;
            // The table's own bitmap is indexed with its offset; columns get the plain i, as
            // bind() has already added that offset.
            int64_t at = table.offset + i;
            if (tableValid && table.null_count != 0 && !((tableValid[at >> 3] >> (at & 7)) & 1))
                failUsage("row " + std::to_string(row) + " of the Arrow data is null");
            for (int mate = 0; mate < mates; mate++) {
                for (int field = 0; field < 4; field++) {
                    const ColumnReader &column = columns[mate][field];
                    kestroString &s = strings[field];
                    // Cleared first because the strings still hold the previous mate or row:
                    // without this, a null description would repeat an earlier one.
                    s.length = 0;
                    s.data = (char *)"";
                    if (field == 3 && format == kestroTypeFasta) continue;
                    if (!column.valid(i)) {
                        if (field == 1) continue;  // no description
                        // A null name, sequence or FASTQ quality stops the writing, with a message
                        // such as "row 3 has no sequence_2".
                        failUsage("row " + std::to_string(row) + " has no " + fields[field] +
                                  (paired ? (mate == 0 ? "_1" : "_2") : ""));
                    }
                    uint64_t length;
                    const char *bytes = column.get(i, &length);
                    if (column.phred()) {
                        // One buffer serves all rows: each mate is written before the next one
                        // overwrites it.
                        phredText.resize(length);
                        for (uint64_t k = 0; k < length; k++) {
                            // Phred+33 in a byte: 0 to 222.
                            if ((unsigned char)bytes[k] > 222)
                                failUsage("row " + std::to_string(row) + ": Phred value " +
                                          std::to_string((unsigned char)bytes[k]) + " is beyond 222");
                            // 40 becomes 73, the letter I; 222 becomes 255, the most a byte holds.
                            phredText[k] = (char)(bytes[k] + 33);
                        }
                        bytes = phredText.data();
                    }
                    s.data = (char *)bytes;  // only read: the writers change no byte with kestroCaseAsIs
                    s.length = length;
                    s.capacity = length + 1;
                }
                // Lengths are in bytes, with one quality byte for each Phred value; an empty
                // sequence with an empty quality passes.
                if (format == kestroTypeFastq && strings[3].length != strings[2].length)
                    failUsage("row " + std::to_string(row) + ": the quality is " + std::to_string(strings[3].length) +
                              " bytes long, the sequence " + std::to_string(strings[2].length));
                // With one output, mate 2 follows mate 1 in it, which interleaves the pairs;
                // otherwise each mate goes to the output of its own number.
                const RowOutput &out = outputs[outputs.size() == 1 ? 0 : mate];
                if (format == kestroTypeFastq)
                    kestroWriteFastq(out.output.file, &record, out.output.options);
                else
                    kestroWriteFasta(out.output.file, &record, out.output.options);
            }
        }
    }
}

}  // namespace kestro_arrow
