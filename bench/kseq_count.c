/* The same count as kestro_count, with kseq.h from htslib on zlib's gzread
 * (a peer, used only to benchmark against). Prints records, sequence bytes,
 * quality bytes and the largest record, tab-separated. */
#include <stdio.h>
#include <zlib.h>

#include <htslib/kseq.h>

KSEQ_INIT(gzFile, gzread)

int main(int argc, char **argv) {
    if (argc != 2) {
        fputs("usage: kseq_count PATH\n", stderr);
        return 2;
    }
    gzFile file = gzopen(argv[1], "r");
    if (!file) {
        fprintf(stderr, "kseq_count: cannot open %s\n", argv[1]);
        return 1;
    }
    kseq_t *seq = kseq_init(file);
    unsigned long long records = 0, sequence = 0, quality = 0, largest = 0;
    int length;
    while ((length = kseq_read(seq)) >= 0) {
        unsigned long long size = seq->name.l + seq->comment.l + seq->seq.l + seq->qual.l;
        records++;
        sequence += seq->seq.l;
        quality += seq->qual.l;
        if (size > largest) largest = size;
    }
    kseq_destroy(seq);
    gzclose(file);
    if (length < -1) {
        fprintf(stderr, "kseq_count: malformed input or read error (%d)\n", length);
        return 1;
    }
    printf("%llu\t%llu\t%llu\t%llu\n", records, sequence, quality, largest);
    return 0;
}
