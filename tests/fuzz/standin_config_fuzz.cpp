// libFuzzer target for the stand-in's configuration reader: any text must end in a
// configuration or one sentence, never a crash, a hang or an unbounded allocation; and a
// configuration it accepts holds only what the server can use safely.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "standin/config.hpp"

namespace {

void check_path(const standin::PathSettings& settings) {
  if (settings.record_segment_duration.count() <= 0) __builtin_trap();
  if (settings.record_part_duration.count() <= 0) __builtin_trap();
  if (settings.record_delete_after.count() < 0) __builtin_trap();
  if (settings.record && settings.record_path.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config =
      standin::parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) {
    if (config.error().empty()) __builtin_trap();  // every refusal names its reason
    return 0;
  }
  check_path(config->path_defaults);
  for (const auto& entry : config->paths) {
    // A path name becomes part of file names: it must never lead out of the recordings.
    if (!standin::is_valid_path_name(entry.name)) __builtin_trap();
    check_path(entry.settings);
  }
  for (const auto& address : {config->api_address, config->playback_address, config->webrtc_address,
                              config->webrtc_local_udp_address}) {
    if (address.port == 0 || address.port > 65535) __builtin_trap();
  }
  return 0;
}
