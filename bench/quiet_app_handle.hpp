// An AppHandle for the benchmarks: it drops every event and opens nothing, so that a figure
// measures the command alone.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/process_state.hpp"

namespace xelvo::bench {

class QuietApp : public AppHandle {
 public:
  void emit_log(std::string_view, std::string_view) override {}
  void emit_clip_export(const Json&) override {}
  void emit_state(bool) override {}
  std::expected<std::filesystem::path, std::string> resource_directory() override {
    return std::unexpected("none");
  }
  std::expected<void, std::string> open_directory(const std::filesystem::path&) override {
    return std::unexpected("no file manager in a benchmark");
  }
  void quit() override {}
  void show_notification(const Notification&) override {}
  ProcessState& process_state() override { return state_; }

 private:
  ProcessState state_;
};

}  // namespace xelvo::bench
