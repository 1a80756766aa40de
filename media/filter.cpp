/*
 * Builds and runs one FFmpeg filter graph that passes decoded pictures of a single PictureFormat
 * through a filter description. The constructor sets up a "buffer" source with that format and the
 * decoder's time base, links it to a "buffersink" through the parsed description, and configures
 * the graph under the thread-creation lock. filterFrame then pushes one picture and drains the
 * sink into a Frame. PictureFormat equality lets a holder tell when a picture no longer fits the
 * graph.
 */
#include "media/filter.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mem.h>
}

#include "common/fork.h"
#include "media/error.h"

namespace brenlo {

// Reads the decoder's current parameters, which stay zero or AV_PIX_FMT_NONE until it has seen
// them.
PictureFormat PictureFormat::of(const AVCodecContext& context) {
    return {context.width, context.height, context.pix_fmt, context.sample_aspect_ratio};
}

PictureFormat PictureFormat::of(const AVFrame& picture) {
    return {picture.width, picture.height, static_cast<AVPixelFormat>(picture.format), picture.sample_aspect_ratio};
}

// The aspect ratio is left out, so its default 0/1 never makes a format unknown.
bool PictureFormat::known() const {
    return width > 0 && height > 0 && pixel_format != AV_PIX_FMT_NONE;
}

// Compares numerator and denominator as stored, so 1/1 and 2/2 count as different formats and lead
// to a rebuild.
bool PictureFormat::operator==(const PictureFormat& other) const {
    return width == other.width && height == other.height && pixel_format == other.pixel_format &&
           sample_aspect_ratio.num == other.sample_aspect_ratio.num &&
           sample_aspect_ratio.den == other.sample_aspect_ratio.den;
}

Filter::Filter(Decoder& decoder, const std::string& filter_description, const PictureFormat& input)
    : decoder_(decoder), filter_description_(filter_description), input_(input) {
    FilterInOutPtr outputs(avfilter_inout_alloc());
    FilterInOutPtr inputs(avfilter_inout_alloc());
    try {
        // The graph and its scaler start their slice threads here.
        std::lock_guard<std::mutex> creating(threadCreation());
        // Any exception from build, whether a MediaError from the checks or the runtime_error
        // below, reaches the catch and becomes a FilterError.
        build(outputs, inputs);
    } catch (const std::exception& error) {
        // The owners release what was made so far, the graph with its instances.
        throw FilterError(decoder_.typeName() + " filter constructor exception: " + error.what());
    }
}

void Filter::build(FilterInOutPtr& outputs, FilterInOutPtr& inputs) {
    const AVFilter* source = avfilter_get_by_name(sourceName());
    const AVFilter* sink = avfilter_get_by_name(sinkName());
    // avfilter_get_by_name returns null for a filter missing from the linked library; this is
    // checked before any graph object is made.
    if (!source || !sink || !outputs || !inputs) throw std::runtime_error("buffer allocation failure");

    filtered_.reset(av_frame_alloc());
    checkNull(filtered_.get(), AV_FRAME_ALLOC);
    graph_.reset(avfilter_graph_alloc());
    checkNull(graph_.get(), AVFILTER_GRAPH_ALLOC);

    // Kept in a local so the c_str pointer stays valid through the call.
    std::string source_arguments = inputConfig();
    checkResult(avfilter_graph_create_filter(&source_context_, source, "in", source_arguments.c_str(), nullptr,
                                             graph_.get()),
                AVFILTER_GRAPH_CREATE_FILTER);
    checkResult(avfilter_graph_create_filter(&sink_context_, sink, "out", nullptr, nullptr, graph_.get()),
                AVFILTER_GRAPH_CREATE_FILTER);

    // outputs is a one-entry list for the source's free output pad and inputs one for the sink's
    // free input pad; the parser links the description between them.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source_context_;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink_context_;
    inputs->pad_idx = 0;
    inputs->next = nullptr;

    // The parser consumes the lists and hands back what it left unlinked.
    AVFilterInOut* open_inputs = inputs.release();
    AVFilterInOut* open_outputs = outputs.release();
    int result = avfilter_graph_parse_ptr(graph_.get(), filter_description_.c_str(), &open_inputs, &open_outputs,
                                          nullptr);
    // Taken back before the check so that the owners free whatever the parser left, whether the
    // parse succeeded or failed.
    inputs.reset(open_inputs);
    outputs.reset(open_outputs);
    checkResult(result, AVFILTER_GRAPH_PARSE_PTR);
    // Configuring negotiates formats along the graph; a description that cannot convert this input
    // fails here and throws.
    checkResult(avfilter_graph_config(graph_.get(), nullptr), AVFILTER_GRAPH_CONFIG);
}

void Filter::filterFrame(AVFrame* picture, Frame& target) {
    // KEEP_REF makes the source take its own reference, so the caller's picture stays intact and
    // the decoder may reuse it afterwards.
    checkResult(av_buffersrc_add_frame_flags(source_context_, picture, AV_BUFFERSRC_FLAG_KEEP_REF),
                AV_BUFFERSRC_ADD_FRAME_FLAGS);
    while (true) {
        int result = av_buffersink_get_frame(sink_context_, filtered_.get());
        // EAGAIN means the graph needs more input; either code ends the drain normally.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        if (result < 0) throw MediaError("error during filtering : " + errorText(result), result);
        // A fresh record for each picture: the pixels move, they are not copied.
        PicturePtr converted(av_frame_alloc());
        checkNull(converted.get(), AV_FRAME_ALLOC);
        // The move leaves filtered_ empty for the next get_frame; each replace drops the previous
        // result, so target ends with the last one.
        av_frame_move_ref(converted.get(), filtered_.get());
        target.replace(std::move(converted));
    }
}

const char* Filter::sourceName() const {
    return "buffer";
}

const char* Filter::sinkName() const {
    return "buffersink";
}

std::string Filter::inputConfig() const {
    AVRational time_base = decoder_.timeBase();
    char arguments[512] = {0};
    // The pixel format goes as its enum number; for example, 1920x1080 AV_PIX_FMT_YUV420P with
    // time base 1/90000 and aspect 1/1 gives
    // "video_size=1920x1080:pix_fmt=0:time_base=1/90000:pixel_aspect=1/1".
    snprintf(arguments, sizeof arguments, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
             input_.width, input_.height, static_cast<int>(input_.pixel_format), time_base.num, time_base.den,
             input_.sample_aspect_ratio.num, input_.sample_aspect_ratio.den);
    return arguments;
}

}  // namespace brenlo
