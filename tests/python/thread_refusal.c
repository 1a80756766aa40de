/* Preloaded into a child interpreter (children.run_python(preload=...)):
 * makes pthread_create() fail with EAGAIN, as at a thread or memory limit,
 * for one thread's calls only, so that a start() can be refused its worker
 * while the interpreter's other threads, and those that workers and FFmpeg
 * make, are made as usual. The child steers it through ctypes:
 *
 *   thread_refusal_arm()     refuses every thread that the calling thread
 *                            makes from now on
 *   thread_refusal_disarm()  refuses nothing more to the calling thread;
 *                            returns how many it refused since the arming
 *
 * Both flags are the thread's own, so nothing is shared and no lock is
 * taken on the way to the real pthread_create(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stddef.h>

typedef int (*CreateFunction)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

static __thread int armed;
static __thread unsigned refused;
static CreateFunction real_create;

__attribute__((constructor)) static void set_up(void) {
    real_create = (CreateFunction)dlsym(RTLD_NEXT, "pthread_create");
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *), void *argument) {
    if (armed) {
        ++refused;
        return EAGAIN;  /* returned, not set in errno, as pthread_create() does */
    }
    if (real_create == NULL) return ENOSYS;
    return real_create(thread, attributes, start, argument);
}

void thread_refusal_arm(void) {
    armed = 1;
    refused = 0;
}

unsigned thread_refusal_disarm(void) {
    armed = 0;
    return refused;
}
