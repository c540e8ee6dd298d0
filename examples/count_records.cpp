// Counts the records and bases of a FASTA or FASTQ file, plain or gzip, with
// kestro's C++ face. Without an argument it reads standard input as a
// stream (gzip too).
//
//     count_records reads.fq.gz
//     zcat reads.fq.gz | count_records
#include <stdio.h>

#include "kestro.hpp"

int main(int argc, char **argv) {
    try {
        kestro::Reader reader = argc > 1 ? kestro::Reader(argv[1]) : kestro::Reader::fromFd(0);
        unsigned long long records = 0, bases = 0;
        for (const kestro::RecordView &record : reader) {
            records++;
            bases += record.sequence.size();
        }
        printf("%llu records, %llu bases\n", records, bases);
        return 0;
    } catch (const kestro::Error &error) {
        fprintf(stderr, "count_records: %s\n", error.what());
        return 1;
    }
}
