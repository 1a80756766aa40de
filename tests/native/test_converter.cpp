#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "media/converter.h"
#include "media/decoder.h"
#include "media/filter.h"
#include "media/reader.h"

using namespace brenlo;

namespace {

// A decoder needs an input: one grey 32 x 24 picture in YUV4MPEG, whose
// header tells the decoder the format before any picture is decoded.
std::string writeY4m() {
    std::string path = testing::TempDir() + "converter_input_" + std::to_string(getpid()) + ".y4m";
    std::ofstream out(path, std::ios::binary);
    out << "YUV4MPEG2 W32 H24 F25:1 Ip A1:1 C420jpeg\nFRAME\n";
    out << std::string(32 * 24 * 3 / 2, '\x80');
    return path;
}

struct Shape {
    int width;
    int height;
    AVPixelFormat format;
    AVRational sample_aspect_ratio;
};

// Left half black, right half white, so that a picture squashed into
// another size would show it.
PicturePtr makePicture(const Shape& shape, int64_t pts) {
    PicturePtr picture(av_frame_alloc());
    picture->width = shape.width;
    picture->height = shape.height;
    picture->format = shape.format;
    picture->sample_aspect_ratio = shape.sample_aspect_ratio;
    picture->pts = pts;
    if (av_frame_get_buffer(picture.get(), 0) < 0) return nullptr;
    if (shape.format == AV_PIX_FMT_BGR4) return picture;  // contents do not matter: nothing can convert it
    for (int plane = 0; plane < 3; ++plane) {
        bool chroma = plane > 0;
        int rows = chroma && shape.format == AV_PIX_FMT_YUV420P ? (shape.height + 1) / 2 : shape.height;
        int columns = chroma && shape.format == AV_PIX_FMT_YUV420P ? (shape.width + 1) / 2 : shape.width;
        for (int row = 0; row < rows; ++row) {
            uint8_t* line = picture->data[plane] + row * picture->linesize[plane];
            for (int column = 0; column < columns; ++column) {
                line[column] = chroma ? 128 : (column < columns / 2 ? 0 : 255);
            }
        }
    }
    return picture;
}

const uint8_t* pixel(const Frame& frame, int x, int y) {
    return frame.inspect(
        [&](const AVFrame* picture) { return picture->data[0] + y * picture->linesize[0] + x * 3; });
}

// The properties of the held picture that the Frame's own accessors leave out.
struct Properties {
    int format;
    AVRational sample_aspect_ratio;
};

Properties properties(const Frame& frame) {
    return frame.inspect([](const AVFrame* picture) {
        return Properties{picture->format, picture->sample_aspect_ratio};
    });
}

class ConverterTest : public testing::Test {
protected:
    void SetUp() override {
        path = writeY4m();
        reader = std::make_unique<Reader>(path, [] { return false; });
        decoder = std::make_unique<Decoder>(*reader);
        ASSERT_EQ(decoder->codecContext().width, 32);
    }
    void TearDown() override {
        decoder.reset();
        reader.reset();
        std::remove(path.c_str());
    }

    std::string path;
    std::unique_ptr<Reader> reader;
    std::unique_ptr<Decoder> decoder;
};

}  // namespace

TEST_F(ConverterTest, EachPictureComesOutInItsOwnFormat) {
    const std::vector<Shape> shapes = {
        {32, 24, AV_PIX_FMT_YUV420P, {1, 1}},    // as the decoder announced it
        {64, 48, AV_PIX_FMT_YUV420P, {1, 1}},    // larger
        {64, 48, AV_PIX_FMT_YUV444P, {1, 1}},    // another pixel format
        {64, 48, AV_PIX_FMT_YUV444P, {4, 3}},    // another aspect ratio
        {21, 13, AV_PIX_FMT_YUV420P, {1, 1}},    // smaller, odd sizes
        {640, 360, AV_PIX_FMT_YUV420P, {1, 1}},
    };
    Converter converter(*decoder, "format=rgb24");
    Frame target;
    int64_t pts = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.width) + "x" + std::to_string(shape.height) + " format " +
                     std::to_string(shape.format));
        PicturePtr picture = makePicture(shape, ++pts);
        ASSERT_NE(picture, nullptr);
        converter.convert(picture.get(), target);

        EXPECT_EQ(target.width(), shape.width);
        EXPECT_EQ(target.height(), shape.height);
        EXPECT_EQ(target.pts(), pts);
        Properties converted = properties(target);
        EXPECT_EQ(converted.format, AV_PIX_FMT_RGB24);
        EXPECT_EQ(converted.sample_aspect_ratio.num, shape.sample_aspect_ratio.num);
        EXPECT_EQ(converted.sample_aspect_ratio.den, shape.sample_aspect_ratio.den);
        // Black on the left edge, white on the right: nothing was scaled.
        EXPECT_LT(pixel(target, 0, shape.height - 1)[0], 16);
        EXPECT_GT(pixel(target, shape.width - 1, shape.height - 1)[0], 239);
    }
}

TEST_F(ConverterTest, APictureNoGraphCanTakeIsAGraphFailure) {
    Converter converter(*decoder, "format=rgb24");
    Frame target;
    PicturePtr first = makePicture({32, 24, AV_PIX_FMT_YUV420P, {1, 1}}, 1);
    converter.convert(first.get(), target);

    // No conversion reads 4-bit BGR: building the graph for it fails.
    PicturePtr unreadable = makePicture({32, 24, AV_PIX_FMT_BGR4, {1, 1}}, 2);
    ASSERT_NE(unreadable, nullptr);
    try {
        converter.convert(unreadable.get(), target);
        FAIL() << "no FilterError";
    } catch (const FilterError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("video filter constructor exception: avfilter_graph_config has "
                                                  "failed with error (",
                                                  0),
                  0u)
            << error.what();
    }
    EXPECT_EQ(target.pts(), 1);  // the last picture stays
}
