/*
 * Backs valueLock with the fork-held mutex kept for the ValueLock tag.
 */
#include "common/guarded.h"

#include "common/fork.h"

namespace brenlo {

std::mutex& valueLock() {
    return forkHeldMutex<struct ValueLock>();
}

}  // namespace brenlo
