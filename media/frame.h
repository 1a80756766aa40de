#pragma once

#include <cstdint>
#include <mutex>

#include "ffmpeg.h"

namespace brenlo {

// Holder of at most one reference to an FFmpeg picture. Copies take a new
// reference to the same picture, so they share its pixel memory.
//
// The stream's picture is replaced by its worker while Python reads it. Every
// read, copy and replacement of `av_frame` therefore goes through one
// process-wide hand-over lock, held only to look at or swap a pointer and
// never while waiting for anything else (the interpreter lock included).
class Frame {
public:
    AVFrame* av_frame = nullptr;

    Frame();
    Frame(const Frame& other);
    Frame(Frame&& other) noexcept;
    Frame& operator=(const Frame& other);
    ~Frame();

    bool is_null() const;
    int64_t pts() const;
    int32_t width() const;
    int32_t height() const;
    int32_t stride() const;
    uint64_t channels() const;
    int32_t mb_samples() const;

    // Takes over `picture` (its one reference passes to this Frame) and drops
    // the reference to the picture held before.
    void replace(AVFrame* picture);

    // Calls `look` with the held picture (or null) under the hand-over lock.
    template <class Look>
    auto inspect(Look&& look) const {
        std::lock_guard<std::mutex> lock(handoverMutex());
        return look(static_cast<const AVFrame*>(av_frame));
    }

    static std::mutex& handoverMutex();
};

// A new reference to `source`: FFmpeg's clone for a picture with buffers; a
// new empty picture with the same properties for one without (FFmpeg's clone
// refuses those). Null when FFmpeg runs out of memory.
AVFrame* copyPicture(const AVFrame* source);

}  // namespace brenlo
