// kestro: the library's worker threads: one way to start them, and the
// process's pool that runs every handle's work on them.
//
// The pool: every handle's compression and
// decompression work (BGZF and zstd blocks to compress, gzip, zstd, xz and
// bzip2 input to inflate ahead of the reader) runs on one set of threads,
// sized by the cores the process may use, so that a process with a
// thousand open handles has as many threads as one with a single handle.
//
// A handle hands the pool jobs and keeps its own order: the pool only runs
// them, first come first served, and never waits for a handle. A handle
// that needs a job's result before a thread has taken it takes the job
// back and runs it itself (poolWithdraw), so no handle ever waits on a
// queue that other handles fill, and a pool of any size, none included,
// cannot deadlock: a handle's work always goes on, on its own thread if
// need be.
//
// Threads start as jobs come, up to the size, and end after some idle
// seconds. After fork() the child has none of the parent's threads or
// queue: its pool starts empty, and the handles it inherited know by their
// process id that their jobs in flight belong to the parent.

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include "kestro_private.h"

namespace kestro_internal {

bool startLibraryThread(pthread_t *thread, const char *name, void *(*main)(void *), void *arg) {
    // A worker takes no signals: they go to the caller's threads, whose
    // handlers expect them there. The mask is inherited at creation.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    int status = pthread_create(thread, nullptr, main, arg);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (status != 0) return false;
    pthread_setname_np(*thread, name);  // in ps, top and debuggers (at most 15 bytes)
    return true;
}



namespace {

const int maxPoolThreads = 256;
const int idleSeconds = 2;

struct Pool {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;         // a job queued, or the size lowered
    PoolJob *head = nullptr, *tail = nullptr;
    int queued = 0;
    std::atomic<bool> anyQueued{false};  // queued > 0, read without the lock
    int size = -1;    // -1: not settled yet (the default is read at first use)
    int threads = 0;  // running, busy or idle
    int idle = 0;     // waiting for a job
};
// Never destroyed: threads may still wait on it while the process exits.
Pool pool;
pthread_once_t forkHandlersOnce = PTHREAD_ONCE_INIT;

void beforeFork() { pthread_mutex_lock(&pool.lock); }
void afterForkInParent() { pthread_mutex_unlock(&pool.lock); }
// The child's pool starts empty: the parent's threads do not exist here,
// and the jobs queued belong to handles whose work the parent does.
void afterForkInChild() {
    pool.head = pool.tail = nullptr;
    pool.queued = pool.threads = pool.idle = 0;
    pool.anyQueued.store(false, std::memory_order_relaxed);
    pthread_cond_init(&pool.work, nullptr);
    pthread_mutex_unlock(&pool.lock);  // taken by this thread before the fork
}
void registerForkHandlers() { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); }

// The CPU quota of this process's cgroup and every cgroup above it (v2:
// cpu.max, "QUOTA PERIOD" or "max PERIOD"; v1: cpu.cfs_quota_us and
// cpu.cfs_period_us), in cores rounded up; 0 when there is none.
int readNumbers(const std::string &path, long long *a, long long *b, bool maxAllowed) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return 0;
    char text[64] = {};
    size_t got = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[got] = 0;
    if (maxAllowed && strncmp(text, "max", 3) == 0) return 0;
    return sscanf(text, "%lld %lld", a, b);
}

int quotaCores() {
    FILE *f = fopen("/proc/self/cgroup", "re");
    if (!f) return 0;
    std::string v2, v1;
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        // "ID:CONTROLLERS:PATH"
        char *first = strchr(line, ':');
        char *second = first ? strchr(first + 1, ':') : nullptr;
        if (!second) continue;
        std::string controllers(first + 1, second), path(second + 1);
        if (controllers.empty()) v2 = path;
        else if (("," + controllers + ",").find(",cpu,") != std::string::npos) v1 = path;
    }
    fclose(f);
    int cores = 0;
    auto consider = [&](long long quota, long long period) {
        if (quota <= 0 || period <= 0) return;
        int c = (int)((quota + period - 1) / period);
        if (cores == 0 || c < cores) cores = c;
    };
    for (std::string path = v2; !v2.empty();) {
        long long quota, period;
        if (readNumbers("/sys/fs/cgroup" + path + "/cpu.max", &quota, &period, true) == 2) consider(quota, period);
        if (path == "/" || path.empty()) break;
        path = path.substr(0, path.rfind('/'));
        if (path.empty()) path = "/";
    }
    if (!v1.empty()) {
        for (const char *root : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
            long long quota, period, unused;
            if (readNumbers(root + v1 + "/cpu.cfs_quota_us", &quota, &unused, false) >= 1 &&
                readNumbers(root + v1 + "/cpu.cfs_period_us", &period, &unused, false) >= 1) {
                consider(quota, period);
                break;
            }
        }
    }
    return cores;
}

// KESTRO_THREADS when set to a number from 0 to 256; else the cores of the
// affinity mask, fewer when the cgroup's quota allows fewer.
int defaultSize() {
    if (const char *given = getenv("KESTRO_THREADS")) {
        char *end;
        errno = 0;
        long n = strtol(given, &end, 10);
        if (*given && *end == 0 && errno == 0 && n >= 0 && n <= maxPoolThreads) return (int)n;
    }
    cpu_set_t cpus;
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    int quota = quotaCores();
    if (quota > 0 && quota < cores) cores = quota;
    return cores < 1 ? 1 : cores > maxPoolThreads ? maxPoolThreads : cores;
}

// Under the lock.
void settle() {
    if (pool.size >= 0) return;
    pthread_once(&forkHandlersOnce, registerForkHandlers);
    pool.size = defaultSize();
}

void unlink(PoolJob *job) {
    if (job->previous) job->previous->next = job->next;
    else pool.head = job->next;
    if (job->next) job->next->previous = job->previous;
    else pool.tail = job->previous;
    job->previous = job->next = nullptr;
    job->queued = false;
    pool.queued--;
    pool.anyQueued.store(pool.queued > 0, std::memory_order_relaxed);
}

void *poolThreadMain(void *) {
    pthread_mutex_lock(&pool.lock);
    for (;;) {
        bool timedOut = false;
        while (!pool.head && pool.threads <= pool.size && !timedOut) {
            struct timespec until;
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_sec += idleSeconds;
            pool.idle++;
            timedOut = pthread_cond_timedwait(&pool.work, &pool.lock, &until) == ETIMEDOUT;
            pool.idle--;
        }
        if (pool.threads > pool.size || !pool.head) break;  // fewer wanted, or idle too long
        PoolJob *job = pool.head;
        unlink(job);
        pthread_mutex_unlock(&pool.lock);
        job->run(job);  // may free the job: not touched after this
        pthread_mutex_lock(&pool.lock);
    }
    pool.threads--;
    pthread_mutex_unlock(&pool.lock);
    return nullptr;
}

}  // namespace

bool poolSubmit(PoolJob *job) {
    pthread_mutex_lock(&pool.lock);
    settle();
    if (pool.size == 0) {
        pthread_mutex_unlock(&pool.lock);
        return false;
    }
    job->next = nullptr;
    job->previous = pool.tail;
    if (pool.tail) pool.tail->next = job;
    else pool.head = job;
    pool.tail = job;
    job->queued = true;
    pool.queued++;
    pool.anyQueued.store(true, std::memory_order_relaxed);
    if (pool.queued > pool.idle && pool.threads < pool.size) {
        pthread_t thread;
        if (startLibraryThread(&thread, "kestro-worker", poolThreadMain, nullptr)) {
            pthread_detach(thread);
            pool.threads++;
        }
    }
    pthread_cond_signal(&pool.work);
    // With no thread at all to run it, the job is the caller's to run.
    bool accepted = pool.threads > 0;
    if (!accepted) unlink(job);
    pthread_mutex_unlock(&pool.lock);
    return accepted;
}

bool poolHasQueuedJobs() { return pool.anyQueued.load(std::memory_order_relaxed); }

bool poolWithdraw(PoolJob *job) {
    pthread_mutex_lock(&pool.lock);
    bool wasQueued = job->queued;
    if (wasQueued) unlink(job);
    pthread_mutex_unlock(&pool.lock);
    return wasQueued;
}

int poolSize() {
    pthread_mutex_lock(&pool.lock);
    settle();
    int size = pool.size;
    pthread_mutex_unlock(&pool.lock);
    return size;
}

bool poolSetSize(int size) {
    if (size < -1 || size > maxPoolThreads) return false;
    pthread_mutex_lock(&pool.lock);
    pthread_once(&forkHandlersOnce, registerForkHandlers);
    pool.size = size == -1 ? defaultSize() : size;
    // Threads beyond the size end once their job is done (one reading a
    // pipe may wait on it for long: nothing waits for them here).
    pthread_cond_broadcast(&pool.work);
    pthread_mutex_unlock(&pool.lock);
    return true;
}

}  // namespace kestro_internal

int kestroSetWorkerThreads(int threads) {
    if (!kestro_internal::poolSetSize(threads)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int kestroWorkerThreads(void) { return kestro_internal::poolSize(); }
