// The box grammar of our reader of the ISO base media file format (ISO/IEC 14496-12): which
// boxes carry durations and which box may hold which. It walks the top-level boxes, parses
// ftyp, moov, moof and emsg, and skips everything else without reading it. Every size, offset and
// count in the file is treated as hostile: each is checked against the bytes that remain before it
// is used.
//
// This header and its source use no std::expected, so the fuzz target can build them with
// a clang whose standard library does not offer it.
#pragma once

#include <cstdint>
#include <string>

#include "storage/mp4_byte_source.hpp"
#include "storage/mp4_durations.hpp"

namespace xelvo {

struct Mp4ReadOutcome {
  bool ok = false;
  std::string error;  // set when !ok: the reader's own description
  Mp4Durations durations;
};

// Reads the boxes of `length` bytes of `input` through one 8192-byte buffer.
Mp4ReadOutcome read_mp4_durations(Mp4Input& input, std::uint64_t length);

}  // namespace xelvo
