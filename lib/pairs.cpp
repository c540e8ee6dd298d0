// kestro: mates and pairs. One rule says which two records are mates, and
// one reader takes pairs from two inputs side by side or from one input of
// interleaved mates, for every face.

#include <string.h>

#include <string>

#include "kestro_private.h"

using namespace kestro_internal;

namespace {

// The length of a name without a final "/1", "/2" or "/3".
uint64_t withoutMateNumber(const char *name, uint64_t length) {
    if (length >= 2 && name[length - 2] == '/' && name[length - 1] >= '1' && name[length - 1] <= '3')
        return length - 2;
    return length;
}

std::string quotedName(const kestroRecord *record) {
    return printableBytes(record->name->data, record->name->length);
}

const char *formatName(kestroFileType type) { return type == kestroTypeFasta ? "FASTA" : "FASTQ"; }

// A record's name as bytes, or null for no record.
const kestroBytes *nameOf(const kestroRecord *record, kestroBytes *to) {
    if (!record) return nullptr;
    *to = kestroBytes{record->name->data, record->name->length};
    return to;
}

void checkPairTypes(kestroFile *first, kestroFile *second) {
    const char *firstName = handleName(first), *secondName = handleName(second);
    if (first->type != kestroTypeUnknown && second->type != kestroTypeUnknown && first->type != second->type)
        raiseError(kestroErrorPairing, 0, firstName, "%s is %s but %s is %s\n",
                   firstName, formatName(first->type), secondName, formatName(second->type));
}

// Two inputs read side by side gave records named name1 and name2 (null for
// an input that ended): both ended is no failure, one alone is, and so are
// records that are not mates.
void checkSideBySide(kestroFile *first, kestroFile *second, const kestroBytes *name1, const kestroBytes *name2) {
    const char *firstName = handleName(first), *secondName = handleName(second);
    if (!name1 || !name2) {
        const char *ended = name1 ? secondName : firstName, *other = name1 ? firstName : secondName;
        raiseError(kestroErrorPairing, 0, ended, "%s ends after record %llu while %s goes on\n", ended,
                   (unsigned long long)kestroRecordsRead(name1 ? second : first), other);
    }
    if (!kestroIsMate(name1->data, name1->length, name2->data, name2->length))
        raiseError(kestroErrorPairing, 0, firstName, "record %llu of %s (%s) and of %s (%s) are not mates\n",
                   (unsigned long long)kestroRecordsRead(first), firstName,
                   printableBytes(name1->data, name1->length).c_str(), secondName,
                   printableBytes(name2->data, name2->length).c_str());
}

}  // namespace

bool kestroIsMate(const char *name1, uint64_t length1, const char *name2, uint64_t length2) {
    if (length1 == length2 && memcmp(name1, name2, length1) == 0) return true;
    uint64_t id1 = withoutMateNumber(name1, length1), id2 = withoutMateNumber(name2, length2);
    return id1 == id2 && memcmp(name1, name2, id1) == 0;
}

int kestroReadPair(kestroFile *first, kestroFile *second, kestroRecord **record1, kestroRecord **record2) {
    if (!first || !record1 || !record2)
        raiseError(kestroErrorMisuse, 0, NULL, "Cannot read a pair: no file handle or record slot given.\n");
    const char *firstName = handleName(first);
    if (!second) {
        // Both records of an interleaved pair stay the handle's, so that a
        // failure between them leaves neither to leak; a record the handle
        // made after such a failure, which the caller never got, is taken up.
        kestroRecord *held = first->record;
        if (held && held != *record1 && held != *record2 && !*record2) *record2 = held;
        holdMate(first, *record2);
        *record1 = kestroRead(first, *record1);
        if (!*record1) {
            holdMate(first, NULL);
            kestroFreeRecord(*record2);
            *record2 = NULL;
            return 0;
        }
        holdMate(first, *record1);
        first->record = NULL;  // the first mate is not to be read into again
        *record2 = kestroRead(first, *record2);
        uint64_t count = kestroRecordsRead(first);
        if (!*record2)
            raiseError(kestroErrorPairing, 0, firstName, "%s ends after record %llu, which has no mate\n", firstName,
                       (unsigned long long)count);
        if (!kestroIsMate((*record1)->name->data, (*record1)->name->length, (*record2)->name->data,
                          (*record2)->name->length))
            raiseError(kestroErrorPairing, 0, firstName, "records %llu and %llu of %s (%s, %s) are not mates\n",
                       (unsigned long long)(count - 1), (unsigned long long)count, firstName,
                       quotedName(*record1).c_str(), quotedName(*record2).c_str());
        return 1;
    }
    checkPairTypes(first, second);
    *record1 = kestroRead(first, *record1);
    *record2 = kestroRead(second, *record2);
    if (!*record1 && !*record2) return 0;
    kestroBytes name1, name2;
    checkSideBySide(first, second, nameOf(*record1, &name1), nameOf(*record2, &name2));
    return 1;
}

bool kestroReadPairView(kestroFile *first, kestroFile *second, kestroRecordView *view1, kestroRecordView *view2) {
    if (!first || !second || !view1 || !view2)
        raiseError(kestroErrorMisuse, 0, NULL, "Cannot read a pair of views: no file handle or view given.\n");
    checkPairTypes(first, second);
    bool got1 = kestroReadView(first, view1), got2 = kestroReadView(second, view2);
    if (!got1 && !got2) return false;
    checkSideBySide(first, second, got1 ? &view1->name : nullptr, got2 ? &view2->name : nullptr);
    return true;
}
