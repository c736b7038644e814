#include "standin_test_support.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "standin/mp4_box_view.hpp"
#include "standin/mp4_writer.hpp"

namespace standin {
namespace {

std::string quote_yaml(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

void replace_first(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("template lacks " + from);
  text.replace(at, from.size(), to);
}

// The password as the control panel writes it: "sha256:" + base64 of its SHA-256 digest.
std::string hashed_password(const std::string& password) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(password.data()),
                    static_cast<gssize>(password.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* encoded = g_base64_encode(digest, length);
  std::string hashed = std::string("sha256:") + encoded;
  g_free(encoded);
  return hashed;
}

// One internal user as the control panel writes it, its permission lines given.
std::string user_entry(const std::pair<std::string, std::string>& credentials,
                       const std::string& permissions) {
  return "  - user: \"" + quote_yaml(credentials.first) + "\"\n    pass: \"" +
         hashed_password(credentials.second) + "\"\n    ips: []\n    permissions:\n" + permissions;
}

}  // namespace

std::string generated_config(const GeneratedOptions& o) {
  std::ifstream file(XELVO_SOURCE_DIR "/resources/mediamtx.yml");
  std::stringstream buffer;
  buffer << file.rdbuf();
  std::string text = buffer.str();
  const std::string record_path = o.output_dir + "/%path/%Y-%m-%d_%H-%M-%S-%f";
  replace_first(text, "playback: false", "playback: true");
  replace_first(text, "api: false", "api: true");
  replace_first(text, "apiAddress: :9997", "apiAddress: 127.0.0.1:" + std::to_string(o.api_port));
  replace_first(text, "playbackAddress: :9996", "playbackAddress: :" + o.playback_port);
  for (const char* protocol : {"rtsp", "rtmp", "hls", "srt", "moq"}) {
    replace_first(text, std::string(protocol) + ": true", std::string(protocol) + ": false");
  }
  replace_first(text, "webrtcAddress: :8889", "webrtcAddress: :" + o.webrtc_port);
  replace_first(text, "webrtcLocalUDPAddress: :8189", "webrtcLocalUDPAddress: :" + o.webrtc_port);
  replace_first(text, "record: false", "record: true");
  replace_first(text, "recordPath: ./recordings/%path/%Y-%m-%d_%H-%M-%S-%f",
                "recordPath: \"" + quote_yaml(record_path) + "\"");
  replace_first(text, "recordSegmentDuration: 1h", "recordSegmentDuration: " + o.segment);
  const std::string users =
      "authInternalUsers:\n" +
      user_entry(o.publisher, "      - action: publish\n        path: dozuzuz\n") +
      user_entry(o.reader,
                 "      - action: read\n        path: dozuzuz\n"
                 "      - action: playback\n        path: dozuzuz\n"
                 "      - action: api\n");
  const auto begin = text.find("authInternalUsers:\n");
  const auto end =
      text.find("\n" + std::string(47, '#') + "\n# Global settings -> Control API", begin);
  if (begin == std::string::npos || end == std::string::npos) {
    throw std::runtime_error("template lacks the authentication section");
  }
  text.replace(begin, end + 1 - begin, users);
  replace_first(text, "  all_others:\n",
                "  dozuzuz:\n    source: publisher\n    record: true\n    recordPath: \"" +
                    quote_yaml(record_path) + "\"\n    recordDeleteAfter: 0s\n  all_others:\n");
  return text;
}

std::string_view find_path(std::string_view bytes, std::string_view path) {
  const auto slash = path.find('/');
  const std::string_view head = path.substr(0, slash);
  std::string_view found;
  bool seen = false;
  for_each_box(bytes, [&](std::string_view type, std::string_view payload, std::string_view) {
    if (seen || type != head) return;
    seen = true;
    found = slash == std::string_view::npos ? payload : find_path(payload, path.substr(slash + 1));
  });
  return found;
}

void write_fragmented_mp4(const std::filesystem::path& file, int frames, int width) {
  gst_init(nullptr, nullptr);
  const std::string description =
      "videotestsrc num-buffers=" + std::to_string(frames) +
      " ! video/x-raw,width=" + std::to_string(width) +
      ",height=120,framerate=30/1 ! x264enc key-int-max=30 "
      "speed-preset=ultrafast ! h264parse ! mp4mux fragment-duration=1000 streamable=true ! "
      "filesink location=\"" +
      file.string() + "\"";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(message), GST_MESSAGE_EOS);
  gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

void set_bit_rate_box(const std::filesystem::path& file, std::uint32_t average,
                      std::uint32_t maximum) {
  std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
  const std::string bytes{std::istreambuf_iterator<char>(io), std::istreambuf_iterator<char>()};
  const auto btrt = bytes.find("btrt");
  ASSERT_NE(btrt, std::string::npos) << file;
  // After the type: the buffer size, the maximum and the average bit rate (ISO/IEC 14496-12
  // 8.5.2.2).
  std::string figures(8, '\0');
  for (int i = 0; i < 4; ++i) {
    figures[i] = static_cast<char>(maximum >> (24 - 8 * i));
    figures[4 + i] = static_cast<char>(average >> (24 - 8 * i));
  }
  io.clear();
  io.seekp(static_cast<std::streamoff>(btrt + 8));
  io.write(figures.data(), static_cast<std::streamsize>(figures.size()));
  EXPECT_TRUE(io) << file;
}

HttpAnswer settle(HttpAnswer answer) {
  if (answer.pending) {
    const auto pending = std::move(answer.pending);
    std::optional<HttpAnswer> known;
    while (!(known = pending->step())) {
    }
    for (auto& header : answer.headers) known->headers.push_back(std::move(header));
    answer = std::move(*known);
  }
  if (answer.source) {
    answer.parts = drain(*answer.source);
    answer.source.reset();
  }
  return answer;
}

std::string assemble(const std::vector<BodyPart>& parts) {
  std::string body;
  for (const auto& part : parts) {
    if (const auto* bytes = std::get_if<std::string>(&part)) {
      body += *bytes;
      continue;
    }
    const auto& span = std::get<FileSpan>(part);
    std::ifstream in(span.file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(span.offset));
    std::string piece(span.length, '\0');
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    EXPECT_TRUE(in) << span.file;
    body += piece;
  }
  return body;
}

std::filesystem::path make_temp_dir(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") /
                              ("standin-" + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace standin
