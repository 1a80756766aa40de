#pragma once

#include <functional>
#include <string>

#include "ffmpeg.h"
#include "reader.h"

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

    Reader& reader;
    AVMediaType media_type = AVMEDIA_TYPE_VIDEO;
    std::string type_name;
    int stream_index = -1;
    const AVCodec* codec = nullptr;
    CodecContextPtr codec_context;
    PicturePtr decoded;

private:
    void receiveAll(const Action& action);
};

}  // namespace brenlo
