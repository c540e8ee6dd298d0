// kestro: the library's worker threads (the gzip input's inflater, the BGZF
// output's compressors) are started in one way.

#include <pthread.h>
#include <signal.h>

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

}  // namespace kestro_internal
