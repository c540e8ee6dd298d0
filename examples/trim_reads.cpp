// Copies a FASTQ file (plain or gzip) to a gzip FASTQ file, cutting from the
// 3' end of each read the bases whose quality (Phred+33) is below a
// threshold, 20 unless given; reads cut to nothing are left out.
//
//     trim_reads reads.fq.gz trimmed.fq.gz [MIN_QUALITY]
#include <stdio.h>
#include <stdlib.h>

#include "kestro.hpp"

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fputs("usage: trim_reads IN OUT.fq.gz [MIN_QUALITY]\n", stderr);
        return 2;
    }
    int minQuality = argc == 4 ? atoi(argv[3]) : 20;
    try {
        kestro::Reader in(argv[1]);
        if (in.type() != kestro::FileType::Fastq) {
            fprintf(stderr, "trim_reads: %s is not FASTQ\n", argv[1]);
            return 1;
        }
        kestro::WriteOptions options;
        options.gzip = true;
        kestro::Writer out(argv[2], kestro::FileType::Fastq, options);
        unsigned long long readsIn = 0, readsOut = 0, basesCut = 0;
        for (const kestro::RecordView &read : in) {
            readsIn++;
            size_t keep = read.quality.size() < read.sequence.size() ? read.quality.size() : read.sequence.size();
            while (keep > 0 && read.quality[keep - 1] - 33 < minQuality) keep--;
            basesCut += read.sequence.size() - keep;
            if (keep == 0) continue;
            out.write(read.name, read.comment, read.sequence.substr(0, keep), read.quality.substr(0, keep));
            readsOut++;
        }
        out.close();  // a full disk shows here
        printf("%llu reads in, %llu written, %llu bases cut\n", readsIn, readsOut, basesCut);
        return 0;
    } catch (const kestro::Error &error) {
        fprintf(stderr, "trim_reads: %s\n", error.what());
        return 1;
    }
}
