#pragma once

// One owner type per FFmpeg object: every path out of a function releases
// what it made, in reverse order of making.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <memory>

#include "common/fork.h"

namespace brenlo {

struct FormatContextCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
// A picture made before a fork is never freed in the child: the pool its
// memory returns to may have been caught half-changed by a parent's thread
// that the child does not have. The child keeps it instead, and with it every
// buffer it refers to, so that no reference taken in the child ever returns
// one to such a pool either.
struct PictureFreer {
    std::uint64_t made_in = forkGeneration();
    void operator()(AVFrame* picture) const {
        if (made_in == forkGeneration()) av_frame_free(&picture);
    }
};
struct FilterGraphFreer {
    void operator()(AVFilterGraph* graph) const { avfilter_graph_free(&graph); }
};
struct FilterInOutFreer {
    void operator()(AVFilterInOut* pads) const { avfilter_inout_free(&pads); }
};
struct DictionaryFreer {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextCloser>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using PicturePtr = std::unique_ptr<AVFrame, PictureFreer>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FilterGraphFreer>;
using FilterInOutPtr = std::unique_ptr<AVFilterInOut, FilterInOutFreer>;
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryFreer>;

}  // namespace brenlo
