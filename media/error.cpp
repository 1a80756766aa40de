/*
 * Turns failed FFmpeg calls into MediaError exceptions. The message names the call and gives
 * FFmpeg's text for the code, and tagFor files the code under a coarse ErrorTag.
 */
#include "media/error.h"

extern "C" {
#include <libavutil/error.h>
}

#include <sstream>

namespace brenlo {
namespace {

// checkNull passes 0, so a null return is the only source of NULL_EXCEPTION; any code other than
// the three matched falls to UNKOWN_ERROR.
ErrorTag tagFor(int code) {
    if (code == AVERROR(ENOENT)) return NO_SUCH_FILE_OR_DIRECTORY;
    if (code == 0) return NULL_EXCEPTION;
    if (code == AVERROR_EOF) return END_OF_FILE;
    return UNKOWN_ERROR;
}

}  // namespace

MediaError::MediaError(const std::string& message, int code) : std::runtime_error(message), tag(tagFor(code)) {}

const char* callName(CallTag call) {
    switch (call) {
#define BRENLO_CALL_NAME(tag, number, name) \
    case tag:                               \
        return name;
        BRENLO_FFMPEG_CALLS(BRENLO_CALL_NAME)
#undef BRENLO_CALL_NAME
    }
    // Reached only for a value outside the list, such as static_cast<CallTag>(99).
    return callName(AVCODEC_OPEN2);
}

std::string errorText(int code) {
    // Zero-filled so the returned string is terminated even if nothing is written; av_strerror
    // truncates to the buffer's 256 bytes.
    char text[256] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

void checkNull(const void* result, CallTag call) {
    if (result == nullptr) throw MediaError(std::string(callName(call)) + " has failed with NULL value", 0);
}

void checkResult(int result, CallTag call) {
    if (result >= 0) return;
    std::ostringstream message;
    message << callName(call) << " has failed with error (" << result << "): " << errorText(result);
    throw MediaError(message.str(), result);
}

}  // namespace brenlo
