#include "common/guarded.h"

#include "common/fork_lock.h"

namespace brenlo {

std::mutex& valueLock() {
    return forkHeldMutex<struct ValueLock>();
}

}  // namespace brenlo
