// The C++ face as the reading-rules table runs it: reads a path, or standard
// input given as '-', with kestro::Reader (strict by default; --lenient for
// the C API's rules) and prints each record's name, comment, sequence and
// quality as hex, TAB-separated, one record a line. A failure prints
// "error KIND MESSAGE" and exits 1.
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include "kestro.hpp"

static void printHex(std::string_view field) {
    for (unsigned char c : field) printf("%02x", c);
}

int main(int argc, char **argv) {
    bool lenient = argc == 3 && strcmp(argv[1], "--lenient") == 0;
    if (argc != 2 + lenient) {
        fprintf(stderr, "usage: read_cpp [--lenient] PATH|-\n");
        return 2;
    }
    std::string path = argv[1 + lenient];
    kestro::Rules rules = lenient ? kestro::Rules::Default : kestro::Rules::Strict;
    try {
        kestro::Reader reader = path == "-" ? kestro::Reader::fromFd(0, "stdin", rules) : kestro::Reader(path, rules);
        for (const kestro::RecordView &record : reader) {
            printHex(record.name);
            putchar('\t');
            printHex(record.comment);
            putchar('\t');
            printHex(record.sequence);
            putchar('\t');
            printHex(record.quality);
            putchar('\n');
        }
    } catch (const kestro::Error &error) {
        printf("error %d %s\n", static_cast<int>(error.kind()), error.what());
        return 1;
    }
    return 0;
}
