// Writes a cut media window as an MP4 file (ISO/IEC 14496-12): fragmented (a movie box with
// empty sample tables, then one moof + mdat pair per source fragment) or progressive (full
// sample tables in the movie box ahead of one media data box). The headers are made in
// memory; the samples stay stretches of the recording files.
#pragma once

#include <vector>

#include "standin/http_types.hpp"
#include "standin/media_window.hpp"

namespace standin {

std::vector<BodyPart> write_fragmented_mp4(const MediaWindow& window);

std::vector<BodyPart> write_progressive_mp4(const MediaWindow& window);

// The size of the file the parts make.
std::uint64_t body_size(const std::vector<BodyPart>& parts);

}  // namespace standin
