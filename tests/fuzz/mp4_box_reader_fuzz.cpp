// libFuzzer target for the MP4 box reader: any bytes must end in a result or a sentence,
// never a crash, a hang or an unbounded allocation.
#include <cstddef>
#include <cstdint>

#include "storage/mp4_box_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  xelvo::Mp4MemoryInput input(data, size);
  const xelvo::Mp4ReadOutcome outcome = xelvo::read_mp4_durations(input, size);
  if (outcome.ok) {
    const double seconds = xelvo::mp4_duration_seconds(outcome.durations);
    if (seconds < 0) __builtin_trap();
  } else if (outcome.error.empty()) {
    __builtin_trap();  // every failure carries its description
  }
  // A file that shrank after its size was read: the reader is told of more bytes than
  // there are.
  xelvo::Mp4MemoryInput shrunk(data, size);
  (void)xelvo::read_mp4_durations(shrunk, size + 4096);
  return 0;
}
