// kestro: raw deflate data inflated by ISA-L (KESTRO_WITH_ISAL, the default)
// or by zlib. Both are asked for raw deflate, not gzip: the members around
// the deflate data are read by gzip_members.cpp, so that both builds check
// headers and trailers alike and give the same reasons for the same damage.

#include <stdint.h>
#include <stdlib.h>

#include "decoder.h"

#ifdef KESTRO_WITH_ISAL
#include <isa-l/igzip_lib.h>
#else
#include <libdeflate.h>
#include <zlib.h>
#endif

namespace kestro_internal {

namespace {

// Both inflaters count in 32 bits.
size_t capped(size_t n) { return n > (1u << 30) ? (1u << 30) : n; }

}  // namespace

#ifdef KESTRO_WITH_ISAL

struct Inflater {
    inflate_state state;
};

Inflater *inflaterNew() {
    Inflater *inflater = (Inflater *)malloc(sizeof *inflater);
    if (inflater) inflaterReset(inflater);
    return inflater;
}

void inflaterFree(Inflater *inflater) { free(inflater); }

void inflaterReset(Inflater *inflater) {
    isal_inflate_init(&inflater->state);
    // Raw deflate data, with the gzip CRC-32 of the output kept in state.crc.
    inflater->state.crc_flag = ISAL_GZIP_NO_HDR;
}

InflateResult inflaterRun(Inflater *inflater, const unsigned char *&in, const unsigned char *inEnd,
                          unsigned char *&out, unsigned char *outEnd) {
    inflate_state &s = inflater->state;
    s.next_in = const_cast<uint8_t *>(in);
    s.avail_in = (uint32_t)capped(inEnd - in);
    s.next_out = out;
    s.avail_out = (uint32_t)capped(outEnd - out);
    int status = isal_inflate(&s);
    in = s.next_in;
    out = s.next_out;
    if (status < 0) return InflateResult::Damaged;
    return s.block_state == ISAL_BLOCK_FINISH ? InflateResult::End : InflateResult::Progress;
}

uint32_t inflaterCrc(const Inflater *inflater) { return inflater->state.crc; }

size_t inflaterReadAhead(const Inflater *inflater, unsigned char bytes[8]) {
    // ISA-L holds up to 64 bits of input it has not used yet: past the
    // final block, the rest of the last byte and then whole bytes, lowest
    // first. They may have come with an earlier call's input.
    const inflate_state &s = inflater->state;
    int bits = s.read_in_length;
    uint64_t held = s.read_in >> (bits % 8);
    size_t count = bits / 8;
    for (size_t i = 0; i < count; i++) bytes[i] = (unsigned char)(held >> (8 * i));
    return count;
}

namespace {
// Each thread's state for whole blocks, made at its first (about 85 KiB:
// on the heap, not in the thread's static storage).
struct WholeState {
    inflate_state *state = nullptr;
    ~WholeState() { free(state); }
};
thread_local WholeState wholeState;
}  // namespace

bool inflateWhole(const unsigned char *in, size_t inLength, unsigned char *out, size_t outCapacity,
                  size_t *outLength, uint32_t *crc) {
    if (!wholeState.state) wholeState.state = (inflate_state *)malloc(sizeof(inflate_state));
    inflate_state *s = wholeState.state;
    if (!s || inLength > (1u << 30) || outCapacity > (1u << 30)) return false;
    isal_inflate_init(s);
    s->crc_flag = ISAL_GZIP_NO_HDR;
    s->next_in = const_cast<uint8_t *>(in);
    s->avail_in = (uint32_t)inLength;
    s->next_out = out;
    s->avail_out = (uint32_t)outCapacity;
    if (isal_inflate_stateless(s) != ISAL_DECOMP_OK || s->block_state != ISAL_BLOCK_FINISH) return false;
    // Bytes read ahead past the final block are bytes the stream did not use.
    if (s->avail_in + s->read_in_length / 8 != 0) return false;
    *outLength = s->total_out;
    *crc = s->crc;
    return true;
}

#else  // zlib

struct Inflater {
    z_stream stream;
    uint32_t crc;
};

Inflater *inflaterNew() {
    Inflater *inflater = (Inflater *)calloc(1, sizeof *inflater);
    if (!inflater) return nullptr;
    if (inflateInit2(&inflater->stream, -15) != Z_OK) {  // raw deflate
        free(inflater);
        return nullptr;
    }
    inflater->crc = (uint32_t)crc32(0, Z_NULL, 0);
    return inflater;
}

void inflaterFree(Inflater *inflater) {
    if (!inflater) return;
    inflateEnd(&inflater->stream);
    free(inflater);
}

void inflaterReset(Inflater *inflater) {
    inflateReset(&inflater->stream);
    inflater->crc = (uint32_t)crc32(0, Z_NULL, 0);
}

InflateResult inflaterRun(Inflater *inflater, const unsigned char *&in, const unsigned char *inEnd,
                          unsigned char *&out, unsigned char *outEnd) {
    z_stream &z = inflater->stream;
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = (uInt)capped(inEnd - in);
    z.next_out = out;
    z.avail_out = (uInt)capped(outEnd - out);
    int status = inflate(&z, Z_NO_FLUSH);
    inflater->crc = (uint32_t)crc32_z(inflater->crc, out, z.next_out - out);
    in = z.next_in;
    out = z.next_out;
    switch (status) {
    case Z_STREAM_END: return InflateResult::End;
    case Z_OK:
    case Z_BUF_ERROR: return InflateResult::Progress;  // wants more input
    case Z_MEM_ERROR: return InflateResult::NoMemory;
    default: return InflateResult::Damaged;
    }
}

uint32_t inflaterCrc(const Inflater *inflater) { return inflater->crc; }

// zlib takes no byte past the deflate data.
size_t inflaterReadAhead(const Inflater *, unsigned char *) { return 0; }

namespace {
// Each thread's decompressor for whole blocks (libdeflate's, faster than
// zlib's inflate), made at its first.
struct WholeState {
    libdeflate_decompressor *decompressor = nullptr;
    ~WholeState() { libdeflate_free_decompressor(decompressor); }
};
thread_local WholeState wholeState;
}  // namespace

bool inflateWhole(const unsigned char *in, size_t inLength, unsigned char *out, size_t outCapacity,
                  size_t *outLength, uint32_t *crc) {
    if (!wholeState.decompressor) wholeState.decompressor = libdeflate_alloc_decompressor();
    if (!wholeState.decompressor) return false;
    size_t used = 0, given = 0;
    if (libdeflate_deflate_decompress_ex(wholeState.decompressor, in, inLength, out, outCapacity, &used, &given) !=
            LIBDEFLATE_SUCCESS ||
        used != inLength)
        return false;
    *outLength = given;
    *crc = libdeflate_crc32(0, out, given);
    return true;
}

#endif

}  // namespace kestro_internal
