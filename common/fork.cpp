/*
 * Counts forks in the child through an atfork handler that the first call registers once.
 */
#include "common/fork.h"

#include <atomic>

namespace brenlo {

std::uint64_t forkGeneration() {
    static std::atomic<std::uint64_t> forks{0};
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { ++forks; }); });
    return forks.load();
}

}  // namespace brenlo
