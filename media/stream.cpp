#include "media/stream.h"

#include <thread>

#include "common/fork.h"
#include "common/output.h"

extern "C" {
#include <libavutil/log.h>
}

namespace brenlo {

Stream::Stream(const std::string& stream_name, const std::string& source)
    : name(stream_name),
      filename(source),
      worker(running) {
    av_log_set_level(AV_LOG_QUIET);
}

Stream::~Stream() {
    worker.stopAndWaitForEnd();
}

void Stream::start() {
    auto ticket = worker.begin();
    if (!ticket || !ticket->launch()) return;
    try {
        startDetachedThread([this, ticket = std::move(*ticket)]() mutable {
            ticket.enterThread();
            runStream(*this, std::move(ticket));
        });
    } catch (const std::exception& error) {
        writeLine(error.what());
    }
}

}  // namespace brenlo
