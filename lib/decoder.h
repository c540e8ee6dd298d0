// kestro's gzip decoding, below the gzip input engine (compressed_input.cpp): raw
// deflate data inflated by ISA-L or zlib (inflater.cpp), and the gzip
// members around it (gzip_members.cpp). Nothing here reports a failure or
// touches a lock: the engine calls it from a worker thread or the reader's,
// and raises what it finds on the reader's. Not installed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kestro_private.h"

namespace kestro_internal {

// ---------------------------------------------------------------------------
// Raw deflate data with the CRC-32 of the bytes inflated, for the trailer.
// Both inflaters give the same bytes and tell damage the same way.
struct Inflater;

enum class InflateResult {
    Progress,  // took input or gave output; call again with more of either
    End,       // the deflate data ended (see inflaterReadAhead)
    Damaged,   // not valid deflate data
    NoMemory
};

// Null when there is no memory for it.
Inflater *inflaterNew();
void inflaterFree(Inflater *inflater);
// Makes ready for new deflate data.
void inflaterReset(Inflater *inflater);
// Inflates from [in, inEnd) into [out, outEnd), moving `in` and `out` past
// what it took and gave.
InflateResult inflaterRun(Inflater *inflater, const unsigned char *&in, const unsigned char *inEnd,
                          unsigned char *&out, unsigned char *outEnd);
// The CRC-32 of everything inflated since the reset (read at the End).
uint32_t inflaterCrc(const Inflater *inflater);
// At the End: the bytes (at most 8) that the inflater took past the deflate
// data and did not use, which come back before `in`.
size_t inflaterReadAhead(const Inflater *inflater, unsigned char bytes[8]);

// Inflates deflate data that is exactly [in, in + inLength) into at most
// outCapacity bytes at `out`, in one call (a BGZF block): true, with the
// text's length and CRC-32, when it is one whole deflate stream that uses
// every byte and fits; false for damage, a stream that ends before the
// bytes do or runs past them, more text than fits, or no memory. Uses a
// state of the calling thread's own.
bool inflateWhole(const unsigned char *in, size_t inLength, unsigned char *out, size_t outCapacity,
                  size_t *outLength, uint32_t *crc);

// ---------------------------------------------------------------------------
// The members of gzip data, one after another, from a ByteSource: each
// header read, its deflate data inflated, its trailer checked (CRC-32 and
// length). After a member the data may end, hold zero bytes up to its end
// (padding), or go on with a complete further member; anything else is
// damage.

// A failure found while decoding, to be raised by the engine on the reader's
// thread as "Failed to read NAME: REASON".
struct Failure {
    kestroErrorKind kind = (kestroErrorKind)0;  // 0: none
    int code = 0;                               // errno, or 0
    const char *reason = nullptr;               // a fixed text; null: strerror(code)
};

// Where the decoder stands. BetweenMembers is also the start, where the
// first bytes say the codec; zstd, xz and bzip2 data is InStream throughout
// (their libraries read their frames and streams one after another).
enum class DecoderPlace { BetweenMembers, InDeflate, InTrailer, InStream, Ended, Failed };

struct StreamCodec;  // the zstd, xz or bzip2 decoder (codecs.cpp)

struct Decoder {
    ByteSource source;
    Inflater *inflater = nullptr;
    unsigned char *input = nullptr;  // compressed bytes taken from the source
    size_t inputStart = 0, inputEnd = 0;
    bool sourceEnded = false;
    DecoderPlace place = DecoderPlace::BetweenMembers;
    Codec codec = Codec::None;          // known once the first bytes are seen
    StreamCodec *stream = nullptr;      // for zstd, xz and bzip2
    bool oneThread = false;             // no codec threads (a child of fork)
    bool firstMember = true;
    bool bgzf = false;                  // the first member is a BGZF block
    bool lastMemberWasEndBlock = false; // the BGZF end-of-file block
    uint64_t memberStart = 0;           // source offset of the current member
    uint64_t memberLength = 0;          // bytes the current member has given
    Failure failure;                    // when place is Failed
};

// Ready to decode `source`, whose first `prefixLength` bytes were already
// taken from it and are given at `prefix`. False (errno ENOMEM) when there
// is no memory; decoderFree then frees what was had.
bool decoderInit(Decoder &d, const ByteSource &source, const char *prefix, size_t prefixLength);
void decoderFree(Decoder &d);
// From the source's first byte again (seekable sources only).
void decoderRestart(Decoder &d);
// At the gzip member that starts at `offset` of a seekable source (0: the
// start), after members of gzip data whose first was a BGZF block (when
// `offset` > 0): decodes from there as if it had read every member before.
void decoderStartAtMember(Decoder &d, uint64_t offset);
// Up to n bytes of text at `to`; fewer only when place has become Ended or
// Failed, and then none after.
size_t decoderRead(Decoder &d, char *to, size_t n);
// Bytes taken from the source and used so far.
uint64_t decoderOffset(const Decoder &d);
// At the end: the first member was a BGZF block and the last was not the
// BGZF end-of-file block, so the data was probably cut at a block boundary.
bool decoderMissesBgzfEnd(const Decoder &d);

// ---------------------------------------------------------------------------
// What the decoders share (gzip_members.cpp).

// The reasons given for damage, the same whatever the codec or inflater.
extern const char *const truncatedReason;    // "unexpected end of file"
extern const char *const badDataReason;      // "invalid compressed data"
extern const char *const badCheckReason;     // "incorrect data check"
void failDecoder(Decoder &d, kestroErrorKind kind, int code, const char *reason);
// Compressed bytes held and not yet used.
inline size_t available(const Decoder &d) { return d.inputEnd - d.inputStart; }
// More compressed bytes behind those held: the count taken; 0 at the end of
// the source; -1 on a read error (the decoder has then failed).
int64_t takeInput(Decoder &d);
// At least n bytes held (n at most 64 KiB), or all there are when the
// data ends first; false on a read error.
bool peekInput(Decoder &d, size_t n);

// zstd, xz and bzip2 (codecs.cpp). At the data's first byte with d.codec
// set: makes the codec's decoder and moves to InStream, or fails the
// decoder (no memory, or a codec this build cannot read).
void streamStart(Decoder &d);
// Decodes into [to, end), moving `to`; moves to Ended at the end of the
// data, or Failed.
void streamRun(Decoder &d, char *&to, char *end);
// Frees the codec's decoder (none: nothing).
void streamFree(Decoder &d);
// The text length a zstd frame header at `bytes` (n of them, up to 18 looked
// at) declares; UINT64_MAX when it is no zstd frame or declares none.
uint64_t zstdFrameTextLength(const unsigned char *bytes, size_t n);

// Whether the gzip header at `bytes` (n of them) carries the BGZF BC extra
// subfield.
bool isBgzfHeader(const unsigned char *bytes, size_t n);

}  // namespace kestro_internal
