#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace brenlo {

enum ErrorTag : uint32_t {
    UNKOWN_ERROR = 0,
    NULL_EXCEPTION = 1,
    END_OF_FILE = 2,
    NO_SUCH_FILE_OR_DIRECTORY = 3,
};

// The media engine's one error: a message and the category of the FFmpeg
// result that caused it.
class Exception : public std::runtime_error {
public:
    Exception(const std::string& message, int code);
    ErrorTag tag;
};

// FFmpeg calls that the engine checks; the numbers are fixed.
enum CallTag : int {
    AVCODEC_OPEN2 = 1,
    AVFORMAT_OPEN_INPUT = 2,
    AVFORMAT_CLOSE_INPUT = 3,
    AVFORMAT_FIND_STREAM_INFO = 4,
    AVCODEC_PARAMETERS_TO_CONTEXT = 5,
    AVCODEC_PARAMETERS_FROM_CONTEXT = 6,
    AVFORMAT_WRITE_HEADER = 7,
    AV_WRITE_TRAILER = 8,
    AVIO_OPEN = 9,
    AVIO_CLOSE = 10,
    AVIO_FLUSH = 11,
    AVIO_CLOSEP = 12,
    AVFORMAT_ALLOC_OUTPUT_CONTEXT2 = 13,
    AV_FRAME_MAKE_WRITABLE = 14,
    AV_FRAME_GET_BUFFER = 15,
    AV_HWDEVICE_CTX_CREATE = 16,
    AV_FIND_BEST_STREAM = 17,
    AV_WRITE_FRAME = 18,
    AVCODEC_SEND_PACKET = 19,
    AV_SEEK_FRAME = 20,
    AVCODEC_ENCODE_VIDEO2 = 21,
    AV_READ_FRAME = 22,
    AV_DECODE_VIDEO2 = 23,
    AVCODEC_RECEIVE_PACKET = 24,
    AV_INTERLEAVED_WRITE_FRAME = 25,
    AVCODEC_FIND_ENCODER = 26,
    AVCODEC_FIND_DECODER = 27,
    AVCODEC_ALLOC_CONTEXT3 = 28,
    AV_FRAME_ALLOC = 29,
    AVFORMAT_ALLOC_CONTEXT = 30,
    AV_FRAME_CLONE = 31,
    AV_BUFFER_REF = 32,
    AV_GUESS_FORMAT = 33,
    AVFILTER_GRAPH_ALLOC = 34,
    AVFILTER_GRAPH_CONFIG = 35,
    AVFILTER_LINK = 36,
    AVFILTER_GRAPH_PARSE_PTR = 37,
    AVFILTER_GRAPH_CREATE_FILTER = 38,
    AVCODEC_FIND_ENCODER_BY_NAME = 39,
    AV_HWFRAME_CTX_INIT = 40,
    AV_HWFRAME_GET_BUFFER = 41,
    AVCODEC_FIND_ENCODER_BY_NAME_2 = 42,
    AV_IMAGE_COPY_TO_BUFFER = 43,
    AV_GET_PIX_FMT_NAME = 44,
    AV_BUFFERSRC_ADD_FRAME_FLAGS = 45,
    AV_PIX_FMT_DESC_GET = 46,
    AV_HWDEVICE_FIND_TYPE_BY_NAME = 47,
    AV_OPT_SET_INIT = 48,
    AV_OPT_SET_INT_LIST = 49,
    AVCODEC_FIND_DECODER_BY_NAME = 50,
    AV_CHANNEL_LAYOUT_FROM_MASK = 51,
    AV_CHANNEL_LAYOUT_DESCRIBE = 52,
    AVCODEC_GET_HW_CONFIG = 53,
    AV_HWFRAME_TRANSFER_DATA = 54,
    AVFORMAT_NEW_STREAM = 55,
    SWS_GETCONTEXT = 56,
    AV_FIND_INPUT_FORMAT = 57,
    AV_PACKET_ALLOC = 58,
    AV_DICT_COPY = 59,
    AV_IMAGE_ALLOC = 60,
    AV_FRAME_REF = 61,
    AV_FRAME_COPY_PROPS = 62,
};

// The FFmpeg function name that messages give for `call`; never null.
const char* callName(CallTag call);

// FFmpeg's text for a result code.
std::string errorText(int code);

void checkNull(const void* result, CallTag call);
void checkResult(int result, CallTag call);

}  // namespace brenlo
