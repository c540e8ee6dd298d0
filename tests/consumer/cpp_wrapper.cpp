// A program outside the project that uses the installed C++ face,
// kestro.hpp, found through find_package(kestro). It copies a FASTA or FASTQ
// file (plain or gzip) to a gzip file, reads the copy back, and prints the
// records and bases of both; status 1 with the library's message on a
// failure, or when the copy differs.
//
//     cpp_wrapper data/sample.fq.gz copy.fq.gz
//     ->  200 records, 23789 bases; copy: 200 records, 23789 bases
#include <stdio.h>

#include <kestro.hpp>

namespace {

struct Counts {
    unsigned long long records = 0, bases = 0;
};

Counts count(kestro::Reader &reader, kestro::Writer *copy) {
    Counts counts;
    for (const kestro::RecordView &record : reader) {
        counts.records++;
        counts.bases += record.sequence.size();
        if (copy) copy->write(record);
    }
    return counts;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("usage: cpp_wrapper IN OUT.gz\n", stderr);
        return 2;
    }
    try {
        kestro::Reader in(argv[1]);
        kestro::WriteOptions options;
        options.gzip = true;
        kestro::Writer out(argv[2], in.type() == kestro::FileType::Fasta ? kestro::FileType::Fasta
                                                                          : kestro::FileType::Fastq,
                           options);
        Counts original = count(in, &out);
        out.close();
        kestro::Reader back(argv[2]);
        Counts copied = count(back, nullptr);
        printf("%llu records, %llu bases; copy: %llu records, %llu bases\n", original.records, original.bases,
               copied.records, copied.bases);
        return original.records == copied.records && original.bases == copied.bases ? 0 : 1;
    } catch (const kestro::Error &error) {
        fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
