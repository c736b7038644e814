#include "standin/recorder.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>

#include "standin/mp4_duration.hpp"
#include "standin_test_support.hpp"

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
      // Version 0: version and flags, creation and modification times, timescale, duration.
      if (mvhd != std::string::npos) layout.movie_duration = u32(at + mvhd + 4 + 16);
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

TEST(RecorderTest, HidesTheMovieExtendsHeaderOfTheMuxer) {
  const auto dir = make_temp_dir("mehd");
  write_fragmented_mp4(dir / "clip.mp4", 60);
  std::string bytes = read_file(dir / "clip.mp4");
  ASSERT_TRUE(layout_of(bytes).has_mehd) << "mp4mux no longer writes mehd: drop the renaming";
  ASSERT_TRUE(
      hide_movie_extends_header(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
  EXPECT_FALSE(layout_of(bytes).has_mehd);
  std::ofstream(dir / "hidden.mp4", std::ios::binary) << bytes;
  EXPECT_NEAR(mp4_duration_seconds(dir / "hidden.mp4").value_or(0), 2.0, 1e-6);

  std::string media = "\0\0\0\x10mdatmehdmehd"s;
  EXPECT_FALSE(
      hide_movie_extends_header(reinterpret_cast<unsigned char*>(media.data()), media.size()));
  std::filesystem::remove_all(dir);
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
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    EXPECT_EQ(files[i].parent_path(), dir / "cam");
    const Layout layout = layout_of(read_file(files[i]));
    ASSERT_GE(layout.boxes.size(), 4u);
    EXPECT_EQ(layout.boxes[0], "ftyp");
    EXPECT_EQ(layout.boxes[1], "moov");
    EXPECT_EQ(layout.movie_duration, 0u);
    EXPECT_FALSE(layout.has_mehd);
    const auto duration = mp4_duration_seconds(files[i]);
    ASSERT_TRUE(duration);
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

}  // namespace
}  // namespace standin
