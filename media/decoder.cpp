#include "decoder.h"

#include "error.h"

namespace brenlo {

Decoder::Decoder(Reader& reader) : reader(reader) {
    const char* media_name = av_get_media_type_string(media_type);
    type_name = media_name ? media_name : "unknown media type";

    stream_index = av_find_best_stream(reader.format_context.get(), media_type, -1, -1, &codec, 0);
    checkResult(stream_index, AV_FIND_BEST_STREAM);

    codec_context.reset(avcodec_alloc_context3(codec));
    checkNull(codec_context.get(), AVCODEC_ALLOC_CONTEXT3);
    const AVStream* stream = reader.format_context->streams[stream_index];
    checkResult(avcodec_parameters_to_context(codec_context.get(), stream->codecpar),
                AVCODEC_PARAMETERS_TO_CONTEXT);
    checkResult(avcodec_open2(codec_context.get(), codec, nullptr), AVCODEC_OPEN2);

    decoded.reset(av_frame_alloc());
    checkNull(decoded.get(), AV_FRAME_ALLOC);
}

void Decoder::decode(const AVPacket* packet, const Action& action) {
    checkResult(avcodec_send_packet(codec_context.get(), packet), AVCODEC_SEND_PACKET);
    receiveAll(action);
}

void Decoder::drain(const Action& action) {
    // An empty packet asks the decoder for the pictures it still holds.
    checkResult(avcodec_send_packet(codec_context.get(), nullptr), AVCODEC_SEND_PACKET);
    receiveAll(action);
}

AVRational Decoder::timeBase() const {
    return reader.format_context->streams[stream_index]->time_base;
}

void Decoder::receiveAll(const Action& action) {
    while (true) {
        int result = avcodec_receive_frame(codec_context.get(), decoded.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        if (result < 0) throw MediaError("error during decoding : " + errorText(result), result);
        action(decoded.get());
    }
}

}  // namespace brenlo
