#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "media/ffmpeg.h"

namespace brenlo {

// The opened input: probes it and hands out its packets one at a time.
class Reader {
public:
    // `abandoned` aborts every blocking operation that consults the interrupt
    // callback once it is set.
    Reader(const std::string& filename, const std::atomic<bool>& abandoned);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next packet of whatever stream; throws at the end of the input and
    // on every other read failure. Null when `running` is cleared, or the
    // stream abandoned, while the input has nothing to give yet.
    PacketPtr readPacket(const std::atomic<bool>& running);

    AVFormatContext* formatContext() const { return format_context_.get(); }

private:
    // FFmpeg's interrupt callback (`context` is the Reader): asks to abort an
    // operation that has run for more than 5 whole seconds, or when the
    // stream is abandoned.
    static int checkTimeout(void* context);
    void restartClock();

    FormatContextPtr format_context_;
    PacketPtr packet_;
    // Wall-clock seconds at the start of the current blocking operation.
    std::atomic<int64_t> start_time_;
    const std::atomic<bool>& abandoned_;
};

}  // namespace brenlo
