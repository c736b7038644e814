// When a recording's fragments and segments end, in the stream's own time: a segment begins
// at the first keyframe at or after its predecessor's start plus the segment duration, and
// a fragment (a part) at the first frame at or after its predecessor's start plus the part
// duration. Fragments need no keyframe; only a segment must open with one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace standin {

class SplitPolicy {
 public:
  SplitPolicy(std::chrono::microseconds segment, std::chrono::microseconds part);

  enum class Cut {
    kSkip,      // before the first keyframe: the frame cannot be decoded, leave it out
    kNone,      // the frame joins the current fragment
    kFragment,  // the frame begins a new fragment of the current segment
    kSegment,   // the frame begins a new segment
  };

  // What the video frame decoded at `time` (nanoseconds of the stream) begins.
  Cut on_frame(std::uint64_t time, bool keyframe);

  // Ends the current fragment at `time` although no frame came, as when the video stalls
  // while the audio goes on; the next frame continues in the new fragment.
  void end_fragment(std::uint64_t time) { fragment_start_ = time; }

  // Whether the current segment has lasted its duration at `time` and waits for a keyframe.
  bool split_due(std::uint64_t time) const;

  // Where the current fragment began; nothing before the first keyframe.
  std::optional<std::uint64_t> fragment_start() const;

  // The next keyframe begins a new segment, as the first one did.
  void restart() { started_ = false; }

 private:
  std::uint64_t segment_;
  std::uint64_t part_;
  bool started_ = false;
  std::uint64_t segment_start_ = 0;
  std::uint64_t fragment_start_ = 0;
};

}  // namespace standin
