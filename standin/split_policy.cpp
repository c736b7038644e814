/*
 * Compares frame times with the current segment's and fragment's starts, in nanoseconds.
 */
#include "standin/split_policy.hpp"

namespace standin {

SplitPolicy::SplitPolicy(std::chrono::microseconds segment, std::chrono::microseconds part)
    : segment_(static_cast<std::uint64_t>(std::chrono::nanoseconds(segment).count())),
      part_(static_cast<std::uint64_t>(std::chrono::nanoseconds(part).count())) {}

SplitPolicy::Cut SplitPolicy::on_frame(std::uint64_t time, bool keyframe) {
  if (!started_) {
    if (!keyframe) return Cut::kSkip;
    started_ = true;
    segment_start_ = fragment_start_ = time;
    return Cut::kSegment;
  }
  // Tested before the part duration, because a segment cut also starts a fragment.
  if (keyframe && split_due(time)) {
    segment_start_ = fragment_start_ = time;
    return Cut::kSegment;
  }
  // The next part counts from this frame, not from the due time: with a part of 1000, a cut at
  // 1040 makes 2040 the next.
  if (time >= fragment_start_ + part_) {
    fragment_start_ = time;
    return Cut::kFragment;
  }
  return Cut::kNone;
}

bool SplitPolicy::split_due(std::uint64_t time) const {
  return started_ && time >= segment_start_ + segment_;
}

std::optional<std::uint64_t> SplitPolicy::fragment_start() const {
  if (!started_) return std::nullopt;
  return fragment_start_;
}

}  // namespace standin
