#pragma once

#include <stdexcept>
#include <string>

#include "media/decoder.h"
#include "media/ffmpeg.h"
#include "media/frame.h"

namespace brenlo {

// What the buffer source must be told about the pictures it is fed.
struct PictureFormat {
    int width = 0;
    int height = 0;
    AVPixelFormat pixel_format = AV_PIX_FMT_NONE;
    AVRational sample_aspect_ratio{0, 1};

    static PictureFormat of(const AVCodecContext& context);
    static PictureFormat of(const AVFrame& picture);
    // False while the decoder has not yet seen a picture's parameters.
    bool known() const;
    bool operator==(const PictureFormat& other) const;
    bool operator!=(const PictureFormat& other) const { return !(*this == other); }
};

// A graph that cannot be built. It ends the worker wherever it happens,
// unlike the failures of single pictures.
class FilterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Filter graph "buffer" -> description -> "buffersink" that converts decoded
// pictures of one format and hands each result to a Frame.
class Filter {
public:
    // Throws FilterError.
    Filter(Decoder& decoder, const std::string& filter_description, const PictureFormat& input);
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // Pushes `picture` (the graph takes its own reference) and moves every
    // converted picture into `target`, so that it ends with the newest.
    void filterFrame(AVFrame* picture, Frame& target);

    // The format of the pictures that this graph was built for.
    const PictureFormat& input() const { return input_; }

private:
    const char* sourceName() const;
    const char* sinkName() const;
    std::string inputConfig() const;
    void build(FilterInOutPtr& outputs, FilterInOutPtr& inputs);

    Decoder& decoder_;
    std::string filter_description_;
    PictureFormat input_;
    // The graph frees its instances: these only point into it.
    AVFilterContext* source_context_ = nullptr;
    AVFilterContext* sink_context_ = nullptr;
    FilterGraphPtr graph_;
    PicturePtr filtered_;
};

}  // namespace brenlo
