#include "mpool/file_lock.h"

#include <sys/file.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace {

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// How long before a waiter is told.
constexpr double NOTICE_AFTER = 1.0;

}  // namespace

int wait_until(wait_look_fn look, void *arg, int lock_wait, lock_waiter *waiter) {
    int got = look(arg, false);
    if (got != 0) return got > 0 ? 0 : -1;
    if (lock_wait == LOCK_WAIT_NONE) return errno = EWOULDBLOCK, -1;
    // A bounded wait polls, and so does an unbounded one until the waiter has
    // been told; then its looks may block. A caught signal ends the wait
    // (EINTR), so the program can act on it: it interrupts a pause or a
    // blocking look, and one that came between two looks has set the stop
    // flag, seen before the next pause. With a stop flag the looks never
    // block, as a signal just before a blocking look would not end it.
    const double start = now_seconds();
    const bool bounded = lock_wait > 0;
    const volatile std::sig_atomic_t *stop = waiter != nullptr ? waiter->stop : nullptr;
    bool told = waiter == nullptr || waiter->notice == nullptr || waiter->told;
    long pause_ns = 1000000;  // 1 ms, doubling to 50 ms
    for (;;) {
        if (stop != nullptr && *stop != 0) return errno = EINTR, -1;
        const double waited = now_seconds() - start;
        if (!told && waited >= NOTICE_AFTER) {
            waiter->notice(waiter->arg, waiter->path);
            told = waiter->told = true;
        }
        if (!bounded && told && stop == nullptr) {
            got = look(arg, true);
            if (got != 0) return got > 0 ? 0 : -1;
        }
        if (bounded && waited >= lock_wait) return errno = EWOULDBLOCK, -1;
        // The pause ends no later than the wait or the notice is due.
        long ns = pause_ns;
        if (bounded || !told) {
            double left = bounded ? lock_wait - waited : NOTICE_AFTER - waited;
            if (!told) left = std::min(left, NOTICE_AFTER - waited);
            if (static_cast<double>(ns) > left * 1e9) ns = static_cast<long>(left * 1e9) + 1;
        }
        struct timespec ts = {ns / 1000000000, ns % 1000000000};
        if (nanosleep(&ts, nullptr) != 0 && errno == EINTR) return -1;
        if (pause_ns < 50000000) pause_ns *= 2;
        got = look(arg, false);
        if (got != 0) return got > 0 ? 0 : -1;
    }
}

namespace {

struct lock_look {
    file_ops *ops;
    int fd;
    int operation;
};

// A look of take_lock: the lock taken, without blocking unless `block`.
int try_lock(void *arg, bool block) {
    const auto *l = static_cast<const lock_look *>(arg);
    if (l->ops->flock(l->ops, l->fd, l->operation | (block ? 0 : LOCK_NB)) == 0) return 1;
    return errno == EWOULDBLOCK && !block ? 0 : -1;
}

}  // namespace

int take_lock(file_ops *ops, int fd, int operation, int lock_wait, lock_waiter *waiter) {
    lock_look l = {ops, fd, operation};
    return wait_until(try_lock, &l, lock_wait, waiter);
}
