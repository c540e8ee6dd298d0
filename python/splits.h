// Reading one file in independent parts (splits), each owning exactly the
// records whose first byte (the '>' or '@') lies in its range of the text.
//
// Plain files are split at byte offsets. BGZF files (gzip members with the
// BC extra field, each holding at most 64 KiB of text) are split at block
// starts, found by walking the blocks' BSIZE fields; positions are then
// offsets in the inflated text. Other gzip files cannot be entered in the
// middle: one split per file.
//
// The first record of a split that does not start the file is found by one
// rule, applied from the split's start S (byte S-1 decides whether S starts
// a line):
//   FASTA: the first '>' that starts a line and is not the text's last byte;
//   FASTQ: the first line starting with '@' followed by a line (the
//          sequence), a line starting with '+', and a line exactly as long
//          as the sequence line (a CR before a LF not counted; the text's
//          end may stand for an empty last line).
// The first split starts where the library's reader starts: at the file's
// first '>' or '@', wherever it stands (planning puts that inside it).
//
// The reader of split k reads records from its first one with the library's
// reader and stops at the first record starting at or after the split's end
// E. Applying the rule from E must give exactly that record's start (or the
// end of the text when no record follows): that is where split k+1 begins.
// Multi-line FASTQ can fool the rule; then the two disagree and reading
// fails with a Boundary failure telling to read the file whole, so that no
// record is ever dropped or read twice. The guarantee covers reading all
// splits of a file: each split's check confirms where the next one starts.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "kestro.h"

namespace kestro_arrow {

// Where one split lies. Text positions are byte offsets in the plain text
// (for plain files, offsets in the file). Reading starts at `sourceOffset`
// in the file (a BGZF block start for BGZF), which holds text position
// `sourceText`: the byte before `start`, so that the rule can tell whether
// `start` begins a line. The first split of a file is read from the file's
// first byte, as a sequential read is, and its `start` is the first record's
// position.
struct SplitRange {
    uint64_t sourceOffset = 0;
    uint64_t sourceText = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    bool first = false;
};

enum class FileKind { Plain = 0, Bgzf = 1, Gzip = 2 };

struct FilePlan {
    FileKind kind = FileKind::Plain;
    kestroFileType type = kestroTypeUnknown;  // the type of the file's first '>' or '@'
    std::vector<SplitRange> splits;           // in order; at least one
};

// Cuts `path` into splits of about `targetBytes` of the file each (compressed
// bytes for BGZF). LibraryFailure (with errno) when it cannot be read.
FilePlan planFile(const std::string &path, uint64_t targetBytes);

// The records of one split, read by the library's reader. Open, then call
// next() until it gives null. With `readOnWhenUnsure`, a split whose end
// cannot be confirmed reads on to the end of the file (the records are then
// those of a sequential read from the split's start) and readOn() tells so;
// otherwise that is a Boundary failure. Library failures (a damaged block,
// a read error) throw LibraryFailure: the calling thread must be inside a
// LibraryCall. Not for more than one thread at a time.
class SplitRecords {
public:
    SplitRecords(const std::string &path, FileKind kind, kestroFileType type, const SplitRange &range,
                 bool readOnWhenUnsure = false);
    ~SplitRecords();
    SplitRecords(const SplitRecords &) = delete;
    SplitRecords &operator=(const SplitRecords &) = delete;

    // The library's handle on the split's text (opening it), null when no
    // record starts in the split; and the record it reuses. For checks of
    // the text before the first record.
    kestroFile *handle();
    kestroRecord **recordSlot() { return &record_; }
    // The next record (valid until the next call), or null at the split's end.
    const kestroRecord *next();
    // Whether the split's end could not be confirmed, so that it read on to
    // the end of the file.
    bool readOn() const { return readOn_; }

private:
    struct Text;
    void open();
    void checkEnd();
    std::string path_;
    FileKind kind_;
    kestroFileType type_;
    SplitRange range_;
    bool readOnWhenUnsure_;
    bool opened_ = false, done_ = false, readOn_ = false;
    int fd_ = -1;
    std::unique_ptr<Text> text_;
    kestroOpenOptions options_;  // a gzip file read whole by kestroOpen
    kestroFile *file_ = nullptr;
    kestroRecord *record_ = nullptr;
    uint64_t base_ = 0;       // text position of the first byte the library got
    uint64_t nextStart_ = 0;  // text position of the next record; noRecord at the end
};

}  // namespace kestro_arrow
