#pragma once

namespace brenlo {

// Owns one file descriptor (a socket, a pipe end) and closes it once, in its
// destructor at the latest.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : descriptor_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();

    int get() const { return descriptor_; }
    bool isOpen() const { return descriptor_ >= 0; }
    int release();
    // Closes now; the descriptor is given up whatever the result. Returns 0,
    // or the errno of a failed close.
    int close();

private:
    int descriptor_ = -1;
};

}  // namespace brenlo
