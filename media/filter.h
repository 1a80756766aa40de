#pragma once

#include <stdexcept>
#include <string>

#include "decoder.h"
#include "ffmpeg.h"
#include "frame.h"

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
    ~Filter();

    // Pushes `picture` (the graph takes its own reference) and moves every
    // converted picture into `target`, so that it ends with the newest.
    void filterFrame(AVFrame* picture, Frame& target);

    Decoder& decoder;
    std::string filter_description;
    PictureFormat input;
    AVFilterContext* source_context = nullptr;  // belongs to the graph
    AVFilterContext* sink_context = nullptr;    // belongs to the graph
    FilterGraphPtr graph;
    PicturePtr filtered;

private:
    const char* source_name() const;
    const char* sink_name() const;
    std::string get_input_config() const;
    void build(FilterInOutPtr& outputs, FilterInOutPtr& inputs);
};

}  // namespace brenlo
