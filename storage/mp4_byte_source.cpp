#include "storage/mp4_byte_source.hpp"

#include <algorithm>
#include <cstring>

namespace xelvo {

namespace {

// The least a refill fetches: one page costs a read about what a few bytes cost, and holds
// the header boxes of any usual fragment, so a tiny fragment (a bare 24-byte moof) cannot
// shrink the refills to a read per child box of the fragments after it.
constexpr std::size_t kMinRefillSize = 4096;

}  // namespace

long Mp4MemoryInput::read_at(std::uint64_t offset, std::uint8_t* into, std::size_t size,
                             std::string& /*error*/) {
  if (offset >= size_) return 0;
  const std::size_t count = std::min<std::uint64_t>(size, size_ - offset);
  std::memcpy(into, data_ + offset, count);
  return static_cast<long>(count);
}

void Mp4BufferedReader::set_refill_size(std::uint64_t size) {
  refill_size_ =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(size, kMinRefillSize, kMp4BufferSize));
}

bool Mp4BufferedReader::read(std::uint64_t offset, void* out, std::size_t size,
                             std::string& error) {
  if (size > kMp4BufferSize) {
    if (!within_length(offset, size, error)) return false;
    return read_fully(offset, static_cast<std::uint8_t*>(out), size, error);
  }
  const std::uint8_t* bytes = view(offset, size, error);
  if (bytes == nullptr) return false;
  if (size > 0) std::memcpy(out, bytes, size);
  return true;
}

const std::uint8_t* Mp4BufferedReader::view(std::uint64_t offset, std::size_t size,
                                            std::string& error) {
  if (size > kMp4BufferSize || !within_length(offset, size, error)) return nullptr;
  if (offset < buffer_offset_ || offset + size > buffer_offset_ + buffer_size_) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max(refill_size_, size), length_ - offset));
    if (!read_fully(offset, buffer_, want, error)) {
      buffer_size_ = 0;
      return nullptr;
    }
    buffer_offset_ = offset;
    buffer_size_ = want;
  }
  return buffer_ + (offset - buffer_offset_);
}

bool Mp4BufferedReader::within_length(std::uint64_t offset, std::size_t size,
                                      std::string& error) const {
  if (offset <= length_ && size <= length_ - offset) return true;
  error = "read past the end of the data at offset " + std::to_string(offset);
  return false;
}

bool Mp4BufferedReader::read_fully(std::uint64_t offset, std::uint8_t* out, std::size_t size,
                                   std::string& error) {
  std::size_t done = 0;
  while (done < size) {
    const long got = input_.read_at(offset + done, out + done, size - done, error);
    if (got < 0) return false;
    if (got == 0) {
      error = "the data ended at offset " + std::to_string(offset + done) +
              " before its announced length";
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace xelvo
