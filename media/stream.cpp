/*
 * Starts the stream's decoding on a worker thread through its WorkerSlot, sets FFmpeg's
 * process-wide log level to quiet, and on destruction stops that worker and waits for its end.
 */
#include "media/stream.h"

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
    // An empty ticket means the worker already runs or is being started, so nothing is launched.
    if (!ticket || !ticket->launch()) return;
    try {
        // Without a thread the stream does not run: `running` goes false again.
        startWorkerThread(
            std::move(*ticket), [this](WorkerTicket granted) { runStream(*this, std::move(granted)); }, [] {});
    } catch (const std::exception& error) {
        writeLine(error.what());
    }
}

}  // namespace brenlo
