#include "standin/recorder.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "standin/mp4_box_view.hpp"
#include "standin/mp4_duration.hpp"
#include "standin/mp4_writer.hpp"
#include "standin/record_path.hpp"
#include "standin/recorded_mp4.hpp"
#include "standin_test_support.hpp"
#include "storage/recordings.hpp"

namespace standin {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Top-level box types and the movie header's duration field.
struct Layout {
  std::vector<std::string> boxes;
  bool has_mehd = false;
  std::uint32_t movie_duration = 1;
};

Layout layout_of(const std::string& bytes) {
  Layout layout;
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
           (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]);
  };
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    const std::uint32_t size = u32(at);
    if (size < 8 || at + size > bytes.size()) break;
    const std::string type = bytes.substr(at + 4, 4);
    layout.boxes.push_back(type);
    if (type == "moov") {
      const std::string moov = bytes.substr(at, size);
      layout.has_mehd = moov.find("mehd") != std::string::npos;
      const auto mvhd = moov.find("mvhd");
      // Version and flags, creation and modification times, timescale, duration; times and
      // duration are 64-bit in version 1.
      if (mvhd != std::string::npos) {
        const std::size_t fields = at + mvhd + 4;
        layout.movie_duration =
            bytes[fields] == 1 ? u32(fields + 4 + 16 + 4 + 4) : u32(fields + 4 + 8 + 4);
      }
    }
    at += size;
  }
  return layout;
}

// The fragments of a one-track fragmented MP4: where each starts and how long its samples
// last, in the track's timescale.
struct Fragment {
  std::uint64_t start = 0;
  std::uint64_t duration = 0;
  std::uint32_t samples = 0;
  // Samples shown at another time than their decode time.
  std::uint32_t shifted = 0;
};

struct Track {
  std::uint32_t timescale = 0;
  std::vector<Fragment> fragments;
};

Track track_of(const std::string& bytes) {
  Track track;
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
           (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint8_t(bytes[at + 3]);
  };
  auto u64 = [&](std::size_t at) { return (std::uint64_t(u32(at)) << 32) | u32(at + 4); };
  // Calls `visit(type, body, end)` for each box within [begin, end).
  auto each_box = [&](std::size_t begin, std::size_t end, auto visit) {
    while (begin + 8 <= end) {
      const std::uint32_t size = u32(begin);
      if (size < 8 || begin + size > end) return;
      visit(bytes.substr(begin + 4, 4), begin + 8, begin + size);
      begin += size;
    }
  };
  auto find = [&](std::size_t begin, std::size_t end, const std::string& type) {
    std::pair<std::size_t, std::size_t> found{0, 0};
    each_box(begin, end, [&](const std::string& t, std::size_t body, std::size_t box_end) {
      if (t == type && found.second == 0) found = {body, box_end};
    });
    return found;
  };
  each_box(0, bytes.size(), [&](const std::string& type, std::size_t body, std::size_t end) {
    if (type == "moov") {
      auto trak = find(body, end, "trak");
      auto mdia = find(trak.first, trak.second, "mdia");
      auto mdhd = find(mdia.first, mdia.second, "mdhd");
      if (mdhd.second != 0) {
        track.timescale = u32(mdhd.first + (bytes[mdhd.first] == 1 ? 20 : 12));
      }
    } else if (type == "moof") {
      auto traf = find(body, end, "traf");
      Fragment fragment;
      std::uint32_t default_duration = 0;
      each_box(traf.first, traf.second, [&](const std::string& t, std::size_t b, std::size_t) {
        const std::uint32_t flags = u32(b) & 0xffffff;
        if (t == "tfhd") {
          std::size_t at = b + 8;
          if (flags & 0x01) at += 8;
          if (flags & 0x02) at += 4;
          if (flags & 0x08) default_duration = u32(at);
        } else if (t == "tfdt") {
          fragment.start = bytes[b] == 1 ? u64(b + 4) : u32(b + 4);
        } else if (t == "trun") {
          fragment.samples = u32(b + 4);
          std::size_t at = b + 8;
          if (flags & 0x01) at += 4;
          if (flags & 0x04) at += 4;
          for (std::uint32_t i = 0; i < fragment.samples; ++i) {
            fragment.duration += (flags & 0x100) ? u32(at) : default_duration;
            if ((flags & 0x800) && u32(at + ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) +
                                       ((flags & 0x400) ? 4 : 0)) != 0) {
              ++fragment.shifted;
            }
            for (std::uint32_t field : {0x100u, 0x200u, 0x400u, 0x800u}) {
              if (flags & field) at += 4;
            }
          }
        }
      });
      track.fragments.push_back(fragment);
    }
  });
  return track;
}

// Runs the default main context until `done` holds or the time is up.
template <typename Condition>
bool spin_until(Condition done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return done();
}

// What a movie's header says and what its fragments hold, per track: enough to compare the
// header's durations with the samples and to see where each track starts.
struct TrackSummary {
  std::string handler;
  std::uint32_t timescale = 0;
  std::uint64_t media_duration = 0;  // mdhd
  std::uint64_t sample_sum = 0;      // the fragments' sample durations added up
  std::optional<bool> first_sync;    // whether the track's first sample is a sync sample
};

struct MovieSummary {
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;  // mvhd
  std::vector<TrackSummary> tracks;
  std::size_t fragments = 0;
};

std::string_view child(std::string_view bytes, std::string_view type) {
  std::string_view found;
  bool seen = false;
  for_each_box(bytes, [&](std::string_view t, std::string_view payload, std::string_view) {
    if (!seen && t == type) {
      found = payload;
      seen = true;
    }
  });
  return found;
}

// The timescale and duration of a full box whose fields begin with creation and
// modification times.
std::pair<std::uint32_t, std::uint64_t> timescale_and_duration(std::string_view payload) {
  BoxView view(payload);
  const bool wide = view.read(1) == 1;
  view.skip(3 + (wide ? 16 : 8));
  const auto timescale = static_cast<std::uint32_t>(view.read(4));
  return {timescale, view.read(wide ? 8 : 4)};
}

MovieSummary movie_of(const std::string& bytes) {
  MovieSummary movie;
  for_each_box(bytes, [&](std::string_view type, std::string_view payload, std::string_view) {
    if (type == "moov") {
      std::tie(movie.timescale, movie.duration) = timescale_and_duration(child(payload, "mvhd"));
      for_each_box(payload, [&](std::string_view t, std::string_view trak, std::string_view) {
        if (t != "trak") return;
        const std::string_view mdia = child(trak, "mdia");
        TrackSummary track;
        std::tie(track.timescale, track.media_duration) =
            timescale_and_duration(child(mdia, "mdhd"));
        track.handler = std::string(child(mdia, "hdlr").substr(8, 4));
        movie.tracks.push_back(track);
      });
    } else if (type == "moof") {
      ++movie.fragments;
      for_each_box(payload, [&](std::string_view t, std::string_view traf, std::string_view) {
        if (t != "traf") return;
        BoxView tfhd(child(traf, "tfhd"));
        tfhd.skip(4);
        const std::size_t index = tfhd.read(4) - 1;
        if (index >= movie.tracks.size()) return;
        TrackSummary& track = movie.tracks[index];
        BoxView trun(child(traf, "trun"));
        const std::uint32_t flags = trun.read(4) & 0xffffff;
        const std::uint64_t count = trun.read(4);
        if (flags & 0x01) trun.skip(4);
        if (flags & 0x04) trun.skip(4);
        for (std::uint64_t i = 0; i < count; ++i) {
          if (flags & 0x100) track.sample_sum += trun.read(4);
          if (flags & 0x200) trun.skip(4);
          if (flags & 0x400) {
            const bool sync = (trun.read(4) & 0x00010000) == 0;
            if (!track.first_sync) track.first_sync = sync;
          }
          if (flags & 0x800) trun.skip(4);
        }
      });
    }
  });
  return movie;
}

std::string run_command(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[4096];
  while (std::size_t read = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, read);
  const int code = pclose(pipe);
  if (status != nullptr) *status = code;
  return output;
}

// Per stream ffprobe reads, its codec, the packets it read through to the end of the file,
// its duration and when it starts, in seconds.
struct ProbedStream {
  std::string codec;
  std::size_t packets = 0;
  double duration = 0;
  double start = 0;
};

std::vector<ProbedStream> probe(const std::filesystem::path& file) {
  std::vector<ProbedStream> streams;
  std::istringstream lines(
      run_command("ffprobe -v error -count_packets -show_entries "
                  "stream=codec_name,duration,start_time,nb_read_packets "
                  "-of default=noprint_wrappers=1 '" +
                  file.string() + "'"));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "codec_name") streams.push_back({value});
    if (streams.empty()) continue;
    if (key == "duration") streams.back().duration = std::atof(value.c_str());
    if (key == "start_time") streams.back().start = std::atof(value.c_str());
    if (key == "nb_read_packets") streams.back().packets = std::stoul(value);
  }
  return streams;
}

// The file's duration in seconds as ffprobe reports it, the figure a player shows.
double probed_duration(const std::filesystem::path& file) {
  return std::atof(run_command("ffprobe -v error -show_entries format=duration "
                               "-of default=noprint_wrappers=1:nokey=1 '" +
                               file.string() + "'")
                       .c_str());
}

// A live H.264 and Opus source, as a publisher's tracks reach the recorder: the encoder makes
// a keyframe every `gop` frames of 30 per second, and whenever asked; the valve "gate" stops
// the video. The audio begins `audio_late` into the stream, as a browser's often does. The
// first timestamp each track hands on is kept: on a busy machine the video's first frame
// comes later than the stream's start.
struct LiveSource {
  GstElement* pipeline = nullptr;
  GstPad* video = nullptr;
  GstPad* audio = nullptr;
  std::atomic<GstClockTime> first_video = GST_CLOCK_TIME_NONE;
  std::atomic<GstClockTime> first_audio = GST_CLOCK_TIME_NONE;
  GstClockTime audio_late = 0;

  explicit LiveSource(int gop, std::chrono::nanoseconds late = 0ns) : audio_late(late.count()) {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    pipeline = gst_parse_launch(
        ("videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! "
         "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=" +
         std::to_string(gop) +
         " ! h264parse ! valve name=gate ! "
         "capsfilter name=video caps=video/x-h264,stream-format=avc,alignment=au "
         "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=2 ! opusenc ! "
         "capsfilter name=audio caps=audio/x-opus")
            .c_str(),
        &error);
    EXPECT_NE(pipeline, nullptr) << (error ? error->message : "");
    for (auto [name, pad] : {std::pair{"video", &video}, std::pair{"audio", &audio}}) {
      GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), name);
      *pad = gst_element_get_static_pad(out, "src");
      gst_object_unref(out);
    }
    gst_pad_add_probe(video, GST_PAD_PROBE_TYPE_BUFFER, &LiveSource::on_video, this, nullptr);
    gst_pad_add_probe(audio, GST_PAD_PROBE_TYPE_BUFFER, &LiveSource::on_audio, this, nullptr);
  }

  static void keep_first(std::atomic<GstClockTime>& first, GstClockTime pts) {
    GstClockTime none = GST_CLOCK_TIME_NONE;
    first.compare_exchange_strong(none, pts);
  }
  // In running time: the encoder shifts its timestamps by a segment of its own.
  static GstClockTime running_time(GstPad* pad, GstPadProbeInfo* info) {
    const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
    if (event == nullptr) return pts;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    const GstClockTime running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
    gst_event_unref(event);
    return running;
  }
  static GstPadProbeReturn on_video(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
    keep_first(static_cast<LiveSource*>(self)->first_video, running_time(pad, info));
    return GST_PAD_PROBE_OK;
  }
  static GstPadProbeReturn on_audio(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
    auto* source = static_cast<LiveSource*>(self);
    if (GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)) < source->audio_late) {
      return GST_PAD_PROBE_DROP;
    }
    keep_first(source->first_audio, running_time(pad, info));
    return GST_PAD_PROBE_OK;
  }
  // Seconds by which the audio's first sample follows the video's first frame.
  double audio_behind_video() const {
    return (static_cast<double>(first_audio.load()) - static_cast<double>(first_video.load())) /
           GST_SECOND;
  }
  ~LiveSource() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(video);
    gst_object_unref(audio);
    gst_object_unref(pipeline);
  }
};

PathSettings record_settings(const std::filesystem::path& dir, std::chrono::milliseconds segment,
                             std::chrono::milliseconds part) {
  PathSettings settings;
  settings.record = true;
  settings.record_path = (dir / "%path/%Y-%m-%d_%H-%M-%S-%f").string();
  settings.record_segment_duration = segment;
  settings.record_part_duration = part;
  return settings;
}

// Records `source` until `segments` files exist, then finishes; returns the files.
std::vector<std::filesystem::path> record(LiveSource& source, const PathSettings& settings,
                                          std::size_t segments) {
  auto recorder = Recorder::create(source.pipeline, "cam", settings);
  EXPECT_TRUE(recorder->start(source.video, source.audio));
  gst_element_set_state(source.pipeline, GST_STATE_PLAYING);
  EXPECT_TRUE(spin_until([&] { return recorder->files().size() >= segments; }, 60s));
  bool finished = false;
  recorder->finish([&] { finished = true; });
  EXPECT_TRUE(spin_until([&] { return finished; }, 30s));
  return recorder->files();
}

// A live H.264 source whose encoder makes keyframes only when asked, as browsers do.
TEST(RecorderTest, SplitsSegmentsAtTheConfiguredDurationWithKeyframesOnRequest) {
  gst_init(nullptr, nullptr);
  const auto dir = make_temp_dir("split");
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=100000 ! h264parse ! "
      "capsfilter name=out caps=video/x-h264,stream-format=avc,alignment=au",
      &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  PathSettings settings;
  settings.record = true;
  settings.record_path = (dir / "%path/%Y-%m-%d_%H-%M-%S-%f").string();
  settings.record_segment_duration = 1s;
  settings.record_part_duration = 250ms;
  auto recorder = Recorder::create(pipeline, "cam", settings);
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  GstPad* source = gst_element_get_static_pad(out, "src");
  ASSERT_TRUE(recorder->start(source, nullptr));
  gst_object_unref(source);
  gst_object_unref(out);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  EXPECT_TRUE(spin_until([&] { return recorder->files().size() >= 4; }, 60s));
  bool finished = false;
  recorder->finish([&] { finished = true; });
  EXPECT_TRUE(spin_until([&] { return finished; }, 30s));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);

  const auto files = recorder->files();
  ASSERT_GE(files.size(), 4u);
  // The stream folder and its segments are the user's alone.
  const auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir / "cam"), 0700u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    EXPECT_EQ(files[i].parent_path(), dir / "cam");
    EXPECT_EQ(mode(files[i]), 0600u);
    const Layout layout = layout_of(read_file(files[i]));
    ASSERT_GE(layout.boxes.size(), 4u);
    EXPECT_EQ(layout.boxes[0], "ftyp");
    EXPECT_EQ(layout.boxes[1], "moov");
    EXPECT_GT(layout.movie_duration, 0u);
    EXPECT_FALSE(layout.has_mehd);
    const auto duration = mp4_duration_seconds(files[i]);
    ASSERT_TRUE(duration);
    // A segment opens with the keyframe that was asked for.
    EXPECT_EQ(movie_of(read_file(files[i])).tracks.at(0).first_sync, std::optional(true));
    // Every segment but the last, which ends when the recording does, is one split period
    // long, give or take the frames until the requested keyframe.
    if (i + 1 < files.size()) {
      EXPECT_GE(std::count(layout.boxes.begin(), layout.boxes.end(), "moof"), 2);
      EXPECT_NEAR(*duration, 1.0, 0.35);
    }
  }
  std::filesystem::remove_all(dir);
}

// Frames arriving unevenly (as from a loaded network and machine) with presentation times
// only, as a depayloader gives them: the samples of a file must cover it without overlap or
// gaps, so that the sum of sample durations is the file's length.
TEST(RecorderTest, SampleDurationsReachTheNextFrameWhenFramesArriveUnevenly) {
  gst_init(nullptr, nullptr);
  const auto dir = make_temp_dir("uneven");
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=100000 ! h264parse ! "
      "capsfilter name=out caps=video/x-h264,stream-format=avc,alignment=au",
      &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  GstPad* source = gst_element_get_static_pad(out, "src");
  // Delays each frame by 0 to 22 ms in a fixed pseudo-random pattern and every tenth by
  // 70 ms more from then on, a stall; frames stay in order. Each frame lasts the gap since
  // the one before, all that is known when a frame arrives.
  struct Arrival {
    std::uint64_t count = 0;
    GstClockTime last = GST_CLOCK_TIME_NONE;
  };
  gst_pad_add_probe(
      source, GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto* arrival = static_cast<Arrival*>(data);
        GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        const std::uint64_t n = arrival->count++;
        GST_BUFFER_PTS(buffer) += (n * 7919 % 23) * GST_MSECOND + n / 10 * 70 * GST_MSECOND;
        GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DURATION(buffer) = GST_CLOCK_TIME_IS_VALID(arrival->last)
                                          ? GST_BUFFER_PTS(buffer) - arrival->last
                                          : GST_SECOND / 30;
        arrival->last = GST_BUFFER_PTS(buffer);
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        return GST_PAD_PROBE_OK;
      },
      new Arrival(), +[](gpointer data) { delete static_cast<Arrival*>(data); });
  PathSettings settings;
  settings.record = true;
  settings.record_path = (dir / "%path/%Y-%m-%d_%H-%M-%S-%f").string();
  settings.record_segment_duration = 1s;
  settings.record_part_duration = 200ms;
  auto recorder = Recorder::create(pipeline, "cam", settings);
  ASSERT_TRUE(recorder->start(source, nullptr));
  gst_object_unref(source);
  gst_object_unref(out);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  EXPECT_TRUE(spin_until([&] { return recorder->files().size() >= 3; }, 60s));
  bool finished = false;
  recorder->finish([&] { finished = true; });
  EXPECT_TRUE(spin_until([&] { return finished; }, 30s));
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);

  const auto files = recorder->files();
  ASSERT_GE(files.size(), 3u);
  std::size_t joins = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const Track track = track_of(read_file(file));
    ASSERT_GT(track.timescale, 0u);
    ASSERT_FALSE(track.fragments.empty());
    // Timestamps are rounded to the timescale once per sample.
    const std::uint64_t rounding = track.fragments.front().samples + 1;
    // Decode times are presentation times, so the decode timeline's span is the file's.
    for (const auto& fragment : track.fragments) EXPECT_EQ(fragment.shifted, 0u);
    for (std::size_t i = 0; i + 1 < track.fragments.size(); ++i, ++joins) {
      const auto& fragment = track.fragments[i];
      const std::uint64_t end = fragment.start + fragment.duration;
      const std::uint64_t next = track.fragments[i + 1].start;
      EXPECT_LE(std::max(end, next) - std::min(end, next), rounding)
          << "fragment " << i << " ends at " << double(end) / track.timescale
          << " s, the next starts at " << double(next) / track.timescale << " s";
    }
  }
  EXPECT_GE(joins, 3u);
  std::filesystem::remove_all(dir);
}

// A muxer that fails (here on caps it cannot take mid-stream) must not stop the stream that the
// recording shares with the readers, and leaves no segment without frames behind; a new recorder on
// the same stream records again.
TEST(RecorderTest, AFailedMuxerLeavesTheLiveStreamRunningAndNoEmptySegment) {
  gst_init(nullptr, nullptr);
  const auto dir = make_temp_dir("failed");
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! h264parse ! "
      "capsfilter caps=video/x-h264,stream-format=avc,alignment=au ! "
      "tee name=split allow-not-linked=true ! queue ! fakesink name=live sync=false",
      &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  // As the media path does: stop a failing recorder's input on the failing thread.
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(
      bus,
      +[](GstBus*, GstMessage* message, gpointer) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
          Recorder::stop_input_of(GST_MESSAGE_SRC(message));
        }
        return GST_BUS_PASS;
      },
      nullptr, nullptr);
  std::atomic<int> live_frames = 0;
  GstElement* live = gst_bin_get_by_name(GST_BIN(pipeline), "live");
  GstPad* live_pad = gst_element_get_static_pad(live, "sink");
  gst_pad_add_probe(
      live_pad, GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        ++*static_cast<std::atomic<int>*>(data);
        return GST_PAD_PROBE_OK;
      },
      &live_frames, nullptr);
  gst_object_unref(live_pad);
  gst_object_unref(live);
  GstElement* tee = gst_bin_get_by_name(GST_BIN(pipeline), "split");

  PathSettings settings;
  settings.record = true;
  settings.record_path = (dir / "%path/%Y-%m-%d_%H-%M-%S-%f").string();
  settings.record_segment_duration = 60s;
  settings.record_part_duration = 200ms;

  auto broken = Recorder::create(pipeline, "cam", settings);
  GstPad* broken_pad = gst_element_request_pad_simple(tee, "src_%u");
  bool failed = false;
  broken->on_failure = [&] { failed = true; };
  ASSERT_TRUE(broken->start(broken_pad, nullptr));
  gst_element_set_state(pipeline, GST_STATE_PLAYING);

  // Caps the muxer cannot take mid-stream, as when the sender changes its resolution.
  EXPECT_TRUE(spin_until([&] { return !broken->files().empty(); }, 60s));
  GstCaps* changed = gst_caps_from_string(
      "video/x-h264,stream-format=avc,alignment=au,width=320,height=240,"
      "codec_data=(buffer)0164000dffe1000a6764000dacd9414160ff01000568ebecb22c");
  gst_pad_push_event(broken_pad, gst_event_new_caps(changed));
  gst_caps_unref(changed);
  gst_object_unref(broken_pad);
  std::vector<std::string> failures;
  std::vector<std::string> recorder_failures;
  auto take_errors = [&] {
    while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* failure = nullptr;
      gst_message_parse_error(message, &failure, nullptr);
      const std::string text =
          std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + failure->message;
      (broken->owns(GST_MESSAGE_SRC(message)) ? recorder_failures : failures).push_back(text);
      g_clear_error(&failure);
      gst_message_unref(message);
    }
  };
  EXPECT_TRUE(spin_until(
      [&] {
        take_errors();
        return failed || !recorder_failures.empty();
      },
      60s));
  bool abandoned = false;
  broken->finish([&] { abandoned = true; });
  EXPECT_TRUE(spin_until([&] { return abandoned; }, 30s));
  const int frames_at_failure = live_frames.load();
  EXPECT_TRUE(spin_until([&] { return live_frames.load() >= frames_at_failure + 60; }, 60s));

  auto recorder = Recorder::create(pipeline, "cam", settings);
  GstPad* pad = gst_element_request_pad_simple(tee, "src_%u");
  ASSERT_TRUE(recorder->start(pad, nullptr));
  gst_object_unref(pad);
  EXPECT_TRUE(spin_until([&] { return !recorder->files().empty(); }, 60s));
  // Until a fragment is written.
  EXPECT_TRUE(spin_until(
      [&] { return mp4_duration_seconds(recorder->files().front()).value_or(0) > 0; }, 60s));
  bool finished = false;
  recorder->finish([&] { finished = true; });
  EXPECT_TRUE(spin_until([&] { return finished; }, 30s));
  take_errors();
  EXPECT_EQ(failures, std::vector<std::string>{});
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(tee);
  gst_object_unref(bus);
  gst_object_unref(pipeline);

  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    SCOPED_TRACE(entry.path().string());
    EXPECT_GT(mp4_duration_seconds(entry.path()).value_or(0), 0);
  }
  EXPECT_EQ(on_disk, broken->files().size() + recorder->files().size());
  EXPECT_EQ(recorder->files().size(), 1u);
  std::filesystem::remove_all(dir);
}

// Keyframes every 10 frames (a third of a second): a segment of one second ends at the
// keyframe of its thirty-first frame, exactly one second of stream time after its first,
// whenever the frames happen to arrive.
TEST(RecorderTest, SegmentsSplitAtTheFirstKeyframeAfterTheDurationInStreamTime) {
  const auto dir = make_temp_dir("stream-time");
  LiveSource source(10);
  const auto files = record(source, record_settings(dir, 1000ms, 200ms), 4);
  ASSERT_GE(files.size(), 4u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    const MovieSummary movie = movie_of(read_file(files[i]));
    ASSERT_FALSE(movie.tracks.empty());
    const TrackSummary& video = movie.tracks[0];
    EXPECT_EQ(video.handler, "vide");
    EXPECT_EQ(video.first_sync, std::optional(true));
    // Parts follow the part duration whether or not a keyframe comes.
    if (i + 1 < files.size()) {
      EXPECT_NEAR(double(video.sample_sum) / video.timescale, 1.0, 1.0 / 30 / 2);
      EXPECT_GE(movie.fragments, 4u);
    }
  }
  std::filesystem::remove_all(dir);
}

// Every finished segment holds the video and the audio; ffprobe reads both to the end, they
// last as long as each other, and the movie header's duration is what the fragments hold.
TEST(RecorderTest, SegmentsHoldVideoAndOpusAudioThatFfprobeReadsEndToEnd) {
  const auto dir = make_temp_dir("audio");
  LiveSource source(15);
  const auto files = record(source, record_settings(dir, 1000ms, 300ms), 3);
  ASSERT_GE(files.size(), 3u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    SCOPED_TRACE(file.string());
    const MovieSummary movie = movie_of(read_file(file));
    ASSERT_EQ(movie.tracks.size(), 2u);
    EXPECT_EQ(movie.tracks[1].handler, "soun");
    EXPECT_EQ(movie.tracks[1].timescale, 48000u);
    double longest = 0;
    for (const auto& track : movie.tracks) {
      const double seconds = double(track.sample_sum) / track.timescale;
      EXPECT_EQ(track.media_duration, track.sample_sum) << track.handler;
      longest = std::max(longest, seconds);
    }
    ASSERT_EQ(movie.timescale, 1000u);
    EXPECT_NEAR(double(movie.duration) / movie.timescale, longest, 1.0 / 30);
    EXPECT_NEAR(mp4_duration_seconds(file).value_or(0), longest, 1.0 / 30);

    const auto streams = probe(file);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codec, "h264");
    EXPECT_EQ(streams[1].codec, "opus");
    // A second of each, but in the last segment, which ends when the recording does; a
    // loaded machine may drop a few frames.
    if (i + 1 < files.size()) {
      EXPECT_GE(streams[0].packets, 15u);
      EXPECT_GE(streams[1].packets, 25u);
    }
    EXPECT_NEAR(streams[0].duration, streams[1].duration, 0.1);
    EXPECT_NEAR(streams[0].duration, double(movie.tracks[0].sample_sum) / movie.tracks[0].timescale,
                1.0 / 30);
    int status = -1;
    const std::string errors =
        run_command("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
  }
  std::filesystem::remove_all(dir);
}

// Tracks that start apart (the audio half a second after the video, or a segment's video a
// little after its audio) keep their times, and the duration in the file's own headers,
// which the control panel reports, is the one a player finds.
TEST(RecorderTest, TracksStartingApartKeepTheirTimesAndTheFileItsDuration) {
  const auto dir = make_temp_dir("late-audio");
  LiveSource source(15, 500ms);
  const auto files = record(source, record_settings(dir, 1000ms, 200ms), 3);
  ASSERT_GE(files.size(), 3u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const auto measured = xelvo::recording_duration(file);
    ASSERT_TRUE(measured) << measured.error();
    EXPECT_NEAR(*measured, probed_duration(file), 1.0 / 30);
  }
  const auto streams = probe(files.front());
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_NEAR(streams[1].start - streams[0].start, source.audio_behind_video(), 1.0 / 30);
  // The playback server's reader places the audio where players do.
  auto mp4 = RecordedMp4::open(files.front());
  ASSERT_TRUE(mp4) << mp4.error();
  std::optional<double> video_start;
  std::optional<double> audio_start;
  while (!audio_start) {
    auto fragment = mp4->next_fragment();
    ASSERT_TRUE(fragment && *fragment);
    const auto& samples = **fragment;
    if (!video_start && !samples[0].empty()) video_start = samples[0].front().decode_time / 90000.0;
    if (!samples[1].empty()) audio_start = samples[1].front().decode_time / 48000.0;
  }
  ASSERT_TRUE(video_start);
  EXPECT_NEAR(*audio_start - *video_start, streams[1].start - streams[0].start, 0.002);
  std::filesystem::remove_all(dir);
}

// A window of a recording with sound, served in either format, holds the video and the audio
// for ffprobe, the audio as far behind the video as in the recording, and lasts as asked.
TEST(RecorderTest, AServedWindowOfARecordingWithSoundHoldsBothTracksInStep) {
  const auto dir = make_temp_dir("served-audio");
  LiveSource source(15, 500ms);
  const auto settings = record_settings(dir, 1000ms, 300ms);
  record(source, settings, 3);
  const auto segments = find_segment_files(settings.record_path, "cam");
  ASSERT_GE(segments.size(), 3u);
  std::vector<SegmentToCut> recording;
  for (const auto& segment : segments) recording.push_back({segment.file, segment.start});
  const auto recorded = probe(segments.front().file);
  ASSERT_EQ(recorded.size(), 2u);
  const double audio_late = recorded[1].start - recorded[0].start;
  using Writer = std::vector<BodyPart> (*)(const MediaWindow&);
  struct Case {
    std::string name;
    Writer write;
    std::chrono::milliseconds from;
  };
  // Windows across the first segment's end: from the start, where the audio waits, and
  // from where both tracks play.
  const std::vector<Case> cases = {
      {"progressive from the start", &write_progressive_mp4, 0ms},
      {"progressive", &write_progressive_mp4, 600ms},
      {"fragmented", &write_fragmented_mp4, 600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = segments.front().start + c.from;
    const auto window = cut_media_window(recording, start, start + 1500ms);
    ASSERT_TRUE(window && *window);
    ASSERT_EQ((*window)->tracks.size(), 2u);
    const auto served = dir / "served.mp4";
    std::ofstream(served, std::ios::binary) << assemble(c.write(**window));
    const auto streams = probe(served);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codec, "h264");
    EXPECT_EQ(streams[1].codec, "opus");
    EXPECT_NEAR(probed_duration(served), 1.5, 1.0 / 30);
    const double seconds_from = std::chrono::duration<double>(c.from).count();
    EXPECT_NEAR(streams[1].start - streams[0].start, std::max(0.0, audio_late - seconds_from),
                1.0 / 30);
  }
  std::filesystem::remove_all(dir);
}

// A reader polling the recordings while segments start one after another: every MP4 file it
// ever finds holds a complete fragment, and the control panel's own measurement of the
// recordings never fails.
TEST(RecorderTest, NoSegmentFileIsEverSeenWithoutACompleteFragment) {
  const auto dir = make_temp_dir("watched");
  LiveSource source(10);
  std::atomic<bool> stop = false;
  std::vector<std::string> faults;
  std::set<std::filesystem::path> seen;
  std::atomic<std::size_t> polls = 0;
  std::thread watcher([&] {
    while (!stop) {
      std::error_code error;
      for (std::filesystem::recursive_directory_iterator it(dir, error), end; !error && it != end;
           it.increment(error)) {
        if (it->path().extension() != ".mp4") continue;
        seen.insert(it->path());
        std::vector<std::string> types;
        for_each_box(read_file(it->path()),
                     [&](std::string_view type, auto, auto) { types.emplace_back(type); });
        types.resize(std::min<std::size_t>(types.size(), 4));
        if (types != std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}) {
          faults.push_back(it->path().filename().string() + " held " +
                           std::to_string(types.size()) + " complete boxes");
        }
      }
      if (auto measured = xelvo::measure_recordings(dir); !measured) {
        faults.push_back(measured.error());
      }
      ++polls;
    }
  });
  const auto files = record(source, record_settings(dir, 500ms, 200ms), 5);
  // Until the watcher has looked at the last segment too.
  const std::size_t polled = polls;
  while (polls < polled + 2) std::this_thread::sleep_for(1ms);
  stop = true;
  watcher.join();
  EXPECT_GE(files.size(), 5u);
  EXPECT_EQ(seen.size(), files.size());
  EXPECT_GT(polls, 100u);
  EXPECT_EQ(faults, std::vector<std::string>{});
  std::filesystem::remove_all(dir);
}

// The audio held back for a fragment waits for the next video frame only so long: while the
// video stalls, the audio goes on reaching the file.
// Each file may grow to a few seconds of the test camera only: every write past that fails
// (EFBIG), as a full disk's would, and the recording starts over in a new segment.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = saved_;
    capped.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
  }
  ~FileSizeCap() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

TEST(RecorderTest, AfterAFailedWriteTheNextSegmentStartsAtAKeyframeWithNothingFromBefore) {
  const auto dir = make_temp_dir("capped");
  LiveSource source(15);
  std::vector<std::filesystem::path> files;
  {
    // Half a second or so per file: many failures, each a chance for audio that came
    // ahead of the failed fragment's video to be left over.
    const FileSizeCap cap(160 * 1024);
    files = record(source, record_settings(dir, 60s, 200ms), 8);
  }
  ASSERT_GE(files.size(), 8u);
  for (const auto& file : files) {
    const MovieSummary movie = movie_of(read_file(file));
    ASSERT_EQ(movie.tracks.size(), 2u) << file;
    // That audio belongs to no segment: a file of it alone would be a recording of nothing
    // to see, and one beginning with it would begin before its first keyframe.
    EXPECT_GT(movie.tracks[0].sample_sum, 0u) << file;
    EXPECT_EQ(movie.tracks[0].first_sync, std::optional(true)) << file;
  }
  std::filesystem::remove_all(dir);
}

TEST(RecorderTest, WhileTheVideoStallsTheAudioGoesOnReachingTheFile) {
  const auto dir = make_temp_dir("stalled");
  LiveSource source(30);
  auto recorder = Recorder::create(source.pipeline, "cam", record_settings(dir, 60s, 200ms));
  ASSERT_TRUE(recorder->start(source.video, source.audio));
  gst_element_set_state(source.pipeline, GST_STATE_PLAYING);
  ASSERT_TRUE(spin_until([&] { return !recorder->files().empty(); }, 60s));
  GstElement* gate = gst_bin_get_by_name(GST_BIN(source.pipeline), "gate");
  g_object_set(gate, "drop", TRUE, nullptr);
  gst_object_unref(gate);
  const auto file = recorder->files().front();
  auto seconds = [&](std::size_t track) {
    const MovieSummary movie = movie_of(read_file(file));
    return track < movie.tracks.size()
               ? double(movie.tracks[track].sample_sum) / movie.tracks[track].timescale
               : 0.0;
  };
  // Three seconds of audio more than of video.
  EXPECT_TRUE(spin_until([&] { return seconds(1) > seconds(0) + 3; }, 30s))
      << seconds(0) << " s of video, " << seconds(1) << " s of audio";
  bool finished = false;
  recorder->finish([&] { finished = true; });
  EXPECT_TRUE(spin_until([&] { return finished; }, 30s));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace standin
