// kestro: reading bytes from a file, a stream or a caller's function.

#include <errno.h>
#include <unistd.h>

#include "kestro_private.h"

namespace kestro_internal {

int64_t ByteSource::read(void *to, uint64_t n) {
    for (;;) {
        int64_t got;
        if (readFunction)
            got = readFunction(context, to, n);
        else if (seekable)
            got = ::pread(fd, to, n, (off_t)offset);
        else
            got = ::read(fd, to, n);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) offset += (uint64_t)got;
        return got;
    }
}

int64_t ByteSource::readFull(void *to, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        int64_t got = read((char *)to + done, n - done);
        if (got < 0) return -1;
        if (got == 0) break;
        done += (uint64_t)got;
    }
    return (int64_t)done;
}

}  // namespace kestro_internal
