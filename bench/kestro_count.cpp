// Benchmark driver on kestro's C API, or with --cpp on its C++ face.
//
//   kestro_count [--cpp|--view] count PATH
//       reads every record of PATH (plain or gzip, FASTA or FASTQ) and prints
//       records, sequence bytes, quality bytes and the largest record (name,
//       comment, sequence and quality bytes together), tab-separated;
//       --view reads views of the records (kestroReadView) through the C API.
//   kestro_count [--cpp] copy IN OUT fastq|fasta [gzip [LEVEL]]
//       copies every record of IN to OUT in the format named (FASTA on one
//       line per sequence), gzip-compressed when asked (at LEVEL, or at the
//       library's default level, with its default worker threads), and prints
//       the counts.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestro.hpp"

namespace {

struct Counts {
    unsigned long long records = 0, sequence = 0, quality = 0, largest = 0;
};

void add(Counts &counts, unsigned long long name, unsigned long long comment, unsigned long long sequence,
         unsigned long long quality) {
    unsigned long long size = name + comment + sequence + quality;
    counts.records++;
    counts.sequence += sequence;
    counts.quality += quality;
    if (size > counts.largest) counts.largest = size;
}

void add(Counts &counts, const kestroRecord *record) {
    add(counts, record->name->length, record->comment->length, record->sequence->length,
        record->quality ? record->quality->length : 0);
}

void add(Counts &counts, const kestro::RecordView &record) {
    add(counts, record.name.size(), record.comment.size(), record.sequence.size(), record.quality.size());
}

void print(const Counts &counts) {
    printf("%llu\t%llu\t%llu\t%llu\n", counts.records, counts.sequence, counts.quality,
           counts.largest);
}

int usage() {
    fputs("usage: kestro_count [--cpp|--view] count PATH\n"
          "       kestro_count [--cpp] copy IN OUT fastq|fasta [gzip [LEVEL]]\n",
          stderr);
    return 2;
}

// The same loops through kestro.hpp.
int countCpp(const char *path) {
    Counts counts;
    kestro::Reader in(path);
    for (const kestro::RecordView &record : in) add(counts, record);
    print(counts);
    return 0;
}

int copyCpp(const char *from, const char *to, bool fastq, bool gzip) {
    Counts counts;
    kestro::Reader in(from);
    kestro::WriteOptions options;
    options.gzip = gzip;
    kestro::Writer out(to, fastq ? kestro::FileType::Fastq : kestro::FileType::Fasta, options);
    for (const kestro::RecordView &record : in) {
        add(counts, record);
        out.write(record);
    }
    out.close();
    print(counts);
    return 0;
}

int mainCpp(int argc, char **argv) {
    try {
        if (argc == 3 && strcmp(argv[1], "count") == 0) return countCpp(argv[2]);
        if ((argc == 5 || argc == 6) && strcmp(argv[1], "copy") == 0) {
            bool fastq = strcmp(argv[4], "fastq") == 0;
            bool gzip = argc == 6 && strcmp(argv[5], "gzip") == 0;
            if ((!fastq && strcmp(argv[4], "fasta") != 0) || (argc == 6 && !gzip)) return usage();
            return copyCpp(argv[2], argv[3], fastq, gzip);
        }
    } catch (const kestro::Error &error) {
        fprintf(stderr, "kestro_count: %s\n", error.what());
        return 1;
    }
    return usage();
}

}  // namespace

int countViews(const char *path) {
    kestroOpenOptions options = {path, false, seqOpenModeRead};
    kestroFile *in = kestroOpen(&options);
    if (!in) {
        fprintf(stderr, "kestro_count: cannot open %s\n", path);
        return 1;
    }
    Counts counts;
    kestroRecordView view;
    while (kestroReadView(in, &view)) add(counts, view.name.length, view.comment.length, view.sequence.length, view.quality.length);
    kestroClose(in);
    print(counts);
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--cpp") == 0) return mainCpp(argc - 1, argv + 1);
    if (argc == 4 && strcmp(argv[1], "--view") == 0 && strcmp(argv[2], "count") == 0) return countViews(argv[3]);
    if (argc == 3 && strcmp(argv[1], "count") == 0) {
        kestroOpenOptions options = {argv[2], false, seqOpenModeRead};
        kestroFile *in = kestroOpen(&options);
        if (!in) {
            fprintf(stderr, "kestro_count: cannot open %s\n", argv[2]);
            return 1;
        }
        Counts counts;
        kestroRecord *record = NULL;
        while ((record = kestroRead(in, record)) != NULL) add(counts, record);
        kestroClose(in);
        print(counts);
        return 0;
    }
    if (argc >= 5 && argc <= 7 && strcmp(argv[1], "copy") == 0) {
        bool fastq = strcmp(argv[4], "fastq") == 0;
        if (!fastq && strcmp(argv[4], "fasta") != 0) return usage();
        bool gzip = argc >= 6 && strcmp(argv[5], "gzip") == 0;
        if (argc >= 6 && !gzip) return usage();
        int level = argc == 7 ? atoi(argv[6]) : -1;
        kestroOpenOptions inOptions = {argv[2], false, seqOpenModeRead};
        kestroOpenOptions outOptions = {argv[3], gzip, seqOpenModeWrite};
        kestroFile *in = kestroOpen(&inOptions);
        kestroFile *out = kestroOpen(&outOptions);
        if (!in || !out) {
            fprintf(stderr, "kestro_count: cannot open %s\n", in ? argv[3] : argv[2]);
            return 1;
        }
        if (gzip && kestroSetCompression(out, level, -1) != 0) {
            fprintf(stderr, "kestro_count: level %s refused\n", argv[6]);
            return 1;
        }
        Counts counts;
        kestroRecord *record = NULL;
        while ((record = kestroRead(in, record)) != NULL) {
            add(counts, record);
            if (fastq)
                kestroWriteFastq(out, record, NULL);
            else
                kestroWriteFasta(out, record, NULL);
        }
        kestroClose(in);
        kestroClose(out);
        print(counts);
        return 0;
    }
    return usage();
}
