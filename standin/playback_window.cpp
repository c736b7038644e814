/*
 * Answers a request for a time window of recordings with one MP4 body, prepared in small steps.
 * The caller repeats step() until it yields an answer, each call moving the cutter on and an error
 * ending the work at once. A progressive answer hands its collected samples to the body writer. A
 * fragmented one keeps only the measured window and runs a second cutter over the same segments as
 * the body asks for groups, holding it to the track starts and counts of the first pass.
 */
#include "standin/playback_window.hpp"

#include "standin/mp4_writer.hpp"

namespace standin {
namespace {

// The window's samples read a second time, for a fragmented file after the window was
// measured: one source fragment's kept samples per call, as the measuring cut kept them.
class Replay {
 public:
  // The cutter's callback captures this, so a Replay must stay at one address for as long as it is
  // stepped.
  Replay(const std::vector<SegmentToCut>& segments, std::chrono::system_clock::time_point start,
         std::chrono::system_clock::time_point end, const MediaWindow& window)
      : cutter_(segments, start, end,
                [this](std::size_t track, const WindowSample& sample, std::uint64_t order, bool) {
                  keep(track, sample, order);
                }) {
    for (std::size_t w = 0; w < window.tracks.size(); ++w) {
      const WindowTrack& track = window.tracks[w];
      // Maps a source track number to its place in the window; sources the window lacks stay
      // kNone. Window tracks with sources 0 and 2 give {0, kNone, 1}.
      if (window_track_.size() <= track.source) window_track_.resize(track.source + 1, kNone);
      window_track_[track.source] = w;
      first_order_.push_back(track.first_order);
      count_.push_back(track.count);
    }
    emitted_.assign(count_.size(), 0);
  }

  std::expected<std::optional<WindowGroup>, std::string> next() {
    while (!ended_) {
      // Also restores group_ after the previous call moved it out.
      group_.assign(count_.size(), {});
      auto more = cutter_.step();
      if (!more) return std::unexpected(more.error());
      // The last step may still have delivered samples, so the group is checked before the loop
      // ends.
      ended_ = !*more;
      for (const auto& samples : group_) {
        if (!samples.empty()) return std::move(group_);
      }
    }
    // Files removed or cut short since the window was measured.
    if (emitted_ != count_) return std::unexpected("the recording changed while it was served");
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void keep(std::size_t track, const WindowSample& sample, std::uint64_t order) {
    if (track >= window_track_.size() || window_track_[track] == kNone) return;
    const std::size_t w = window_track_[track];
    // With a first order of 120 and a count of 50, orders below 120 are dropped, and so is
    // whatever follows the fiftieth kept sample. The replay thus never exceeds the sizes already
    // measured.
    if (order < first_order_[w] || emitted_[w] == count_[w]) return;
    group_[w].push_back(sample);
    ++emitted_[w];
  }

  WindowCutter cutter_;
  std::vector<std::size_t> window_track_;
  std::vector<std::uint64_t> first_order_;
  std::vector<std::uint64_t> count_;
  std::vector<std::uint64_t> emitted_;
  WindowGroup group_;
  bool ended_ = false;
};

class WindowAnswer : public PendingAnswer {
 public:
  WindowAnswer(std::vector<SegmentToCut> segments, std::chrono::system_clock::time_point start,
               std::chrono::system_clock::time_point end, bool progressive)
      : segments_(std::move(segments)),
        start_(start),
        end_(end),
        progressive_(progressive),
        // A fragmented file's samples are read again while it is sent; only a progressive
        // file's are held.
        cutter_(segments_, start, end,
                progressive ? kept_.keeper()
                            : WindowCutter::Keep(
                                  [](std::size_t, const WindowSample&, std::uint64_t, bool) {})) {}

  std::optional<HttpAnswer> step() override {
    auto more = cutter_.step();
    if (!more) return json_error(500, more.error());
    // Checked after every step, so an oversized window fails early instead of being indexed to its
    // end first.
    if (kept_.total() > kMaxProgressiveSamples) {
      return json_error(500, "the window holds more than " +
                                 std::to_string(kMaxProgressiveSamples) +
                                 " samples, too many for one MP4 file; ask for format=fmp4");
    }
    if (*more) return std::nullopt;
    auto window = cutter_.window();
    if (!window) return json_error(404, "no recordings found");
    HttpAnswer answer{200, "video/mp4", {}, {}, {}};
    if (progressive_) {
      kept_.move_into(*window);
      answer.source = progressive_mp4_body(std::move(*window));
      return answer;
    }
    // Replay copies what it needs from the window, so it must be built before the next line moves
    // the window away. The callback shares ownership, which keeps the replay alive while the body
    // can still call it.
    auto replay = std::make_shared<Replay>(segments_, start_, end_, *window);
    answer.source = fragmented_mp4_body(std::move(*window), [replay] { return replay->next(); });
    return answer;
  }

 private:
  std::vector<SegmentToCut> segments_;
  std::chrono::system_clock::time_point start_;
  std::chrono::system_clock::time_point end_;
  bool progressive_;
  // Must stay declared before cutter_, whose initialiser takes its keeper; members are initialised
  // in declaration order. The same holds for segments_.
  KeptSamples kept_;
  WindowCutter cutter_;
};

}  // namespace

std::shared_ptr<PendingAnswer> window_answer(std::vector<SegmentToCut> segments,
                                             std::chrono::system_clock::time_point start,
                                             std::chrono::system_clock::time_point end,
                                             bool progressive) {
  return std::make_shared<WindowAnswer>(std::move(segments), start, end, progressive);
}

}  // namespace standin
