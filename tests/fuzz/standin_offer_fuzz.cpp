// libFuzzer target for the stand-in's offer reader: the sections set aside from webrtcbin and
// the checks before it sees them, what the offer asks for, and the answer made whole again.
// The input is an SDP offer as a client sends it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standin/sdp_offer.hpp"
#include "standin/sdp_sections.hpp"

namespace {

std::size_t sections_in(std::string_view sdp) {
  std::size_t count = sdp.starts_with("m=") ? 1 : 0;
  for (std::size_t at = sdp.find("\nm="); at != std::string_view::npos;
       at = sdp.find("\nm=", at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  const auto prepared = standin::prepare_offer(sdp);
  if (!prepared) return 0;
  if (prepared->set_aside.size() > standin::kMaxOfferSections) std::abort();
  const auto offer = standin::read_offer(prepared->sdp);
  if (offer) {
    (void)standin::choose_publish_codec(*offer);
    (void)standin::publishes_opus(*offer);
    (void)standin::choose_read_audio_payload(*offer);
    if (standin::choose_read_payload(*offer) && !standin::section_index(*offer, "video")) {
      std::abort();
    }
  }
  // Answering the kept sections as they are gives back one section for every offered one.
  const std::string answer = standin::complete_answer(prepared->sdp, prepared->set_aside);
  if (sections_in(answer) != sections_in(prepared->sdp) + prepared->set_aside.size()) {
    std::abort();
  }
  return 0;
}
