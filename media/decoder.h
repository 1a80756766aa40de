#pragma once

#include <functional>
#include <string>

#include "media/ffmpeg.h"
#include "media/reader.h"

namespace brenlo {

// The decoder of the input's best video stream.
class Decoder {
public:
    using Action = std::function<void(AVFrame*)>;

    explicit Decoder(Reader& reader);
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Sends `packet` and calls `action` with each picture it completes.
    void decode(const AVPacket* packet, const Action& action);
    // At the end of input: calls `action` with every picture still held.
    void drain(const Action& action);

    AVRational timeBase() const;
    // FFmpeg's name of the media type ("video").
    const std::string& typeName() const { return type_name_; }
    // The input's stream that this decoder serves.
    int streamIndex() const { return stream_index_; }
    // The opened decoder: the picture format it has seen so far.
    const AVCodecContext& codecContext() const { return *codec_context_; }

private:
    void receiveAll(const Action& action);

    Reader& reader_;
    AVMediaType media_type_ = AVMEDIA_TYPE_VIDEO;
    std::string type_name_;
    int stream_index_ = -1;
    const AVCodec* codec_ = nullptr;
    CodecContextPtr codec_context_;
    PicturePtr decoded_;
};

}  // namespace brenlo
