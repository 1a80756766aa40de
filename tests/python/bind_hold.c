/* Preloaded into a child interpreter (children.run_python(preload=...)):
 * holds every bind() to one port until the test lets it go, so that a
 * start() can be caught while it sets its socket up. The child steers it
 * through ctypes:
 *
 *   bind_hold_arm(port)        hold the binds to `port` from now on
 *   bind_hold_wait(count, ms)  waits, at most `ms`, until `count` binds have
 *                              come in since the arming; returns how many have
 *   bind_hold_release(count)   lets `count` more of them go on, held now or
 *                              coming later
 *   bind_hold_disarm()         holds nothing more and lets every held one go
 *
 * A held bind goes on by itself after 10 s, so that a test that never lets
 * it go fails instead of hanging. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/socket.h>
#include <time.h>

#define HOLD_LIMIT_MS 10000

typedef int (*BindFunction)(int, const struct sockaddr *, socklen_t);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed;  /* on the monotonic clock, made at load */
static int armed_port = -1;
static unsigned armings;        /* a bind held under an earlier arming goes on */
static unsigned entered;        /* binds to the port since the arming */
static unsigned released;       /* of those, how many may go on */
static BindFunction real_bind;

__attribute__((constructor)) static void set_up(void) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&changed, &attributes);
    pthread_condattr_destroy(&attributes);
    real_bind = (BindFunction)dlsym(RTLD_NEXT, "bind");
}

static struct timespec after(int ms) {
    struct timespec when;
    clock_gettime(CLOCK_MONOTONIC, &when);
    when.tv_sec += ms / 1000;
    when.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (when.tv_nsec >= 1000000000L) {
        when.tv_sec += 1;
        when.tv_nsec -= 1000000000L;
    }
    return when;
}

static int port_of(const struct sockaddr *address, socklen_t length) {
    if (address == NULL) return -1;
    if (address->sa_family == AF_INET && length >= sizeof(struct sockaddr_in)) {
        return ntohs(((const struct sockaddr_in *)address)->sin_port);
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(struct sockaddr_in6)) {
        return ntohs(((const struct sockaddr_in6 *)address)->sin6_port);
    }
    return -1;
}

int bind(int socket, const struct sockaddr *address, socklen_t length) {
    pthread_mutex_lock(&lock);
    if (armed_port >= 0 && port_of(address, length) == armed_port) {
        unsigned turn = entered++;
        unsigned arming = armings;
        struct timespec deadline = after(HOLD_LIMIT_MS);
        pthread_cond_broadcast(&changed);
        while (armings == arming && released <= turn) {
            if (pthread_cond_timedwait(&changed, &lock, &deadline) == ETIMEDOUT) break;
        }
    }
    pthread_mutex_unlock(&lock);
    if (real_bind == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real_bind(socket, address, length);
}

void bind_hold_arm(int port) {
    pthread_mutex_lock(&lock);
    armed_port = port;
    ++armings;
    entered = 0;
    released = 0;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

unsigned bind_hold_wait(unsigned count, int ms) {
    pthread_mutex_lock(&lock);
    struct timespec deadline = after(ms);
    while (entered < count) {
        if (pthread_cond_timedwait(&changed, &lock, &deadline) == ETIMEDOUT) break;
    }
    unsigned seen = entered;
    pthread_mutex_unlock(&lock);
    return seen;
}

void bind_hold_release(unsigned count) {
    pthread_mutex_lock(&lock);
    released += count;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

void bind_hold_disarm(void) {
    pthread_mutex_lock(&lock);
    armed_port = -1;
    ++armings;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}
