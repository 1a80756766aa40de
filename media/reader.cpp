#include "media/reader.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "media/error.h"

namespace brenlo {

int Reader::checkTimeout(void* context) {
    auto* reader = static_cast<Reader*>(context);
    if (reader->abandoned_) return 1;
    int64_t elapsed = static_cast<int64_t>(time(nullptr)) - reader->start_time_;
    return elapsed > 5 ? 1 : 0;
}

Reader::Reader(const std::string& filename, const std::atomic<bool>& abandoned)
    : start_time_(static_cast<int64_t>(time(nullptr))), abandoned_(abandoned) {
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "timeout", 5000000, 0);  // microseconds
    AVFormatContext* opened = nullptr;
    int result = avformat_open_input(&opened, filename.c_str(), nullptr, &options);
    av_dict_free(&options);  // entries the open did not use are dropped
    checkResult(result, AVFORMAT_OPEN_INPUT);
    format_context_.reset(opened);

    format_context_->interrupt_callback.callback = checkTimeout;
    format_context_->interrupt_callback.opaque = this;

    // The limit bounds each blocking operation, not the life of the input:
    // a live source plays for as long as it lasts.
    restartClock();
    checkResult(avformat_find_stream_info(format_context_.get(), nullptr), AVFORMAT_FIND_STREAM_INFO);

    packet_.reset(av_packet_alloc());
    checkNull(packet_.get(), AV_PACKET_ALLOC);
}

PacketPtr Reader::readPacket(const std::atomic<bool>& running) {
    restartClock();
    int result = av_read_frame(format_context_.get(), packet_.get());
    // EAGAIN is "nothing now": read again after a short pause, as the ffmpeg
    // command does, within the same time limit as the first try.
    while (result == AVERROR(EAGAIN) && !checkTimeout(this)) {
        if (!running || abandoned_) return nullptr;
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
    start_time_ = static_cast<int64_t>(time(nullptr));
}

}  // namespace brenlo
