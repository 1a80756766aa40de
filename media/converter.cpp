#include "converter.h"

namespace brenlo {

Converter::Converter(Decoder& decoder, const std::string& filter_description)
    : decoder(decoder), filter_description(filter_description) {
    PictureFormat format = PictureFormat::of(*decoder.codec_context);
    if (format.known()) filter = std::make_unique<Filter>(decoder, filter_description, format);
}

void Converter::convert(AVFrame* picture, Frame& target) {
    PictureFormat format = PictureFormat::of(*picture);
    if (!filter || filter->input() != format) {
        // The old graph goes first; a format filter holds back no pictures.
        filter.reset();
        filter = std::make_unique<Filter>(decoder, filter_description, format);
    }
    filter->filterFrame(picture, target);
}

}  // namespace brenlo
