#include "media/reader.h"

#include <chrono>
#include <thread>
#include <utility>

#include "media/error.h"

namespace brenlo {
namespace {

// Whole seconds of the monotonic clock: a change of the wall clock neither
// cuts an operation short nor stretches it.
int64_t monotonicSeconds() {
    auto since_start = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
}

}  // namespace

int Reader::checkTimeout(void* context) {
    auto* reader = static_cast<Reader*>(context);
    if (reader->stopping_()) return 1;
    return monotonicSeconds() - reader->start_time_ > 5 ? 1 : 0;
}

Reader::Reader(const std::string& filename, std::function<bool()> stopping)
    : start_time_(monotonicSeconds()), stopping_(std::move(stopping)) {
    // The callback goes in before the open: FFmpeg copies it into the I/O
    // layer there, so the open, the probe and every socket read consult it.
    FormatContextPtr blank(avformat_alloc_context());
    checkNull(blank.get(), AVFORMAT_ALLOC_CONTEXT);
    blank->interrupt_callback.callback = checkTimeout;
    blank->interrupt_callback.opaque = this;

    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "timeout", 5000000, 0);  // microseconds
    // The open takes the context over: a failed open frees it.
    AVFormatContext* opened = blank.release();
    int result = avformat_open_input(&opened, filename.c_str(), nullptr, &options);
    av_dict_free(&options);  // entries the open did not use are dropped
    checkResult(result, AVFORMAT_OPEN_INPUT);
    format_context_.reset(opened);

    // The limit bounds each blocking operation, not the life of the input:
    // a live source plays for as long as it lasts.
    restartClock();
    checkResult(avformat_find_stream_info(format_context_.get(), nullptr), AVFORMAT_FIND_STREAM_INFO);

    packet_.reset(av_packet_alloc());
    checkNull(packet_.get(), AV_PACKET_ALLOC);
}

PacketPtr Reader::readPacket() {
    restartClock();
    int result = av_read_frame(format_context_.get(), packet_.get());
    // EAGAIN is "nothing now": read again after a short pause, as the ffmpeg
    // command does, within the same time limit as the first try.
    while (result == AVERROR(EAGAIN) && !checkTimeout(this)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        result = av_read_frame(format_context_.get(), packet_.get());
    }
    checkResult(result, AV_READ_FRAME);
    PacketPtr next(av_packet_alloc());
    checkNull(next.get(), AV_PACKET_ALLOC);
    av_packet_move_ref(next.get(), packet_.get());
    return next;
}

void Reader::restartClock() {
    start_time_ = monotonicSeconds();
}

}  // namespace brenlo
