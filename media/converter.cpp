#include "media/converter.h"

namespace brenlo {

Converter::Converter(Decoder& decoder, const std::string& filter_description)
    : decoder_(decoder), filter_description_(filter_description) {
    PictureFormat format = PictureFormat::of(decoder_.codecContext());
    if (format.known()) filter_ = std::make_unique<Filter>(decoder_, filter_description_, format);
}

void Converter::convert(AVFrame* picture, Frame& target) {
    PictureFormat format = PictureFormat::of(*picture);
    if (!filter_ || filter_->input() != format) {
        // The old graph goes first; a format filter holds back no pictures.
        filter_.reset();
        filter_ = std::make_unique<Filter>(decoder_, filter_description_, format);
    }
    filter_->filterFrame(picture, target);
}

}  // namespace brenlo
