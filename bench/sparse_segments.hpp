// Ten-minute recording segments for the benchmarks, cheap to make by the thousand: a real
// ffmpeg fragmented MP4 (600 s, 600 moof boxes) re-laid out so that each fragment's media data
// spans 256 KiB of holes. The files are sparse and cost about one disk block per fragment,
// yet a reader must skip realistic distances.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace xelvo::bench {

inline constexpr std::uint64_t kFragmentSpan = 256 * 1024;  // one second at about 2 Mbit/s

inline std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

struct Template {
  std::string head;                    // ftyp and moov
  std::vector<std::string> fragments;  // each moof
};

// The ffmpeg source in `work`, made once and kept for later runs; empty when ffmpeg failed.
inline std::filesystem::path ten_minute_source(const std::filesystem::path& work) {
  const std::filesystem::path source = work / "ten-minutes.mp4";
  if (std::filesystem::exists(source)) return source;
  std::filesystem::create_directories(work);
  std::printf("making a 600 s fragmented MP4 with ffmpeg (about a minute)...\n");
  const std::string making = (work / "making.mp4").string();
  const std::string command =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x64:rate=25:duration=600 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=600 -c:v libx264 "
      "-preset ultrafast -g 25 -c:a aac -b:a 32k "
      "-movflags frag_keyframe+empty_moov+default_base_moof '" +
      making + "' && mv '" + making + "' '" + source.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return source;
}

// Splits the muxer's file into its header boxes and its movie fragments; media data and
// the fragment random access box (whose offsets would be wrong) are left out.
inline Template split_template(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Template result;
  std::size_t offset = 0;
  while (offset + 8 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    const std::size_t size = be32(p);
    const std::string type(bytes.data() + offset + 4, 4);
    if (size < 8 || offset + size > bytes.size()) break;
    const std::string box = bytes.substr(offset, size);
    if (type == "ftyp" || type == "moov") result.head += box;
    if (type == "moof") result.fragments.push_back(box);
    offset += size;
  }
  return result;
}

// A moof followed by the header of an mdat of kFragmentSpan bytes whose body is a hole.
inline std::string fragment_block(const std::string& moof) {
  std::string block = moof;
  const auto mdat_size = static_cast<std::uint32_t>(kFragmentSpan);
  for (int i = 0; i < 4; ++i) block += static_cast<char>(mdat_size >> (24 - 8 * i));
  block += "mdat";
  return block;
}

inline void write_segment(const std::filesystem::path& path, const Template& t) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::uint64_t offset = 0;
  const auto put = [&](const std::string& bytes) {
    if (::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(bytes.size())) {
      std::perror("pwrite");
      std::exit(1);
    }
  };
  put(t.head);
  offset += t.head.size();
  for (const std::string& moof : t.fragments) {
    put(fragment_block(moof));
    offset += moof.size() + kFragmentSpan;
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) std::perror("ftruncate");
}

// One more fragment at the end of the segment, as a recording in progress grows.
inline void append_fragment(const std::filesystem::path& path, const Template& t) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  struct stat status {};
  ::fstat(fd.get(), &status);
  const std::string block = fragment_block(t.fragments.front());
  const off_t end = status.st_size;
  if (::pwrite(fd.get(), block.data(), block.size(), end) != static_cast<ssize_t>(block.size()) ||
      ::ftruncate(fd.get(), end + static_cast<off_t>(block.size() - 8 + kFragmentSpan)) != 0) {
    std::perror("append");
    std::exit(1);
  }
}

}  // namespace xelvo::bench
