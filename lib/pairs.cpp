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
    const char *secondName = handleName(second);
    if (first->type != kestroTypeUnknown && second->type != kestroTypeUnknown && first->type != second->type)
        raiseError(kestroErrorPairing, 0, firstName, "%s is %s but %s is %s\n",
                   firstName, formatName(first->type), secondName, formatName(second->type));
    *record1 = kestroRead(first, *record1);
    *record2 = kestroRead(second, *record2);
    if (!*record1 && !*record2) return 0;
    if (!*record1 || !*record2) {
        const char *ended = *record1 ? secondName : firstName, *other = *record1 ? firstName : secondName;
        raiseError(kestroErrorPairing, 0, ended, "%s ends after record %llu while %s goes on\n", ended,
                   (unsigned long long)kestroRecordsRead(*record1 ? second : first), other);
    }
    if (!kestroIsMate((*record1)->name->data, (*record1)->name->length, (*record2)->name->data,
                      (*record2)->name->length))
        raiseError(kestroErrorPairing, 0, firstName, "record %llu of %s (%s) and of %s (%s) are not mates\n",
                   (unsigned long long)kestroRecordsRead(first), firstName, quotedName(*record1).c_str(), secondName,
                   quotedName(*record2).c_str());
    return 1;
}
