#include "media/stream.h"

#include <thread>

#include "common/output.h"

extern "C" {
#include <libavutil/log.h>
}

namespace brenlo {

Stream::Stream(const std::string& stream_name, const std::string& source)
    : name(stream_name),
      filename(source),
      worker(
          [this] {
              running = false;
              abandoned = true;
          },
          // In a forked child no worker plays the stream.
          [this] { running = false; }) {
    av_log_set_level(AV_LOG_QUIET);
}

Stream::~Stream() {
    worker.stopAndWaitForEnd();
}

void Stream::start() {
    auto ticket = worker.begin(!running);
    if (!ticket) return;
    running = true;
    try {
        std::thread([this, ticket = std::move(*ticket)]() mutable {
            ticket.enterThread();
            runStream(*this, std::move(ticket));
        }).detach();
    } catch (const std::exception& error) {
        writeLine(error.what());
    }
}

}  // namespace brenlo
