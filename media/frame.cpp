#include "media/frame.h"

#include <utility>

#include "common/fork.h"
#include "media/error.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace brenlo {

namespace {

// A new reference to `source`: FFmpeg's clone for a picture with buffers; a
// new empty picture with the same properties for one without (FFmpeg's clone
// refuses those). Null when FFmpeg runs out of memory.
PicturePtr copyPicture(const AVFrame* source) {
    if (source->buf[0] != nullptr) return PicturePtr(av_frame_clone(source));

    PicturePtr copy(av_frame_alloc());
    if (!copy) return nullptr;
    if (av_frame_copy_props(copy.get(), source) < 0) return nullptr;
    if (av_channel_layout_copy(&copy->ch_layout, &source->ch_layout) < 0) return nullptr;
    copy->format = source->format;
    copy->width = source->width;
    copy->height = source->height;
    copy->nb_samples = source->nb_samples;
    return copy;
}

}  // namespace

std::mutex& Frame::handoverMutex() {
    // Held across fork(), so that a child never inherits it taken by a worker
    // thread that does not exist there.
    return forkHeldMutex<struct Handover>();
}

Frame::Frame() : picture_(av_frame_alloc()) {
    checkNull(picture_.get(), AV_FRAME_ALLOC);
}

Frame::Frame(const Frame& other) {
    bool source_held;
    {
        std::lock_guard<std::mutex> lock(handoverMutex());
        source_held = other.picture_ != nullptr;
        if (source_held) picture_ = copyPicture(other.picture_.get());
    }
    // A copy of a Frame without a picture is a Frame without a picture.
    if (source_held) checkNull(picture_.get(), AV_FRAME_CLONE);
}

Frame& Frame::operator=(const Frame& other) {
    if (this == &other) return *this;
    PicturePtr released;
    bool source_held;
    const AVFrame* copy = nullptr;
    {
        std::lock_guard<std::mutex> lock(handoverMutex());
        released = std::move(picture_);
        source_held = other.picture_ != nullptr;
        if (source_held) picture_ = copyPicture(other.picture_.get());
        copy = picture_.get();
    }
    released.reset();  // outside the lock, before a failed copy is reported
    if (source_held) checkNull(copy, AV_FRAME_CLONE);
    return *this;
}

void Frame::replace(PicturePtr picture) {
    {
        std::lock_guard<std::mutex> lock(handoverMutex());
        std::swap(picture_, picture);
    }
    // the previous picture is freed here, after the lock
}

bool Frame::is_null() const {
    return inspect([](const AVFrame* picture) { return picture == nullptr; });
}

int64_t Frame::pts() const {
    return inspect([](const AVFrame* picture) { return picture ? picture->pts : AV_NOPTS_VALUE; });
}

int32_t Frame::width() const {
    return inspect([](const AVFrame* picture) { return picture ? picture->width : 0; });
}

int32_t Frame::height() const {
    return inspect([](const AVFrame* picture) { return picture ? picture->height : 0; });
}

int32_t Frame::stride() const {
    return inspect([](const AVFrame* picture) { return picture ? picture->linesize[0] : 0; });
}

uint64_t Frame::channels() const {
    return inspect([](const AVFrame* picture) {
        return picture ? static_cast<uint64_t>(picture->ch_layout.nb_channels) : uint64_t{0};
    });
}

int32_t Frame::mb_samples() const {
    return inspect([](const AVFrame* picture) { return picture ? picture->nb_samples : 0; });
}

}  // namespace brenlo
