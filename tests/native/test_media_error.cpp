/*
 * Checks the error helpers around FFmpeg calls. callName maps a CallTag to the name of its call.
 * checkResult throws a MediaError for a negative result, with text that joins that name, the code
 * and av_strerror's description. checkNull throws for a null pointer. MediaError picks its
 * ErrorTag from the code it is given.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

#include "media/error.h"

using namespace brenlo;

namespace {

// Builds the same FFmpeg description that the expected messages end with; the zeroed 256-byte
// buffer keeps the text terminated.
std::string ffmpegText(int code) {
    char text[256] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

// Codes 39 and 42 share one name.
TEST(CallName, TableEntries) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {1, "avcodec_open2"},          {2, "avformat_open_input"},
        {17, "av_find_best_stream"},   {22, "av_read_frame"},
        {23, "av_decode_video2"},      {24, "avcodec_recieve_packet"},
        {29, "av_frame_alloc"},        {31, "av_frame_clone"},
        {39, "avcodec_find_encoder_by_name"}, {42, "avcodec_find_encoder_by_name"},
        {48, "av_opt_set_init"},       {58, "av_packet_alloc"},
        {62, "av_frame_copy_props"},
        // every code outside 1..62 falls back to the first name
        {0, "avcodec_open2"},          {63, "avcodec_open2"},
        {-1, "avcodec_open2"},         {1000, "avcodec_open2"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(callName(static_cast<CallTag>(c.code)), c.name) << "code " << c.code;
    }
}

// A set keeps one copy of each name, so 62 codes with one shared name leave 61 entries. Every code
// must also give a non-null, non-empty name.
TEST(CallName, SixtyTwoCodesCarrySixtyOneNames) {
    std::set<std::string> names;
    for (int code = 1; code <= 62; ++code) {
        const char* name = callName(static_cast<CallTag>(code));
        ASSERT_NE(name, nullptr);
        ASSERT_GT(std::strlen(name), 0u);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 61u);
}

// Only ENOENT, 0 and end of file get tags of their own. EAGAIN, -1 and a positive 5 all fall to
// UNKOWN_ERROR, and what() returns the message unchanged.
TEST(MediaError, TagFollowsTheCode) {
    struct Case {
        int code;
        ErrorTag tag;
    } cases[] = {
        {AVERROR(ENOENT), NO_SUCH_FILE_OR_DIRECTORY},
        {0, NULL_EXCEPTION},
        {AVERROR_EOF, END_OF_FILE},
        {AVERROR(EAGAIN), UNKOWN_ERROR},
        {-1, UNKOWN_ERROR},
        {5, UNKOWN_ERROR},
    };
    for (const auto& c : cases) {
        MediaError error("message", c.code);
        EXPECT_EQ(error.tag, c.tag) << "code " << c.code;
        EXPECT_STREQ(error.what(), "message");
    }
}

// Zero and any positive result, such as 7, pass through without throwing.
TEST(CheckResult, PassesZeroAndPositive) {
    EXPECT_NO_THROW(checkResult(0, AVFORMAT_OPEN_INPUT));
    EXPECT_NO_THROW(checkResult(7, AVFORMAT_OPEN_INPUT));
}

TEST(CheckResult, NegativeResultBecomesTaggedException) {
    struct Case {
        int code;
        CallTag call;
        ErrorTag tag;
    } cases[] = {
        {-2, AVFORMAT_OPEN_INPUT, NO_SUCH_FILE_OR_DIRECTORY},
        {AVERROR_EOF, AV_READ_FRAME, END_OF_FILE},
        {AVERROR(EAGAIN), AVCODEC_SEND_PACKET, UNKOWN_ERROR},
        {-1, AVFILTER_GRAPH_CONFIG, UNKOWN_ERROR},
    };
    for (const auto& c : cases) {
        try {
            checkResult(c.code, c.call);
            // ADD_FAILURE records the miss but lets the loop go on to the next case.
            ADD_FAILURE() << "no exception for " << c.code;
        } catch (const MediaError& error) {
            // For -2 with AVFORMAT_OPEN_INPUT the expected text is "avformat_open_input has failed
            // with error (-2): " followed by FFmpeg's description of -2.
            std::string expected = std::string(callName(c.call)) + " has failed with error (" +
                                   std::to_string(c.code) + "): " + ffmpegText(c.code);
            EXPECT_EQ(error.what(), expected);
            EXPECT_EQ(error.tag, c.tag);
        }
    }
}

// A non-null pointer passes. A null one throws with the call's name and a fixed suffix in place of
// a code.
TEST(CheckNull, NullThrowsNullException) {
    int value = 0;
    EXPECT_NO_THROW(checkNull(&value, AV_FRAME_CLONE));
    try {
        checkNull(nullptr, AV_FRAME_CLONE);
        ADD_FAILURE() << "no exception";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "av_frame_clone has failed with NULL value");
        EXPECT_EQ(error.tag, NULL_EXCEPTION);
    }
}
