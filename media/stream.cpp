#include "stream.h"

#include <iostream>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

namespace brenlo {

Stream::Stream(const std::string& name, const std::string& filename)
    : name(name), filename(filename), worker([this] { abandon(); }) {
    av_log_set_level(AV_LOG_QUIET);
}

Stream::~Stream() {
    // The bindings destroy a stream only once its worker has ended; this wait
    // covers native owners, for whom the worker ends within one blocking call.
    while (!halt(std::chrono::seconds(1))) {
    }
}

void Stream::start() {
    auto ticket = worker.tryBegin();
    if (!ticket) return;
    running = true;
    try {
        std::thread([this, ticket = std::move(*ticket)]() mutable {
            ticket.enterThread();
            runStream(*this, std::move(ticket));
        }).detach();
    } catch (const std::exception& error) {
        std::cout << error.what() << std::endl;
    }
}

void Stream::abandon() {
    running = false;
    abandoned = true;
}

bool Stream::halt(std::chrono::milliseconds limit) {
    if (!worker.active()) return true;
    abandon();
    return worker.waitEnded(limit);
}

}  // namespace brenlo
