// A C++ program built against an installed kestro: the same lines as
// count_records.c for each FILE, with the library's failures turned into
// exceptions, so that a bad file is reported and the next one still read.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "kestro.h"

namespace {

struct KestroFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void throwFailure(const kestroError *error, void *) { throw KestroFailure(error->message); }

void printRecords(const char *path) {
    kestroOpenOptions options = {path, false, seqOpenModeRead};
    kestroFile *in = kestroOpen(&options);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    kestroRecord *record = nullptr;
    try {
        while ((record = kestroRead(in, record)) != nullptr)
            std::printf("%s\t%llu\n", record->name->data, (unsigned long long)record->sequence->length);
    } catch (...) {
        kestroClose(in);
        throw;
    }
    kestroClose(in);
}

}  // namespace

int main(int argc, char **argv) {
    kestroSetErrorHandler(throwFailure, nullptr);
    int status = 0;
    for (int i = 1; i < argc; i++) {
        try {
            printRecords(argv[i]);
        } catch (const std::exception &failure) {
            std::fprintf(stderr, "%s\n", failure.what());
            status = 1;
        }
    }
    return status;
}
