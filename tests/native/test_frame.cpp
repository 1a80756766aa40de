#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "media/frame.h"

using namespace brenlo;

namespace {

// A real reference-counted picture like the ones the filter graph gives out.
PicturePtr makePicture(int width, int height, int64_t pts) {
    PicturePtr picture(av_frame_alloc());
    picture->format = AV_PIX_FMT_RGB24;
    picture->width = width;
    picture->height = height;
    picture->pts = pts;
    if (av_frame_get_buffer(picture.get(), 0) < 0) picture.reset();
    return picture;
}

// The picture that `frame` holds, or null. Only for looking at it here: the
// tests run on one thread, so nothing replaces it meanwhile.
const AVFrame* held(const Frame& frame) {
    return frame.inspect([](const AVFrame* picture) { return picture; });
}

int references(const Frame& frame) {
    return av_buffer_get_ref_count(held(frame)->buf[0]);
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
    ASSERT_NE(held(frame), nullptr);
    expectEmpty(frame, false);
}

TEST(Frame, CopySharesPixelsAndOutlivesItsSource) {
    auto source = std::make_unique<Frame>();
    source->replace(makePicture(4, 2, 77));
    Frame copy(*source);
    EXPECT_EQ(held(copy)->data[0], held(*source)->data[0]);
    EXPECT_EQ(references(copy), 2);
    held(copy)->data[0][0] = 42;
    EXPECT_EQ(held(*source)->data[0][0], 42);

    source.reset();
    EXPECT_EQ(references(copy), 1);
    EXPECT_EQ(copy.width(), 4);
    EXPECT_EQ(copy.height(), 2);
    EXPECT_EQ(copy.pts(), 77);
    EXPECT_EQ(held(copy)->data[0][0], 42);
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
    const AVFrame* before = held(frame);
    const Frame& same = frame;
    frame = same;
    EXPECT_EQ(held(frame), before);
    EXPECT_EQ(references(frame), 1);
}

TEST(Frame, MoveLeavesSourceWithoutPicture) {
    Frame source;
    source.replace(makePicture(4, 4, 5));
    const AVFrame* picture = held(source);
    Frame moved(std::move(source));
    EXPECT_EQ(held(moved), picture);
    EXPECT_EQ(held(source), nullptr);
    expectEmpty(source, true);
}

TEST(Frame, CopyOfEmptyPictureIsEmptyWithSameProperties) {
    PicturePtr properties(av_frame_alloc());
    properties->width = 16;
    properties->height = 9;
    properties->pts = 1234;
    Frame empty;
    empty.replace(std::move(properties));
    Frame copy(empty);
    ASSERT_NE(held(copy), nullptr);
    EXPECT_NE(held(copy), held(empty));
    EXPECT_EQ(held(copy)->buf[0], nullptr);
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

namespace {

std::atomic<int> returned{0};

// A picture whose memory tells when it is given back, as a pool's would be.
PicturePtr makeWatchedPicture() {
    PicturePtr picture(av_frame_alloc());
    picture->format = AV_PIX_FMT_RGB24;
    picture->width = 2;
    picture->height = 2;
    picture->linesize[0] = 6;
    auto* memory = static_cast<uint8_t*>(av_malloc(12));
    picture->buf[0] = av_buffer_create(
        memory, 12,
        [](void*, uint8_t* data) {
            ++returned;
            av_free(data);
        },
        nullptr, 0);
    picture->data[0] = picture->buf[0]->data;
    return picture;
}

}  // namespace

// The memory of a picture made before a fork goes back to where it came from
// (a pool the parent's threads may have been changing at the fork) in the
// parent only: the child keeps it, whatever it does with its copies.
TEST(Frame, AForkedChildNeverGivesBackThePicturesOfTheParent) {
    returned = 0;
    auto stream_frame = std::make_unique<Frame>();
    stream_frame->replace(makeWatchedPicture());
    auto snapshot = std::make_unique<Frame>(*stream_frame);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Frame taken_here(*snapshot);    // a reference of the child's own
        stream_frame->replace(makePicture(2, 2, 1));  // as a new worker would
        snapshot.reset();
        taken_here = Frame();
        stream_frame.reset();
        _exit(returned == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child gave back the parent's picture";

    snapshot.reset();
    stream_frame->replace(makePicture(2, 2, 1));
    EXPECT_EQ(returned, 1);
}
