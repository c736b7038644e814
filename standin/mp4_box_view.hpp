// Reading MP4 boxes (ISO/IEC 14496-12 section 4.2) out of bytes already in memory: big-endian
// fields within one box's payload, and the walk over the child boxes of a container. Sizes
// come from the file and are trusted only as far as the bytes at hand reach.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace standin {

// Big-endian reads within one box's payload; any read past its end marks the view bad and
// yields 0.
class BoxView {
 public:
  explicit BoxView(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t read(std::size_t width) {
    if (width > bytes_.size() - at_) {
      bad_ = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value = (value << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
    at_ += width;
    return value;
  }
  void skip(std::size_t width) {
    if (width > bytes_.size() - at_) bad_ = true;
    at_ += std::min(width, bytes_.size() - at_);
  }
  std::size_t left() const { return bytes_.size() - at_; }
  bool bad() const { return bad_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool bad_ = false;
};

// Calls visit(type, payload, whole_box) for every complete child box inside `bytes`; stops
// at the first box whose size does not fit.
template <typename Visit>
void for_each_box(std::string_view bytes, Visit visit) {
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    BoxView header(bytes.substr(at, 16));
    std::uint64_t size = header.read(4);
    const std::string_view type = bytes.substr(at + 4, 4);
    std::size_t header_size = 8;
    if (size == 1) {
      if (bytes.size() - at < 16) return;
      header.skip(4);
      size = header.read(8);
      header_size = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    if (size < header_size || size > bytes.size() - at) return;
    visit(type, bytes.substr(at + header_size, size - header_size), bytes.substr(at, size));
    at += size;
  }
}

}  // namespace standin
