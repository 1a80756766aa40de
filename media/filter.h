#pragma once

#include <string>

#include "decoder.h"
#include "ffmpeg.h"
#include "frame.h"

namespace brenlo {

// Filter graph "buffer" -> description -> "buffersink" that converts decoded
// pictures and hands each result to a Frame.
class Filter {
public:
    Filter(Decoder& decoder, const std::string& filter_description);
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    ~Filter();

    // Pushes `picture` (the graph takes its own reference) and moves every
    // converted picture into `target`, so that it ends with the newest.
    void filterFrame(AVFrame* picture, Frame& target);

    Decoder& decoder;
    std::string filter_description;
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
