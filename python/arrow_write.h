// Writing Arrow data as FASTA or FASTQ through the library's writers. No
// Python here: the caller hands over the stream and may release the
// interpreter lock.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "arrow_abi.h"
#include "kestro.h"

namespace kestro_arrow {

struct WriteSettings {
    std::vector<std::string> paths;  // one, or two for pairs; "-" is standard output
    kestroFileType format = kestroTypeUnknown;  // unknown: FASTQ when there are qualities, else FASTA
    bool gzip = false;                           // per path: a name ending .gz or .bgz also gives gzip
    int level = -1;                              // gzip level (-1 the library's default)
    int threads = -1;                            // gzip threads (-1 the library's default)
    uint64_t lineWidth = 0;                      // FASTA wrapping; 0 one line per sequence
    bool interleaved = false;                    // pairs into one file, mate after mate
};

// Writes every row of `stream` (taken over: released here) to the files.
// The columns are those of the batches kestro reads: name, description,
// sequence, quality_scores, each suffixed _1 and _2 for pairs; text as
// string, large_string, string_view or their binary twins; quality_scores
// also as a list of uint8 Phred values. Throws Failure. The calling thread
// must have ThrowLibraryErrors in force.
void writeArrowStream(ArrowArrayStream *stream, const WriteSettings &settings);

}  // namespace kestro_arrow
