// Framing the records of a definitions image in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "merge/definitions/definitions_digest.hpp"

// The records of the image one after another, as the pass reads them: the
// records of other kinds than the pass reads (events) are passed over, and
// a record cut short by the end of the image ends it.
class ImageFrames {
public:
    ImageFrames(const uint8_t* image, size_t size) : image_(image), size_(size) {}

    // The next record of the pass: false at the end.
    bool next() {
        for (;;) {
            if (size_ - at_ < 2) return false;
            const size_t length = image_[at_];
            if (size_ - at_ < 2 + length) return false;
            offset = at_;
            type = image_[at_ + 1];
            this->length = static_cast<uint32_t>(length);
            body = image_ + at_ + 2;
            at_ += 2 + length;
            if (is_definition_pass_record(type)) return true;
        }
    }
    // The image offset after the last record taken.
    size_t end() const { return at_; }

    size_t offset = 0;
    uint8_t type = 0;
    uint32_t length = 0;
    const uint8_t* body = nullptr;

private:
    const uint8_t* image_;
    size_t size_;
    size_t at_ = 0;
};
