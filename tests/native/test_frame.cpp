#include <gtest/gtest.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "frame.h"

using namespace brenlo;

namespace {

// A real reference-counted picture like the ones the filter graph gives out.
AVFrame* makePicture(int width, int height, int64_t pts) {
    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_RGB24;
    picture->width = width;
    picture->height = height;
    picture->pts = pts;
    if (av_frame_get_buffer(picture, 0) < 0) av_frame_free(&picture);
    return picture;
}

int references(const Frame& frame) {
    return av_buffer_get_ref_count(frame.av_frame->buf[0]);
}

// The values of an empty picture and of a Frame without one differ only in is_null.
void expectEmpty(const Frame& frame, bool without_picture) {
    EXPECT_EQ(frame.is_null(), without_picture);
    EXPECT_EQ(frame.pts(), AV_NOPTS_VALUE);
    EXPECT_EQ(frame.width(), 0);
    EXPECT_EQ(frame.height(), 0);
    EXPECT_EQ(frame.stride(), 0);
    EXPECT_EQ(frame.channels(), 0u);
    EXPECT_EQ(frame.mb_samples(), 0);
}

}  // namespace

TEST(Frame, DefaultHoldsAnEmptyPicture) {
    Frame frame;
    ASSERT_NE(frame.av_frame, nullptr);
    expectEmpty(frame, false);
}

TEST(Frame, CopySharesPixelsAndOutlivesItsSource) {
    auto source = std::make_unique<Frame>();
    source->replace(makePicture(4, 2, 77));
    Frame copy(*source);
    EXPECT_EQ(copy.av_frame->data[0], source->av_frame->data[0]);
    EXPECT_EQ(references(copy), 2);
    copy.av_frame->data[0][0] = 42;
    EXPECT_EQ(source->av_frame->data[0][0], 42);

    source.reset();
    EXPECT_EQ(references(copy), 1);
    EXPECT_EQ(copy.width(), 4);
    EXPECT_EQ(copy.height(), 2);
    EXPECT_EQ(copy.pts(), 77);
    EXPECT_EQ(copy.av_frame->data[0][0], 42);
}

TEST(Frame, CopyAssignmentDropsExactlyOneReference) {
    Frame holder;
    holder.replace(makePicture(8, 8, 1));
    Frame sharer(holder);
    ASSERT_EQ(references(holder), 2);

    Frame other;
    other.replace(makePicture(2, 2, 2));
    holder = other;
    EXPECT_EQ(references(sharer), 1);  // the old picture lives on in `sharer`
    EXPECT_EQ(sharer.width(), 8);
    EXPECT_EQ(holder.width(), 2);
    EXPECT_EQ(references(other), 2);
}

TEST(Frame, SelfAssignmentChangesNothing) {
    Frame frame;
    frame.replace(makePicture(4, 4, 5));
    AVFrame* before = frame.av_frame;
    const Frame& same = frame;
    frame = same;
    EXPECT_EQ(frame.av_frame, before);
    EXPECT_EQ(references(frame), 1);
}

TEST(Frame, MoveLeavesSourceWithoutPicture) {
    Frame source;
    source.replace(makePicture(4, 4, 5));
    AVFrame* picture = source.av_frame;
    Frame moved(std::move(source));
    EXPECT_EQ(moved.av_frame, picture);
    EXPECT_EQ(source.av_frame, nullptr);
    expectEmpty(source, true);
}

TEST(Frame, CopyOfEmptyPictureIsEmptyWithSameProperties) {
    Frame empty;
    empty.av_frame->width = 16;
    empty.av_frame->height = 9;
    empty.av_frame->pts = 1234;
    Frame copy(empty);
    ASSERT_NE(copy.av_frame, nullptr);
    EXPECT_NE(copy.av_frame, empty.av_frame);
    EXPECT_EQ(copy.av_frame->buf[0], nullptr);
    EXPECT_EQ(copy.width(), 16);
    EXPECT_EQ(copy.height(), 9);
    EXPECT_EQ(copy.pts(), 1234);

    Frame target;
    target.replace(makePicture(4, 4, 1));
    target = Frame();
    EXPECT_FALSE(target.is_null());
    EXPECT_EQ(target.width(), 0);
}

TEST(Frame, CopyOfFrameWithoutPictureHasNone) {
    Frame source;
    Frame moved(std::move(source));
    Frame copy(source);
    expectEmpty(copy, true);
    Frame target;
    target = source;
    expectEmpty(target, true);
}

TEST(Frame, ReplaceKeepsOnlyTheNewest) {
    Frame frame;
    frame.replace(makePicture(4, 4, 1));
    Frame snapshot(frame);
    frame.replace(makePicture(6, 6, 2));
    EXPECT_EQ(frame.width(), 6);
    EXPECT_EQ(references(frame), 1);
    EXPECT_EQ(snapshot.width(), 4);
    EXPECT_EQ(references(snapshot), 1);
}
