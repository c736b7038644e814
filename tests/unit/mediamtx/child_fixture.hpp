// Shared by the MediaMTX tests: a private temporary directory, a resource directory whose
// `mediamtx` is the test child running a given script, and settings that pass validation.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "common/json.hpp"

namespace xelvo::testing {

inline const std::filesystem::path kTestChild =
    std::filesystem::path(XELVO_BINARY_DIR) / "tests/children/mediamtx_test_child";
inline const std::filesystem::path kTestParent =
    std::filesystem::path(XELVO_BINARY_DIR) / "tests/children/mediamtx_test_parent";
inline const std::filesystem::path kTemplate =
    std::filesystem::path(XELVO_SOURCE_DIR) / "resources/mediamtx.yml";

// "Basic " + base64 of "ext:publish-secret" and of "web:read-secret".
inline const std::string kExtensionKey = "Basic ZXh0OnB1Ymxpc2gtc2VjcmV0";
inline const std::string kWebKey = "Basic d2ViOnJlYWQtc2VjcmV0";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "xelvo-mtx-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A resource directory holding our template and the test child as `mediamtx`.
inline void make_child_resources(const std::filesystem::path& directory,
                                 const std::string& script) {
  std::filesystem::create_directories(directory);
  std::filesystem::copy_file(kTemplate, directory / "mediamtx.yml",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::create_symlink(kTestChild, directory / "mediamtx");
  write_file(directory / "child-script", script);
}

inline Json server_settings(const std::filesystem::path& output,
                            const std::string& api_port = "19997") {
  return {{"webrtcPort", "18889"},      {"playbackPort", "18896"},
          {"controlApiPort", api_port}, {"outputDirectory", output.string()},
          {"retentionGigabytes", "10"}, {"recordSegmentDuration", "10m"},
          {"webAuth", kWebKey},         {"extensionAuth", kExtensionKey}};
}

// Polls `done` until it holds or `timeout` passes (for conditions outside our events).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace xelvo::testing
