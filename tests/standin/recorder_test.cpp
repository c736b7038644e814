#include "standin/recorder.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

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
  ASSERT_TRUE(recorder->start(source));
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

}  // namespace
}  // namespace standin
