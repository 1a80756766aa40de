#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/callbacks.h"
#include "common/guarded.h"
#include "common/worker.h"
#include "media/error.h"
#include "media/frame.h"

namespace brenlo {

using ProgressCallback = std::function<void(const std::string&, int32_t)>;
using StreamErrorCallback =
    std::function<void(const std::string&, const std::string&, const std::string&, ErrorTag)>;

// A media source decoded on a worker thread into packed RGB pictures; the
// newest one is always in `frame`.
class Stream {
public:
    Stream(const std::string& stream_name, const std::string& source);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    // Starts the worker. One that runs, or that another call has just begun,
    // is left alone; one that winds down (asked to stop) is waited for first,
    // for at most 10 s (WorkerSlot::begin).
    void start();

    // Asked to stop (`running` cleared from Python, the stream's release, the
    // host's exit): the input's blocking calls give up, and what fails then is
    // no failure of the input. A stop request keeps `running` false until the
    // worker has ended.
    bool stopping() const { return !running; }

    Callback<TextCallback> finish;
    Callback<StreamErrorCallback> showError;
    Callback<ProgressCallback> foolish;
    std::atomic<bool> running{false};
    bool reconnect = false;
    Guarded<std::string> name;
    Guarded<std::string> filename;
    std::atomic<uint64_t> counter{0};
    // No time stamp yet: the bits of FFmpeg's AV_NOPTS_VALUE (the smallest
    // signed 64-bit value) in an unsigned member, as Python has always read it.
    uint64_t last_pts = uint64_t{1} << 63;
    Frame frame;
    std::vector<std::array<double, 4>> detections;

    // Every change of `running` goes through it (Python's assignments too).
    WorkerSlot worker;
};

// The body of the worker thread; `ticket` is its hold on the stream.
void runStream(Stream& stream, WorkerTicket ticket);

}  // namespace brenlo
