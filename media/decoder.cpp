/*
 * Opens a decoder for the input's best video stream and turns packets into pictures through
 * FFmpeg's send/receive loop. The constructor picks the stream and its codec, copies the stream's
 * parameters into a fresh context and opens it. decode and drain then feed that context and pass
 * each finished picture to the caller's action, reusing one picture record that the next receive
 * overwrites.
 */
#include "media/decoder.h"

#include "media/error.h"

namespace brenlo {

Decoder::Decoder(Reader& reader) : reader_(reader) {
    const char* media_name = av_get_media_type_string(media_type_);
    type_name_ = media_name ? media_name : "unknown media type";

    // A negative result is an error that checkResult throws, so from here on stream_index_ is a
    // valid index for the streams array read below and by timeBase.
    stream_index_ = av_find_best_stream(reader_.formatContext(), media_type_, -1, -1, &codec_, 0);
    checkResult(stream_index_, AV_FIND_BEST_STREAM);

    codec_context_.reset(avcodec_alloc_context3(codec_));
    checkNull(codec_context_.get(), AVCODEC_ALLOC_CONTEXT3);
    const AVStream* stream = reader_.formatContext()->streams[stream_index_];
    checkResult(avcodec_parameters_to_context(codec_context_.get(), stream->codecpar),
                AVCODEC_PARAMETERS_TO_CONTEXT);
    checkResult(avcodec_open2(codec_context_.get(), codec_, nullptr), AVCODEC_OPEN2);

    decoded_.reset(av_frame_alloc());
    checkNull(decoded_.get(), AV_FRAME_ALLOC);
}

void Decoder::decode(const AVPacket* packet, const Action& action) {
    checkResult(avcodec_send_packet(codec_context_.get(), packet), AVCODEC_SEND_PACKET);
    receiveAll(action);
}

void Decoder::drain(const Action& action) {
    // An empty packet asks the decoder for the pictures it still holds.
    checkResult(avcodec_send_packet(codec_context_.get(), nullptr), AVCODEC_SEND_PACKET);
    receiveAll(action);
}

AVRational Decoder::timeBase() const {
    return reader_.formatContext()->streams[stream_index_]->time_base;
}

void Decoder::receiveAll(const Action& action) {
    while (true) {
        int result = avcodec_receive_frame(codec_context_.get(), decoded_.get());
        // EAGAIN means the decoder needs another packet, and EOF means a drain is complete; both
        // end this call without error.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        if (result < 0) throw MediaError("error during decoding : " + errorText(result), result);
        // The next receive overwrites decoded_, so an action that keeps the picture must take its
        // own reference.
        action(decoded_.get());
    }
}

}  // namespace brenlo
