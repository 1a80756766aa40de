#include "reader.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "error.h"

namespace brenlo {

int check_timeout(void* context) {
    auto* reader = static_cast<Reader*>(context);
    if (reader->abandoned) return 1;
    int64_t elapsed = static_cast<int64_t>(time(nullptr)) - reader->start_time;
    return elapsed > 5 ? 1 : 0;
}

Reader::Reader(const std::string& filename, const std::atomic<bool>& abandoned)
    : start_time(static_cast<int64_t>(time(nullptr))), abandoned(abandoned) {
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "timeout", 5000000, 0);  // microseconds
    AVFormatContext* opened = nullptr;
    int result = avformat_open_input(&opened, filename.c_str(), nullptr, &options);
    av_dict_free(&options);  // entries the open did not use are dropped
    checkResult(result, AVFORMAT_OPEN_INPUT);
    format_context.reset(opened);

    format_context->interrupt_callback.callback = check_timeout;
    format_context->interrupt_callback.opaque = this;

    // The limit bounds each blocking operation, not the life of the input:
    // a live source plays for as long as it lasts.
    restartClock();
    checkResult(avformat_find_stream_info(format_context.get(), nullptr), AVFORMAT_FIND_STREAM_INFO);
    video_stream = av_find_best_stream(format_context.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);

    packet.reset(av_packet_alloc());
    checkNull(packet.get(), AV_PACKET_ALLOC);
}

PacketPtr Reader::readPacket(const std::atomic<bool>& running) {
    restartClock();
    int result = av_read_frame(format_context.get(), packet.get());
    // EAGAIN is "nothing now": read again after a short pause, as the ffmpeg
    // command does, within the same time limit as the first try.
    while (result == AVERROR(EAGAIN) && !check_timeout(this)) {
        if (!running || abandoned) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        result = av_read_frame(format_context.get(), packet.get());
    }
    checkResult(result, AV_READ_FRAME);
    PacketPtr next(av_packet_alloc());
    checkNull(next.get(), AV_PACKET_ALLOC);
    av_packet_move_ref(next.get(), packet.get());
    return next;
}

void Reader::restartClock() {
    start_time = static_cast<int64_t>(time(nullptr));
}

}  // namespace brenlo
