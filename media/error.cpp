#include "error.h"

extern "C" {
#include <libavutil/error.h>
}

#include <sstream>

namespace brenlo {
namespace {

ErrorTag tagFor(int code) {
    if (code == AVERROR(ENOENT)) return NO_SUCH_FILE_OR_DIRECTORY;
    if (code == 0) return NULL_EXCEPTION;
    if (code == AVERROR_EOF) return END_OF_FILE;
    return UNKOWN_ERROR;
}

// Index 0 stands for every code outside 1..62. The spellings are the ones
// messages have always carried, misspellings included.
constexpr const char* kCallNames[63] = {
    "avcodec_open2",
    "avcodec_open2",
    "avformat_open_input",
    "avformat_close_input",
    "avformat_find_stream_info",
    "avcodec_parameters_to_context",
    "avcodec_parameters_from_context",
    "avformat_write_header",
    "av_write_trailer",
    "avio_open",
    "avio_close",
    "avio_flush",
    "avio_closep",
    "avformat_alloc_output_context2",
    "av_frame_make_writable",
    "av_frame_get_buffer",
    "av_hwdevice_ctx_create",
    "av_find_best_stream",
    "av_write_frame",
    "avcodec_send_packet",
    "av_seek_frame",
    "avcodec_encode_video2",
    "av_read_frame",
    "av_decode_video2",
    "avcodec_recieve_packet",
    "av_interleaved_write_frame",
    "avcodec_find_encoder",
    "avcodec_find_decoder",
    "avcodec_alloc_context3",
    "av_frame_alloc",
    "avformat_alloc_context",
    "av_frame_clone",
    "av_buffer_ref",
    "av_guess_format",
    "avfilter_graph_alloc",
    "avfilter_graph_config",
    "avfilter_link",
    "avfilter_graph_parse_ptr",
    "avfilter_graph_create_filter",
    "avcodec_find_encoder_by_name",
    "av_hwframe_ctx_init",
    "av_hwframe_get_buffer",
    "avcodec_find_encoder_by_name",
    "av_image_copy_to_buffer",
    "av_get_pix_fmt_name",
    "av_buffersrc_add_frame_flags",
    "av_pix_fmt_desc_get",
    "av_hwdevice_find_type_by_name",
    "av_opt_set_init",
    "av_opt_set_int_list",
    "avcodec_find_decoder_by_name",
    "av_channel_layout_from_mask",
    "av_channel_layout_describe",
    "avcodec_get_hw_config",
    "av_hwframe_transfer_data",
    "avformat_new_stream",
    "sws_getContext",
    "av_find_input_format",
    "av_packet_alloc",
    "av_dict_copy",
    "av_image_alloc",
    "av_frame_ref",
    "av_frame_copy_props",
};

}  // namespace

Exception::Exception(const std::string& message, int code) : std::runtime_error(message), tag(tagFor(code)) {}

const char* callName(CallTag call) {
    auto index = static_cast<unsigned>(call);
    return kCallNames[index < 63 ? index : 0];
}

std::string errorText(int code) {
    char text[256] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

void checkNull(const void* result, CallTag call) {
    if (result == nullptr) throw Exception(std::string(callName(call)) + " has failed with NULL value", 0);
}

void checkResult(int result, CallTag call) {
    if (result >= 0) return;
    std::ostringstream message;
    message << callName(call) << " has failed with error (" << result << "): " << errorText(result);
    throw Exception(message.str(), result);
}

}  // namespace brenlo
