// BGZF, the blocked gzip that kestro writes and reads in parts: each gzip
// member carries the extra subfield BC, whose two bytes (BSIZE) are the
// member's whole size less one, so that a reader can step from member to
// member without inflating; a whole file ends with an empty member, the
// end-of-file block. Shared by the writer, the gzip reader, the planner of
// splits and the .gzi index.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kestro_internal {

// A member's fixed header (12 bytes) and its BC subfield (6) when that is
// the only one, as kestro and every BGZF writer lay it out; its trailer.
constexpr size_t bgzfHeaderSize = 18, bgzfTrailerSize = 8;
// The largest member: BSIZE is 16 bits.
constexpr size_t bgzfBlockMax = 65536;
// The most text kestro puts in a block, so that even text deflate cannot
// shrink fits within bgzfBlockMax with its header and trailer.
constexpr size_t bgzfBlockText = 0xff00;

// The end-of-file block: an empty member with the BC subfield.
inline constexpr unsigned char bgzfEndBlock[28] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0,    0, 0, 0xff, 0x06, 0, 0x42, 0x43,
                                                   0x02, 0,    0x1b, 0,    0x03, 0, 0, 0, 0, 0, 0,    0, 0,    0};

// BSIZE of the gzip member whose fixed header is at `header` (12 bytes)
// and whose extra field is at `extra` (`extraLength` bytes); -1 when it is
// not a deflate member with a whole BC subfield.
inline int64_t bgzfBlockSizeField(const unsigned char *header, const unsigned char *extra, size_t extraLength) {
    if (header[0] != 0x1f || header[1] != 0x8b || header[2] != 8 || !(header[3] & 4)) return -1;
    const unsigned char *p = extra, *end = extra + extraLength;
    while (end - p >= 4) {
        size_t length = p[2] | (size_t)p[3] << 8;
        if (p[0] == 'B' && p[1] == 'C' && length == 2 && end - p >= 6) return p[4] | (int64_t)p[5] << 8;
        p += 4 + length;
    }
    return -1;
}

// The same for a header with its extra field at `bytes` (n of them, which
// may stop inside the extra field).
inline int64_t bgzfBlockSizeField(const unsigned char *bytes, size_t n) {
    if (n < 12) return -1;
    size_t extraLength = bytes[10] | (size_t)bytes[11] << 8;
    if (extraLength > n - 12) extraLength = n - 12;
    return bgzfBlockSizeField(bytes, bytes + 12, extraLength);
}

}  // namespace kestro_internal
