/* Prints each record of a FASTA or FASTQ file (plain or gzip; no argument:
 * standard input) as one line: name, sequence length, and the first bases. */
#include <stdio.h>

#include "kestro.h"

int main(int argc, char **argv) {
    kestroOpenOptions options = {argc > 1 ? argv[1] : NULL, false, seqOpenModeRead};
    kestroFile *in = kestroOpen(&options);
    if (!in) {
        fprintf(stderr, "cannot open %s\n", argc > 1 ? argv[1] : "stdin");
        return 1;
    }
    kestroRecord *record = NULL;
    unsigned long count = 0;
    while ((record = kestroRead(in, record)) != NULL) {
        printf("%s\t%llu\t%.20s\n", record->name->data, (unsigned long long)record->sequence->length,
               record->sequence->data);
        count++;
    }
    printf("%lu records\n", count);
    kestroClose(in);
    return 0;
}
