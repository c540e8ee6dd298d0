// kestro: a plan of splits (or the caller's jobs) read in order, parts read
// ahead on the pool.
//
// Each part is a pool job that reads its split a piece at a time (one call
// of the caller's read function) while its items have room, and then ends:
// a part never waits for the consumer on a pool thread, so the pool's
// threads stay free for every handle's work. The consumer takes the items of
// the part at the head; when that part is queued but not yet taken by a
// thread, or paused, the consumer takes it back and reads it itself (as a
// handle takes back a block job), so a pool of any size, none included,
// cannot leave it waiting on a queue.

#include <errno.h>
#include <pthread.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kestro_private.h"

using kestro_internal::PoolJob;

namespace {

struct PartJob {
    PoolJob job;  // first: the pool hands back this address
    kestroPartReader *reader = nullptr;
    size_t index = 0;
};

struct Part {
    PartJob job;
    kestroFile *file = nullptr;  // open from the first call until the part is done
    std::deque<void *> items;
    bool started = false;
    bool busy = false;  // queued on the pool or being read
    bool done = false;  // read to its end, failed, or dropped
    bool failed = false;
    int errnum = 0;
    std::exception_ptr failure;
};

}  // namespace

struct kestroPartReader {
    std::string path, name;
    bool jobs = false;  // the caller's jobs: no split to open
    bool hasSource = false;
    kestroRangeSource source = {};
    std::vector<kestroSplit> plan;
    kestroPartReading how = {};
    kestroErrorHandler errorHandler = nullptr;
    void *errorContext = nullptr;
    kestroWarningHandler warningHandler = nullptr;
    void *warningContext = nullptr;

    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    std::vector<Part> parts;
    size_t head = 0;      // the part whose items are taken
    size_t nextPart = 0;  // the next part to start
    size_t lastPart = 0;  // parts after it are not wanted (one before it read on to the end)
    size_t reading = 0;   // parts started and not done
    size_t window = 0;    // parts started or done ahead of the head, at most
    bool stopping = false;
    bool failedGiven = false;
    size_t failedPart = 0;
};

namespace {

// The opener's handlers on the thread that reads a part, for the part's
// calls; the thread's own again afterwards.
class HandlersOf {
public:
    explicit HandlersOf(const kestroPartReader *r) {
        error_ = kestroGetErrorHandler(&errorContext_);
        warning_ = kestroGetWarningHandler(&warningContext_);
        kestroSetErrorHandler(r->errorHandler, r->errorContext);
        kestroSetWarningHandler(r->warningHandler, r->warningContext);
    }
    ~HandlersOf() {
        kestroSetErrorHandler(error_, errorContext_);
        kestroSetWarningHandler(warning_, warningContext_);
    }

private:
    kestroErrorHandler error_;
    void *errorContext_;
    kestroWarningHandler warning_;
    void *warningContext_;
};

void freeItem(kestroPartReader *r, size_t index, void *item) {
    if (item && r->how.freeItem) r->how.freeItem(r->how.context, index, item);
}

// Under the lock: starts parts in order while the window and partsAtOnce
// allow; a part the pool cannot take waits for the consumer to read it.
void startParts(kestroPartReader *r) {
    while (!r->stopping && r->nextPart <= r->lastPart && r->nextPart < r->head + r->window &&
           r->reading < r->how.partsAtOnce) {
        Part &part = r->parts[r->nextPart++];
        part.started = true;
        r->reading++;
        part.busy = kestro_internal::poolSubmit(&part.job.job);
    }
}

// Reads part `index` (busy, taken by this thread) until it is done, fails,
// is not wanted, or has as many items waiting as allowed.
void readPart(kestroPartReader *r, size_t index) {
    Part &part = r->parts[index];
    bool ended = false, failed = false;
    int errnum = 0;
    std::exception_ptr failure;
    {
        HandlersOf handlers(r);
        try {
            if (!part.file && !r->jobs) {
                errno = 0;
                const kestroSplit *split = &r->plan[index];
                part.file = r->hasSource ? kestroOpenSplitOfSource(&r->source, r->name.c_str(), split, r->how.flags)
                                         : kestroOpenSplit(r->path.c_str(), split, r->how.flags);
                if (!part.file) {
                    failed = true;
                    errnum = errno ? errno : ENOMEM;
                } else {
                    if (r->how.readBuffer) kestroSetReadBuffer(part.file, r->how.readBuffer);
                    kestroSetRules(part.file, r->how.rules);
                }
            }
            while (!failed && !ended) {
                void *item = nullptr;
                errno = 0;
                int status = r->how.read(r->how.context, index, part.file, &item);
                if (status < 0) {
                    failed = true;
                    errnum = errno ? errno : EIO;
                } else if (status == 0) {
                    ended = true;
                }
                bool readOn = ended && !r->jobs && kestroSplitReadOn(part.file);
                pthread_mutex_lock(&r->lock);
                // A part that read on to the end holds every record after it.
                if (readOn && index < r->lastPart) {
                    r->lastPart = index;
                    pthread_cond_broadcast(&r->changed);
                }
                bool unwanted = r->stopping || index > r->lastPart;
                if (item && !unwanted) {
                    try {
                        part.items.push_back(item);
                    } catch (...) {  // no memory for the queue: the lock is let go before the failure
                        pthread_mutex_unlock(&r->lock);
                        freeItem(r, index, item);
                        throw;
                    }
                    item = nullptr;
                    pthread_cond_broadcast(&r->changed);
                }
                bool pause = unwanted || part.items.size() >= r->how.itemsWaiting;
                pthread_mutex_unlock(&r->lock);
                freeItem(r, index, item);
                if (unwanted) ended = true;
                if (pause) break;
            }
        } catch (...) {
            failure = std::current_exception();
            failed = true;
        }
    }
    if (ended || failed) {
        kestroClose(part.file);  // a read handle's close reports nothing
        part.file = nullptr;
        // The items of a part no one will take, freed while it is busy, so
        // that a closing reader waits for this.
        std::deque<void *> dropped;
        pthread_mutex_lock(&r->lock);
        if (r->stopping || index > r->lastPart) dropped.swap(part.items);
        pthread_mutex_unlock(&r->lock);
        for (void *item : dropped) freeItem(r, index, item);
    }
    pthread_mutex_lock(&r->lock);
    part.busy = false;
    if (ended || failed) {
        part.done = true;
        part.failed = failed;
        part.errnum = errnum;
        part.failure = std::move(failure);  // none of it left here once the lock is let go
        r->reading--;
        startParts(r);
    }
    pthread_cond_broadcast(&r->changed);
    // Nothing of the reader is touched by a pool job after this: the
    // consumer may close it.
    pthread_mutex_unlock(&r->lock);
}

void runPartJob(PoolJob *job) {
    PartJob *self = reinterpret_cast<PartJob *>(job);
    readPart(self->reader, self->index);
}

}  // namespace

namespace {

kestroPartReader *openReader(const char *path, const kestroRangeSource *source, const char *name,
                             const kestroSplit *splits, size_t count, const kestroPartReading *reading) {
    kestroPartReader *r = new (std::nothrow) kestroPartReader();
    if (!r) {
        errno = ENOMEM;
        return NULL;
    }
    try {
        if (path) r->path = path;
        if (source) {
            r->hasSource = true;
            r->source = *source;
            r->name = name ? name : "stream";
        }
        r->jobs = !splits;
        if (splits) r->plan.assign(splits, splits + count);
        r->parts = std::vector<Part>(count);
    } catch (const std::bad_alloc &) {
        delete r;
        errno = ENOMEM;
        return NULL;
    }
    r->how = *reading;
    if (r->how.partsAtOnce == 0) {
        int size = kestro_internal::poolSize();
        r->how.partsAtOnce = size < 1 ? 1 : (unsigned)size;
    }
    if (r->how.itemsWaiting == 0) r->how.itemsWaiting = 1;
    size_t ahead = r->how.partsAhead ? r->how.partsAhead : r->how.partsAtOnce;
    r->window = std::min(ahead, count) + 1;
    r->lastPart = count - 1;
    r->errorHandler = kestroGetErrorHandler(&r->errorContext);
    r->warningHandler = kestroGetWarningHandler(&r->warningContext);
    for (size_t i = 0; i < count; i++) {
        r->parts[i].job.job.run = runPartJob;
        r->parts[i].job.reader = r;
        r->parts[i].job.index = i;
    }
    pthread_mutex_lock(&r->lock);
    startParts(r);
    pthread_mutex_unlock(&r->lock);
    return r;
}

}  // namespace

kestroPartReader *kestroOpenPartReader(const char *path, const kestroRangeSource *source, const char *name,
                                       const kestroSplit *splits, size_t count, const kestroPartReading *reading) {
    if ((path == nullptr) == (source == nullptr) || !splits || count == 0 || !reading || !reading->read ||
        (source && !source->readAt)) {
        errno = EINVAL;
        return NULL;
    }
    return openReader(path, source, name, splits, count, reading);
}

kestroPartReader *kestroOpenJobReader(size_t count, const kestroPartReading *reading) {
    if (count == 0 || !reading || !reading->read) {
        errno = EINVAL;
        return NULL;
    }
    return openReader(nullptr, nullptr, nullptr, nullptr, count, reading);
}

int kestroNextPart(kestroPartReader *r, size_t *partNumber, void **item) {
    if (!r) {
        errno = EINVAL;
        return -1;
    }
    if (item) *item = nullptr;
    pthread_mutex_lock(&r->lock);
    for (;;) {
        if (r->failedGiven || r->head > r->lastPart) {
            pthread_mutex_unlock(&r->lock);
            return kestroPartEnd;
        }
        size_t index = r->head;
        Part &part = r->parts[index];
        if (partNumber) *partNumber = index;
        if (!part.items.empty()) {
            void *taken = part.items.front();
            part.items.pop_front();
            // A part paused for room goes on, on the pool if it can.
            if (!part.busy && !part.done && part.items.size() < r->how.itemsWaiting)
                part.busy = kestro_internal::poolSubmit(&part.job.job);
            pthread_mutex_unlock(&r->lock);
            if (item) *item = taken;
            else freeItem(r, index, taken);
            return kestroPartItem;
        }
        if (part.done) {
            if (part.failed) {
                r->failedGiven = true;
                r->failedPart = index;
                pthread_mutex_unlock(&r->lock);
                return kestroPartFailed;
            }
            r->head++;
            startParts(r);
            pthread_mutex_unlock(&r->lock);
            return kestroPartDone;
        }
        if (!part.started) startParts(r);  // the head is always the first to start
        // Queued and not taken yet, or paused: read here rather than wait.
        if (part.busy && kestro_internal::poolWithdraw(&part.job.job)) part.busy = false;
        if (!part.busy) {
            part.busy = true;
            pthread_mutex_unlock(&r->lock);
            readPart(r, index);
            pthread_mutex_lock(&r->lock);
            continue;
        }
        pthread_cond_wait(&r->changed, &r->lock);
    }
}

int kestroPartFailure(kestroPartReader *r) {
    if (!r) return EINVAL;
    pthread_mutex_lock(&r->lock);
    bool given = r->failedGiven;
    std::exception_ptr failure = given ? r->parts[r->failedPart].failure : nullptr;
    int errnum = given ? r->parts[r->failedPart].errnum : 0;
    pthread_mutex_unlock(&r->lock);
    if (failure) std::rethrow_exception(failure);
    if (!given) return 0;
    return errnum ? errnum : EIO;
}

void kestroClosePartReader(kestroPartReader *r) {
    if (!r) return;
    pthread_mutex_lock(&r->lock);
    r->stopping = true;
    for (Part &part : r->parts)
        if (part.busy && kestro_internal::poolWithdraw(&part.job.job)) part.busy = false;
    for (Part &part : r->parts)
        while (part.busy) pthread_cond_wait(&r->changed, &r->lock);
    pthread_mutex_unlock(&r->lock);
    for (size_t i = 0; i < r->parts.size(); i++) {
        Part &part = r->parts[i];
        kestroClose(part.file);
        for (void *item : part.items) freeItem(r, i, item);
    }
    pthread_mutex_destroy(&r->lock);
    pthread_cond_destroy(&r->changed);
    delete r;
}
