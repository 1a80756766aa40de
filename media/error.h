/*
 * Declares the engine's exception and the checks that raise it. A caller names each FFmpeg call by
 * its CallTag. checkNull or checkResult throws a MediaError whose message carries that call's name
 * and whose tag sorts the failing code. Adding a call takes one entry in BRENLO_FFMPEG_CALLS with
 * an unused number, and the enum and callName follow from it.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace brenlo {

// Set by MediaError's constructor from the result code: AVERROR(ENOENT) gives
// NO_SUCH_FILE_OR_DIRECTORY, 0 gives NULL_EXCEPTION, AVERROR_EOF gives END_OF_FILE, and every
// other code gives UNKOWN_ERROR. The fixed underlying type and explicit values keep each tag's
// number independent of declaration order.
enum ErrorTag : uint32_t {
    // Where a decoding failure such as AVERROR_INVALIDDATA from receiveAll ends up.
    UNKOWN_ERROR = 0,
    // checkNull passes code 0, so an allocator's null return, for example from av_frame_alloc,
    // lands here.
    NULL_EXCEPTION = 1,
    // For example, checkResult on av_read_frame at the end of the input gives this tag.
    END_OF_FILE = 2,
    // For example, avformat_open_input on a path that does not exist.
    NO_SUCH_FILE_OR_DIRECTORY = 3,
};

// The media engine's one error: a message and the category of the FFmpeg
// result that caused it.
class MediaError : public std::runtime_error {
public:
    // `code` is the failing FFmpeg result, or 0 for a null return; only its category is kept as a
    // field, and the number itself appears only in a message that checkResult built.
    MediaError(const std::string& message, int code);
    // Handlers can branch on this instead of parsing the message text.
    ErrorTag tag;
};

// The FFmpeg calls that the engine checks: X(enumerator, fixed number, the
// name that messages give). One list makes both CallTag and callName(). The
// names are the ones messages have always carried, misspellings and the
// repeated name of 39 and 42 included.
#define BRENLO_FFMPEG_CALLS(X) \
    X(AVCODEC_OPEN2, 1, "avcodec_open2")                                     \
    X(AVFORMAT_OPEN_INPUT, 2, "avformat_open_input")                         \
    X(AVFORMAT_CLOSE_INPUT, 3, "avformat_close_input")                       \
    X(AVFORMAT_FIND_STREAM_INFO, 4, "avformat_find_stream_info")             \
    X(AVCODEC_PARAMETERS_TO_CONTEXT, 5, "avcodec_parameters_to_context")     \
    X(AVCODEC_PARAMETERS_FROM_CONTEXT, 6, "avcodec_parameters_from_context") \
    X(AVFORMAT_WRITE_HEADER, 7, "avformat_write_header")                     \
    X(AV_WRITE_TRAILER, 8, "av_write_trailer")                               \
    X(AVIO_OPEN, 9, "avio_open")                                             \
    X(AVIO_CLOSE, 10, "avio_close")                                          \
    X(AVIO_FLUSH, 11, "avio_flush")                                          \
    X(AVIO_CLOSEP, 12, "avio_closep")                                        \
    X(AVFORMAT_ALLOC_OUTPUT_CONTEXT2, 13, "avformat_alloc_output_context2")  \
    X(AV_FRAME_MAKE_WRITABLE, 14, "av_frame_make_writable")                  \
    X(AV_FRAME_GET_BUFFER, 15, "av_frame_get_buffer")                        \
    X(AV_HWDEVICE_CTX_CREATE, 16, "av_hwdevice_ctx_create")                  \
    X(AV_FIND_BEST_STREAM, 17, "av_find_best_stream")                        \
    X(AV_WRITE_FRAME, 18, "av_write_frame")                                  \
    X(AVCODEC_SEND_PACKET, 19, "avcodec_send_packet")                        \
    X(AV_SEEK_FRAME, 20, "av_seek_frame")                                    \
    X(AVCODEC_ENCODE_VIDEO2, 21, "avcodec_encode_video2")                    \
    X(AV_READ_FRAME, 22, "av_read_frame")                                    \
    X(AV_DECODE_VIDEO2, 23, "av_decode_video2")                              \
    X(AVCODEC_RECEIVE_PACKET, 24, "avcodec_recieve_packet")                  \
    X(AV_INTERLEAVED_WRITE_FRAME, 25, "av_interleaved_write_frame")          \
    X(AVCODEC_FIND_ENCODER, 26, "avcodec_find_encoder")                      \
    X(AVCODEC_FIND_DECODER, 27, "avcodec_find_decoder")                      \
    X(AVCODEC_ALLOC_CONTEXT3, 28, "avcodec_alloc_context3")                  \
    X(AV_FRAME_ALLOC, 29, "av_frame_alloc")                                  \
    X(AVFORMAT_ALLOC_CONTEXT, 30, "avformat_alloc_context")                  \
    X(AV_FRAME_CLONE, 31, "av_frame_clone")                                  \
    X(AV_BUFFER_REF, 32, "av_buffer_ref")                                    \
    X(AV_GUESS_FORMAT, 33, "av_guess_format")                                \
    X(AVFILTER_GRAPH_ALLOC, 34, "avfilter_graph_alloc")                      \
    X(AVFILTER_GRAPH_CONFIG, 35, "avfilter_graph_config")                    \
    X(AVFILTER_LINK, 36, "avfilter_link")                                    \
    X(AVFILTER_GRAPH_PARSE_PTR, 37, "avfilter_graph_parse_ptr")              \
    X(AVFILTER_GRAPH_CREATE_FILTER, 38, "avfilter_graph_create_filter")      \
    X(AVCODEC_FIND_ENCODER_BY_NAME, 39, "avcodec_find_encoder_by_name")      \
    X(AV_HWFRAME_CTX_INIT, 40, "av_hwframe_ctx_init")                        \
    X(AV_HWFRAME_GET_BUFFER, 41, "av_hwframe_get_buffer")                    \
    X(AVCODEC_FIND_ENCODER_BY_NAME_2, 42, "avcodec_find_encoder_by_name")    \
    X(AV_IMAGE_COPY_TO_BUFFER, 43, "av_image_copy_to_buffer")                \
    X(AV_GET_PIX_FMT_NAME, 44, "av_get_pix_fmt_name")                        \
    X(AV_BUFFERSRC_ADD_FRAME_FLAGS, 45, "av_buffersrc_add_frame_flags")      \
    X(AV_PIX_FMT_DESC_GET, 46, "av_pix_fmt_desc_get")                        \
    X(AV_HWDEVICE_FIND_TYPE_BY_NAME, 47, "av_hwdevice_find_type_by_name")    \
    X(AV_OPT_SET_INIT, 48, "av_opt_set_init")                                \
    X(AV_OPT_SET_INT_LIST, 49, "av_opt_set_int_list")                        \
    X(AVCODEC_FIND_DECODER_BY_NAME, 50, "avcodec_find_decoder_by_name")      \
    X(AV_CHANNEL_LAYOUT_FROM_MASK, 51, "av_channel_layout_from_mask")        \
    X(AV_CHANNEL_LAYOUT_DESCRIBE, 52, "av_channel_layout_describe")          \
    X(AVCODEC_GET_HW_CONFIG, 53, "avcodec_get_hw_config")                    \
    X(AV_HWFRAME_TRANSFER_DATA, 54, "av_hwframe_transfer_data")              \
    X(AVFORMAT_NEW_STREAM, 55, "avformat_new_stream")                        \
    X(SWS_GETCONTEXT, 56, "sws_getContext")                                  \
    X(AV_FIND_INPUT_FORMAT, 57, "av_find_input_format")                      \
    X(AV_PACKET_ALLOC, 58, "av_packet_alloc")                                \
    X(AV_DICT_COPY, 59, "av_dict_copy")                                      \
    X(AV_IMAGE_ALLOC, 60, "av_image_alloc")                                  \
    X(AV_FRAME_REF, 61, "av_frame_ref")                                      \
    X(AV_FRAME_COPY_PROPS, 62, "av_frame_copy_props")                       

// Each enumerator takes the number written in its entry, so reordering the list changes no value.
// Two entries with one number would give callName duplicate case labels and fail to compile, while
// two with one name, as 39 and 42, compile fine. Example: AV_READ_FRAME is 22 and callName gives
// "av_read_frame".
enum CallTag : int {
// Expands each entry to "tag = number,"; the comma after the last one is allowed in an enum.
#define BRENLO_CALL_TAG(tag, number, name) tag = number,
    BRENLO_FFMPEG_CALLS(BRENLO_CALL_TAG)
#undef BRENLO_CALL_TAG
};

// The FFmpeg function name that messages give for `call`; the name of call 1
// for every number outside the list. Never null.
const char* callName(CallTag call);

// FFmpeg's text for a result code.
std::string errorText(int code);

// Throws with code 0 when `result` is null; for example, a failed av_frame_alloc gives the message
// "av_frame_alloc has failed with NULL value" and the tag NULL_EXCEPTION.
void checkNull(const void* result, CallTag call);
// Returns for any result of zero or more. For AVERROR(ENOENT) from AVFORMAT_OPEN_INPUT it throws
// "avformat_open_input has failed with error (-2): No such file or directory", tagged
// NO_SUCH_FILE_OR_DIRECTORY.
void checkResult(int result, CallTag call);

}  // namespace brenlo
