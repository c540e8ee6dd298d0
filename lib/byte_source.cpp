// kestro: reading bytes from a file, a stream or a caller's function.

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "kestro_private.h"

namespace kestro_internal {

namespace {

// Waits until `fd` has data (or its end, or an error, which the read then
// shows), or `cancelFd` is readable: false then, with errno ECANCELED.
bool waitReadable(int fd, int cancelFd) {
    struct pollfd wanted[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    for (;;) {
        // A negative cancelFd leaves one entry to poll; the timeout of -1 waits without limit.
        int ready = poll(wanted, cancelFd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;  // the read will say what is wrong
        // Checked before fd's own events, so a cancel wins even when data is ready too.
        if (cancelFd >= 0 && wanted[1].revents) {
            errno = ECANCELED;
            return false;
        }
        return true;
    }
}

}  // namespace

int64_t ByteSource::read(void *to, uint64_t n) {
    for (;;) {
        int64_t got;
        if (readFunction) {
            got = readFunction(context, to, n);
        } else if (seekable) {
            // pread leaves the descriptor's own file position alone; `offset` alone says where the
            // next read starts.
            got = ::pread(fd, to, n, (off_t)offset);
        } else {
            // Waiting comes first because a blocking read, once entered, would not wake for
            // cancelFd.
            if (cancelFd >= 0 && !waitReadable(fd, cancelFd)) return -1;
            got = ::read(fd, to, n);
            // A non-blocking descriptor with nothing to give: sleep in poll rather than spin.
            // cancelFd may be negative here.
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!waitReadable(fd, cancelFd)) return -1;
                continue;
            }
        }
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) offset += (uint64_t)got;
        return got;
    }
}

// Fewer than n bytes means the end was met. A failure gives -1 even after some bytes arrived, and
// `offset` has already moved past those.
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

int64_t preadFull(int fd, void *to, uint64_t n, uint64_t offset) {
    uint64_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, (char *)to + done, n - done, (off_t)(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += (uint64_t)got;
    }
    return (int64_t)done;
}

int64_t readFileAt(void *context, void *to, uint64_t n, uint64_t offset) {
    return preadFull(*static_cast<const int *>(context), to, n, offset);
}

int64_t readRange(const kestroRangeSource &source, void *to, uint64_t n, uint64_t offset) {
    if (offset >= source.size) return 0;
    // With size 100, offset 90 and n 20, n becomes 10. The check above keeps the subtraction from
    // wrapping.
    n = std::min(n, source.size - offset);
    uint64_t done = 0;
    while (done < n) {
        int64_t got = source.readAt(source.context, (char *)to + done, n - done, offset + done);
        // A count above what was asked for would carry `done` past n, and n - done would wrap.
        if (got > (int64_t)(n - done)) {
            errno = EIO;
            got = -1;
        }
        // Unlike preadFull, bytes read before a failure are returned as a short count; -1 means
        // none were.
        if (got < 0) return done ? (int64_t)done : -1;
        if (got == 0) break;
        done += (uint64_t)got;
    }
    return (int64_t)done;
}

}  // namespace kestro_internal
