// libFuzzer target for the control API answer: any bytes must end in a status or one
// sentence, never a crash, a hang or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mediamtx/control_api_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto status = xelvo::read_control_api_answer(bytes);
  if (status) {
    // Only an answer from a running MediaMTX gets this far.
    if (!status->available) __builtin_trap();
  } else if (status.error().empty()) {
    __builtin_trap();  // every failure carries its sentence
  }
  return 0;
}
