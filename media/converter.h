#pragma once

#include <memory>
#include <string>

#include "media/decoder.h"
#include "media/filter.h"
#include "media/frame.h"

namespace brenlo {

// The filter graph kept in step with the decoder's pictures. A source joined
// between key frames tells nothing of its pictures until the first one is
// decoded, and cameras and playlists change size mid-stream: the graph is
// built as soon as the format is known and rebuilt whenever it changes, as
// the ffmpeg command does.
class Converter {
public:
    // Builds the graph at once when the decoder already knows the format.
    // Throws FilterError.
    Converter(Decoder& decoder, const std::string& filter_description);
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts `picture` into `target`, first (re)building the graph for its
    // format when needed. Throws FilterError when that fails.
    void convert(AVFrame* picture, Frame& target);

private:
    Decoder& decoder_;
    std::string filter_description_;
    std::unique_ptr<Filter> filter_;
};

}  // namespace brenlo
