#pragma once

#include <cstdint>
#include <mutex>

#include "media/ffmpeg.h"

namespace brenlo {

// Holder of at most one reference to an FFmpeg picture. Copies take a new
// reference to the same picture, so they share its pixel memory.
//
// The stream's picture is replaced by its worker while Python reads it. Every
// read, copy and replacement of the held picture therefore goes through one
// process-wide hand-over lock, held only to look at or swap a pointer and
// never while waiting for anything else (the interpreter lock included).
class Frame {
public:
    Frame();
    Frame(const Frame& other);
    Frame(Frame&& other) noexcept = default;
    // Drops the held picture first, then takes a new reference to `other`'s:
    // when FFmpeg has no memory for it, this Frame is left without a picture.
    Frame& operator=(const Frame& other);

    bool is_null() const;
    int64_t pts() const;
    int32_t width() const;
    int32_t height() const;
    int32_t stride() const;
    uint64_t channels() const;
    int32_t mb_samples() const;

    // Takes over `picture` (its one reference passes to this Frame) and drops
    // the reference to the picture held before.
    void replace(PicturePtr picture);

    // Calls `look` with the held picture (or null) under the hand-over lock.
    // The picture may be replaced as soon as `look` returns.
    template <class Look>
    auto inspect(Look&& look) const {
        std::lock_guard<std::mutex> lock(handoverMutex());
        return look(static_cast<const AVFrame*>(picture_.get()));
    }

private:
    static std::mutex& handoverMutex();

    PicturePtr picture_;
};

}  // namespace brenlo
