#include "frame.h"

#include <pthread.h>

#include "error.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace brenlo {

namespace {

std::mutex& handover() {
    static auto* mutex = new std::mutex;  // never destroyed: workers may hand over late
    return *mutex;
}

void lockHandover() {
    handover().lock();
}

void unlockHandover() {
    handover().unlock();
}

}  // namespace

std::mutex& Frame::handoverMutex() {
    // Held across fork(), so that a child never inherits it taken by a worker
    // thread that does not exist there.
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(&lockHandover, &unlockHandover, &unlockHandover); });
    return handover();
}

AVFrame* copyPicture(const AVFrame* source) {
    if (source->buf[0] != nullptr) return av_frame_clone(source);

    PicturePtr copy(av_frame_alloc());
    if (!copy) return nullptr;
    if (av_frame_copy_props(copy.get(), source) < 0) return nullptr;
    if (av_channel_layout_copy(&copy->ch_layout, &source->ch_layout) < 0) return nullptr;
    copy->format = source->format;
    copy->width = source->width;
    copy->height = source->height;
    copy->nb_samples = source->nb_samples;
    return copy.release();
}

Frame::Frame() : av_frame(av_frame_alloc()) {
    checkNull(av_frame, AV_FRAME_ALLOC);
}

Frame::Frame(const Frame& other) {
    bool source_held;
    {
        std::lock_guard<std::mutex> lock(handoverMutex());
        source_held = other.av_frame != nullptr;
        if (source_held) av_frame = copyPicture(other.av_frame);
    }
    // A copy of a Frame without a picture is a Frame without a picture.
    if (source_held) checkNull(av_frame, AV_FRAME_CLONE);
}

Frame::Frame(Frame&& other) noexcept : av_frame(other.av_frame) {
    other.av_frame = nullptr;
}

Frame& Frame::operator=(const Frame& other) {
    if (this == &other) return *this;
    AVFrame* released;
    bool source_held;
    {
        std::lock_guard<std::mutex> lock(handoverMutex());
        released = av_frame;
        source_held = other.av_frame != nullptr;
        av_frame = source_held ? copyPicture(other.av_frame) : nullptr;
    }
    av_frame_free(&released);
    if (source_held) checkNull(av_frame, AV_FRAME_CLONE);
    return *this;
}

Frame::~Frame() {
    if (av_frame != nullptr) av_frame_free(&av_frame);
}

void Frame::replace(AVFrame* picture) {
    {
        std::lock_guard<std::mutex> lock(handoverMutex());
        std::swap(av_frame, picture);
    }
    if (picture != nullptr) av_frame_free(&picture);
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
