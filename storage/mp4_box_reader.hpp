// Our reader of the ISO base media file format (ISO/IEC 14496-12) boxes that carry
// durations. It walks the top-level boxes, parses ftyp, moov, moof and emsg, and skips
// everything else without reading it. Every size, offset and count in the file is treated
// as hostile: each is checked against the bytes that remain before it is used.
//
// This header and its source use no std::expected, so the fuzz target can build them with
// a clang whose standard library does not offer it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

struct Mp4Track {
  std::uint32_t id = 0;                       // tkhd track_ID, never 0
  std::uint32_t media_timescale = 0;          // mdia/mdhd timescale
  std::uint32_t default_sample_duration = 0;  // mvex/trex, 0 without one
  std::uint64_t fragment_duration = 0;        // every run of every traf, in media units
};

struct Mp4Durations {
  std::uint32_t movie_timescale = 0;  // mvhd
  std::uint64_t movie_duration = 0;   // mvhd
  std::vector<Mp4Track> tracks;
};

struct Mp4ReadOutcome {
  bool ok = false;
  std::string error;  // set when !ok: the reader's own description
  Mp4Durations durations;
};

// Reads the boxes of `length` bytes of `input` through one 8192-byte buffer.
Mp4ReadOutcome read_mp4_durations(Mp4Input& input, std::uint64_t length);

// The movie header's whole milliseconds when they are above 0, else the largest track's
// fragment seconds; 0 when neither gives a value.
double mp4_duration_seconds(const Mp4Durations& durations);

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

}  // namespace xelvo
