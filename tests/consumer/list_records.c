/* A C program built against an installed kestro: prints the name and the
 * sequence length of every record of FILE, one line each. */
#include <stdio.h>

#include "kestro.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    kestroOpenOptions options = {argv[1], false, seqOpenModeRead};
    kestroFile *in = kestroOpen(&options);
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    kestroRecord *record = NULL;
    while ((record = kestroRead(in, record)) != NULL)
        printf("%s\t%llu\n", record->name->data, (unsigned long long)record->sequence->length);
    kestroClose(in);
    return 0;
}
