// kestro: the failure path. Every failure that ends a library call goes
// through raiseError, which hands it to the calling thread's handler; the
// default handler prints the message and ends the process with status 1.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestro_private.h"

namespace {

// One handler per thread, so that a wrapper's handler covers its own calls
// and no one else's. A wrapper sets and restores it around every call, so
// it is one block found once per call, in the initial-exec model: from the
// shared library the default model calls __tls_get_addr at every access,
// which made each wrapped call several times dearer.
struct ThreadHandler {
    kestroErrorHandler handler = nullptr;
    void *context = nullptr;
};
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local ThreadHandler threadHandler;

struct ThreadWarningHandler {
    kestroWarningHandler handler = nullptr;
    void *context = nullptr;
};
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local ThreadWarningHandler threadWarningHandler;

}  // namespace

void kestroSetWarningHandler(kestroWarningHandler handler, void *context) {
    threadWarningHandler = ThreadWarningHandler{handler, handler ? context : nullptr};
}

kestroWarningHandler kestroGetWarningHandler(void **context) {
    ThreadWarningHandler current = threadWarningHandler;
    if (context) *context = current.context;
    return current.handler;
}

void kestroSetErrorHandler(kestroErrorHandler handler, void *context) {
    threadHandler = ThreadHandler{handler, handler ? context : nullptr};
}

kestroErrorHandler kestroGetErrorHandler(void **context) {
    ThreadHandler current = threadHandler;
    if (context) *context = current.context;
    return current.handler;
}

namespace kestro_internal {

void raiseError(kestroErrorKind kind, int code, const char *filename, const char *format, ...) {
    // The message lives on this frame: the handler copies what it keeps.
    char message[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    size_t length = strlen(message);
    bool newline = length > 0 && message[length - 1] == '\n';
    if (newline) message[length - 1] = 0;
    if (threadHandler.handler) {
        kestroError error = {kind, code, filename, message};
        threadHandler.handler(&error, threadHandler.context);
    }
    if (newline) message[length - 1] = '\n';
    fputs(message, stderr);
    exit(1);
}

void warn(kestroErrorKind kind, const char *filename, const char *format, ...) {
    char message[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    size_t length = strlen(message);
    if (length > 0 && message[length - 1] == '\n') message[--length] = 0;
    if (threadWarningHandler.handler) {
        kestroError warning = {kind, 0, filename, message};
        threadWarningHandler.handler(&warning, threadWarningHandler.context);
        return;
    }
    fprintf(stderr, "Warning: %s\n", message);
}

}  // namespace kestro_internal
