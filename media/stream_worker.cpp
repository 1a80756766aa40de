// The stream worker: open, probe, find the video stream, open its decoder,
// build the RGB graph (or wait for the first picture to know its format),
// then read -> decode -> filter into the stream's frame until the input ends
// or Python clears `running`.

#include <chrono>
#include <thread>

#include "common/output.h"
#include "media/converter.h"
#include "media/decoder.h"
#include "media/error.h"
#include "media/filter.h"
#include "media/reader.h"
#include "media/stream.h"

namespace brenlo {
namespace {

// Decoding failures cost one packet, not the stream; a graph that cannot be
// built ends the worker.
template <class Step>
void decodeStep(const Decoder& decoder, Step&& step) {
    try {
        step();
    } catch (const FilterError&) {
        throw;
    } catch (const std::exception& error) {
        // The empty line after the message is kept on purpose: readers of the
        // worker's output have always found this report followed by one.
        writeLine(decoder.typeName() + " decode exception: " + error.what() + "\n");
    }
}

void playUntilStopped(Stream& stream) {
    Reader reader(stream.filename.load(), [&stream] { return stream.stopping(); });
    Decoder decoder(reader);
    Converter converter(decoder, "format=rgb24");
    auto toFrame = [&](AVFrame* picture) { converter.convert(picture, stream.frame); };

    while (stream.running) {
        PacketPtr packet;
        try {
            packet = reader.readPacket();
        } catch (const MediaError&) {
            // Hand on the pictures the decoder still holds before reporting
            // why the input ended; a stream that is stopping just winds up.
            if (!stream.stopping()) decodeStep(decoder, [&] { decoder.drain(toFrame); });
            throw;
        }
        // The packets of the stream that the decoder serves, which need not
        // be the first video stream of the input.
        if (packet->stream_index != decoder.streamIndex()) continue;

        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        decodeStep(decoder, [&] { decoder.decode(packet.get(), toFrame); });
        ++stream.counter;
        // Cut on purpose: `foolish` has always taken a 32-bit time stamp, the
        // low 32 bits read as signed, so long streams wrap (3000000000 gives
        // -1294967296) and a packet without one (AV_NOPTS_VALUE) gives 0.
        auto pts = static_cast<int32_t>(static_cast<uint32_t>(packet->pts));
        stream.foolish(stream.name.load(), pts);
    }
}

// A callback that raises on this thread must not end the process.
template <class Call>
void callGuarded(Call&& call) {
    try {
        call();
    } catch (const CallbackWithdrawn&) {
        // The stream is being collected: nobody is left to tell.
    } catch (const std::exception& error) {
        writeLine(std::string("caught unhandled exception: ") + error.what());
    }
}

void reportFailure(Stream& stream, const MediaError& error) {
    switch (error.tag) {
        case END_OF_FILE:
            writeLine("EOF");
            break;
        case NO_SUCH_FILE_OR_DIRECTORY:
            callGuarded([&] {
                stream.showError.callIfSet(stream.name.load(),
                                           stream.filename.load() + " : No such file or directory", error.what(),
                                           NO_SUCH_FILE_OR_DIRECTORY);
            });
            break;
        default:
            writeLine(std::string("exception occurred: ") + error.what());
    }
}

}  // namespace

void runStream(Stream& stream, WorkerTicket ticket) {
    // A stream that is stopping has its blocking calls aborted and winds up
    // as for a cleared `running`: nothing is reported.
    try {
        playUntilStopped(stream);
    } catch (const MediaError& error) {
        if (!stream.stopping()) reportFailure(stream, error);
    } catch (const std::exception& error) {
        if (!stream.stopping()) writeLine(std::string("caught unhandled exception: ") + error.what());
    }

    // Let go of the stream before `finish`, so that Python may start it again,
    // or release it, from inside the callback or as soon as it has run. The
    // call itself still counts as work that process exit waits for.
    WorkerTicket finishing = ticket.sibling();
    auto finish = stream.finish.snapshot();
    std::string name = stream.name.load();
    ticket.release();
    if (finish) callGuarded([&] { (*finish)(name); });
}

}  // namespace brenlo
