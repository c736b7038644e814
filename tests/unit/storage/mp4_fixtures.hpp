// Real MP4 files from real muxers, made once per build tree by the fixture script, and a
// walk over a file's top-level boxes for tests that cut or change them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace xelvo::testing::fixtures {

// Real files from real muxers, made once per build tree by the fixture script.
inline const std::filesystem::path& fixture_directory() {
  static const std::filesystem::path directory = [] {
    const std::filesystem::path out =
        std::filesystem::path(XELVO_BINARY_DIR) / "tests" / "fixtures" / "mp4";
    const std::string command =
        std::string(XELVO_SOURCE_DIR) + "/tests/fixtures/make-mp4-fixtures '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "fixture script failed: " << command;
    return out;
  }();
  return directory;
}

struct TopLevelBox {
  std::string type;
  std::size_t start;
  std::size_t end;
};

// The top-level boxes of a whole file (ISO/IEC 14496-12 4.2 sizes, 64-bit ones included).
inline std::vector<TopLevelBox> top_level_boxes(const std::string& bytes) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const auto be = [&](std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | byte(at + static_cast<std::size_t>(i));
    return value;
  };
  std::vector<TopLevelBox> boxes;
  for (std::size_t at = 0; at < bytes.size();) {
    std::uint64_t size = be(at, 4);
    if (size == 1) size = be(at + 8, 8);
    if (size == 0) size = bytes.size() - at;
    boxes.push_back({bytes.substr(at + 4, 4), at, at + static_cast<std::size_t>(size)});
    at += static_cast<std::size_t>(size);
  }
  return boxes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace xelvo::testing::fixtures
