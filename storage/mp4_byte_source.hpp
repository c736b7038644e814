// Where the box reader's bytes come from, and the one buffer it reads them through: no read
// goes past the length announced, and a refill fetches about one fragment at a time. No
// std::expected here, so the fuzz target can build it with an older library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xelvo {

// Where the reader's bytes come from: a file, or memory in tests and the fuzz target.
class Mp4Input {
 public:
  virtual ~Mp4Input() = default;
  // Reads up to `size` bytes at `offset`; returns the count read (0 at the end), or -1
  // with `error` set to a sentence.
  virtual long read_at(std::uint64_t offset, std::uint8_t* into, std::size_t size,
                       std::string& error) = 0;
};

// An input over bytes in memory.
class Mp4MemoryInput : public Mp4Input {
 public:
  Mp4MemoryInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  long read_at(std::uint64_t offset, std::uint8_t* into, std::size_t size,
               std::string& error) override;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// One refill covers a movie fragment's header boxes together with the next box header,
// so walking a fragmented file costs about one read per fragment.
inline constexpr std::size_t kMp4BufferSize = 8192;

// Bytes of the input served from one buffer; reads never go past `length`.
class Mp4BufferedReader {
 public:
  Mp4BufferedReader(Mp4Input& input, std::uint64_t length) : input_(input), length_(length) {}

  std::uint64_t length() const { return length_; }

  // How much the next refill fetches. Fragments of one recording are alike in size, so
  // fetching about the last fragment's size (with a margin, plus the next header) instead
  // of the whole buffer keeps one read per fragment while copying a fraction of the bytes.
  void set_refill_size(std::uint64_t size);

  // Copies `size` bytes at `offset` into `out`; false with `error` set when they cannot be
  // had.
  bool read(std::uint64_t offset, void* out, std::size_t size, std::string& error);

  // The `size` (at most kMp4BufferSize) bytes at `offset` inside the buffer, valid until the
  // next call; nullptr with `error` set when they cannot be had.
  const std::uint8_t* view(std::uint64_t offset, std::size_t size, std::string& error);

 private:
  bool within_length(std::uint64_t offset, std::size_t size, std::string& error) const;
  bool read_fully(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::string& error);

  Mp4Input& input_;
  std::uint64_t length_;
  std::uint8_t buffer_[kMp4BufferSize];
  std::uint64_t buffer_offset_ = 0;
  std::size_t buffer_size_ = 0;
  std::size_t refill_size_ = kMp4BufferSize;
};

}  // namespace xelvo
