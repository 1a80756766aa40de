#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/guarded.h"

using namespace brenlo;
using namespace std::chrono_literals;

namespace {

// A value whose copy holds the copying thread inside Guarded's lock until
// `release` is set.
struct SlowCopy {
    static inline std::atomic<bool> copying{false};
    static inline std::atomic<bool> release{false};

    SlowCopy() = default;
    SlowCopy(const SlowCopy&) {
        copying = true;
        while (!release) std::this_thread::sleep_for(1ms);
    }
    SlowCopy& operator=(const SlowCopy&) = default;
};

// fork() while another thread is inside the lock of a Guarded value: the
// child must be able to use the value, although that thread does not exist
// there. The fork waits for the copy to end instead.
TEST(Guarded, AForkedChildNeverInheritsItsLockTaken) {
    Guarded<SlowCopy> value;
    std::thread reader([&value] { value.load(); });
    while (!SlowCopy::copying) std::this_thread::sleep_for(1ms);
    std::thread releaser([] {
        std::this_thread::sleep_for(100ms);
        SlowCopy::release = true;
    });

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);  // a lock left taken hangs the child: end it
        value.store(SlowCopy());
        Callback<std::function<void()>> callback;
        callback.set([] {});
        _exit(callback.snapshot() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the child hung on the lock";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    reader.join();
    releaser.join();
}

}  // namespace
