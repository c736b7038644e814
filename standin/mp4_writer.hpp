// Writes a cut media window as an MP4 file (ISO/IEC 14496-12): fragmented (a movie box with
// empty sample tables, then one moof + mdat pair per source fragment) or progressive (full
// sample tables in the movie box ahead of one media data box). The headers are made in
// memory; the samples stay stretches of the recording files.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin/http_types.hpp"
#include "standin/media_window.hpp"

namespace standin {

// The samples of one source fragment, per track of the window: what one fragment of a
// fragmented file holds.
using WindowGroup = std::vector<std::vector<WindowSample>>;
// The next group of a window, nothing after the last.
using NextGroup = std::function<std::expected<std::optional<WindowGroup>, std::string>()>;

// A fragmented file made one fragment at a time: `window` gives the tracks, their edits and
// sample counts (its samples may be left out), `next` the samples. Besides the parts not yet
// taken it holds two groups, the one written and the next (whose first samples end the
// written one's).
std::unique_ptr<BodySource> fragmented_mp4_body(MediaWindow window, NextGroup next);

// A progressive file of a window holding all its samples: the header is made first (it
// holds every sample's size and times, about 16 bytes per sample), then the sample bytes
// follow as stretches of the recording files.
std::unique_ptr<BodySource> progressive_mp4_body(MediaWindow window);

// The groups of a window that holds its samples.
NextGroup groups_of_window(const MediaWindow& window);

// Every part of a body, in order.
std::vector<BodyPart> drain(BodySource& source);

std::vector<BodyPart> write_fragmented_mp4(const MediaWindow& window);

std::vector<BodyPart> write_progressive_mp4(const MediaWindow& window);

// The size of the file the parts make.
std::uint64_t body_size(const std::vector<BodyPart>& parts);

}  // namespace standin
