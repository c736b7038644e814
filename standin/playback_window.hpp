// The answer to a /get request, worked out a step at a time: the window is read one movie
// fragment per step (only measured for a fragmented file, indexed whole for a progressive
// one), then its file is made while it is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "standin/http_types.hpp"
#include "standin/media_window.hpp"

namespace standin {

// The most samples a progressive file is served with. Its header holds every sample's size
// and times, so the whole index stays in memory while it is made and sent: about 60 bytes
// per sample, under 600 MB at this bound, which is over 36 hours of 30 fps video with its
// 48 kHz audio. A fragmented file has no such bound.
constexpr std::size_t kMaxProgressiveSamples = 10'000'000;

std::shared_ptr<PendingAnswer> window_answer(std::vector<SegmentToCut> segments,
                                             std::chrono::system_clock::time_point start,
                                             std::chrono::system_clock::time_point end,
                                             bool progressive);

}  // namespace standin
