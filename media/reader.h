#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "media/ffmpeg.h"

namespace brenlo {

// The opened input: probes it and hands out its packets one at a time.
class Reader {
public:
    // Every blocking operation on the input, the open and the probe included,
    // gives up once `stopping` returns true.
    Reader(const std::string& filename, std::function<bool()> stopping);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next packet of whatever stream; throws at the end of the input and
    // on every other read failure, a read given up for stopping included.
    PacketPtr readPacket();

    AVFormatContext* formatContext() const { return format_context_.get(); }

private:
    // FFmpeg's interrupt callback (`context` is the Reader): asks to abort an
    // operation that has run for more than 5 whole seconds, or once stopping.
    static int checkTimeout(void* context);
    void restartClock();

    FormatContextPtr format_context_;
    PacketPtr packet_;
    // Monotonic whole seconds at the start of the current blocking operation.
    std::atomic<int64_t> start_time_;
    const std::function<bool()> stopping_;
};

}  // namespace brenlo
