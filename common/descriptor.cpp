#include "common/descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace brenlo {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = other.release();
    }
    return *this;
}

Descriptor::~Descriptor() {
    close();
}

int Descriptor::release() {
    int released = descriptor_;
    descriptor_ = -1;
    return released;
}

int Descriptor::close() {
    if (descriptor_ < 0) return 0;
    // Linux releases the descriptor even when close fails: never close twice.
    int result = ::close(release());
    return result < 0 ? errno : 0;
}

}  // namespace brenlo
