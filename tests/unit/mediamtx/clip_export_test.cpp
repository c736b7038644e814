// Exporting a clip: the command against a local server that plays the playback server's
// answers, with real session files on disk, and what is left on disk after each ending.
#include "mediamtx/clip_export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>

#include <algorithm>
#include <future>

#include "core/dispatcher.hpp"
#include "mediamtx/clip_download.hpp"
#include "tests/unit/mediamtx/child_fixture.hpp"
#include "tests/unit/storage/central_european_time.hpp"
#include "tests/unit/storage/mp4_box_builder.hpp"
#include "tests/unit/storage/storage_test_tree.hpp"
#include "tests/unit/support/loopback_listener.hpp"
#include "tests/unit/support/recording_app_handle.hpp"

namespace xelvo {
namespace {

using ::testing::HasSubstr;
using testing::RecordingAppHandle;
using testing::ScratchTree;
using namespace testing::mp4;

const std::string kWebKey = "Basic d2ViOnJlYWQtc2VjcmV0";

// A child of this process that does nothing. It is killed when the test ends, a failed
// assertion included, and by the parent-death signal when this process dies, however it dies.
struct PausedProcess {
  PausedProcess() : pid(::fork()) {
    if (pid != 0) return;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(1);
    // This process may have ended before the request above was in place.
    if (::getppid() != parent) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ~PausedProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  PausedProcess(const PausedProcess&) = delete;
  PausedProcess& operator=(const PausedProcess&) = delete;

  const pid_t parent = ::getpid();
  const pid_t pid;
};

// A listening socket on 127.0.0.1 that answers one request with `answer`, then closes, or
// with `stall` stays open and silent after it until the test ends.
class FakePlayback {
 public:
  ~FakePlayback() {
    finished_.set_value();
    if (request_.valid()) request_.wait();
  }

  void serve(std::string answer, bool stall = false) {
    request_ = std::async(std::launch::async, [this, answer = std::move(answer), stall] {
      testing::AcceptedRequest request = listener_.accept_request(std::chrono::seconds(20));
      if (!request.head_complete()) return request.received;
      // A peer that stops reading (after a refusal) ends the sending with an error.
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n =
            ::send(request.connection.get(), answer.data() + sent,
                   std::min<std::size_t>(answer.size() - sent, 1 << 16), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (stall) finished_future_.wait();
      return request.received;
    });
  }

  std::uint16_t port() const { return listener_.port(); }
  std::string request() { return request_.get(); }
  bool connection_waiting() const { return listener_.connection_waiting(); }

 private:
  testing::LoopbackListener listener_;
  std::promise<void> finished_;
  std::shared_future<void> finished_future_ = finished_.get_future().share();
  std::future<std::string> request_;
};

// The clip export events among `events`. (The handle's own clip_exports() takes the lock
// that its waits hold while they look.)
std::vector<Json> clip_exports_in(const std::vector<testing::Event>& events) {
  std::vector<Json> found;
  for (const testing::Event& event : events) {
    if (const auto* clip = std::get_if<testing::ClipExportEvent>(&event)) {
      found.push_back(clip->progress);
    }
  }
  return found;
}

Bytes movie_of_milliseconds(std::uint32_t milliseconds) {
  return ftyp() + box("moov", mvhd(1000, milliseconds) + trak(1, 90000));
}

std::string answer_with_body(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One session in out/dozuzuz, 08:00:00 local time (07:00:00 UTC) for 10 + 4 seconds, and a
// server that this test process stands in for.
class ClipExport : public testing::CentralEuropeanTime {
 protected:
  ClipExport() {
    register_clip_export_commands(dispatcher_);
    tree_.bytes("out/dozuzuz/2024-01-15_08-00-00-000000.mp4", movie_of_milliseconds(10'000));
    tree_.bytes("out/dozuzuz/2024-01-15_08-00-10-000000.mp4", movie_of_milliseconds(4'000));
    std::filesystem::create_directories(tree_.path("clips"));
  }

  void pretend_server_runs(std::uint16_t playback_port, pid_t pid = ::getpid()) {
    {
      auto process = app_->process_state().process->lock();
      ASSERT_TRUE(process);
      process->value().emplace().pid = pid;
    }
    auto active = app_->process_state().settings_in_force->lock();
    ASSERT_TRUE(active);
    auto& settings = active->value().emplace();
    settings.outputDirectory = tree_.path("out").string();
    settings.playbackPort = std::to_string(playback_port);
  }

  CommandResult export_clip(double from, double to, Json extra = Json::object()) {
    Json args = {{"authorization", kWebKey},
                 {"name", "2024-01-15_08-00-00-000000.mp4"},
                 {"from", from},
                 {"to", to},
                 {"target", target_.string()}};
    for (auto& [key, value] : extra.items()) args[key] = value;
    return dispatcher_.dispatch_value("export_clip", args, *app_, app_->process_state());
  }

  // The event that ended the export.
  Json ending() {
    const auto ended = [](const Json& event) { return event["state"] != "running"; };
    EXPECT_TRUE(app_->wait_until([&](const std::vector<testing::Event>& events) {
      return std::ranges::any_of(clip_exports_in(events), ended);
    }));
    for (const Json& event : app_->clip_exports()) {
      if (ended(event)) return event;
    }
    return nullptr;
  }

  std::vector<std::string> files_in_clips() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tree_.path("clips"))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  Dispatcher dispatcher_;
  std::shared_ptr<RecordingAppHandle> app_ = RecordingAppHandle::create();
  ScratchTree tree_;
  std::filesystem::path target_ = tree_.path("clips/clip.mp4");
  const std::uint64_t session_bytes_ = 2 * movie_of_milliseconds(1).size();
};

TEST_F(ClipExport, WithoutARunningServerTheUserIsToldToStartIt) {
  auto refused = export_clip(0, 14);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Start the server to export a clip.");
  EXPECT_TRUE(files_in_clips().empty());
}

TEST_F(ClipExport, TheServersCutIsSavedUnderTheChosenNameWithNothingElseLeft) {
  FakePlayback playback;
  pretend_server_runs(playback.port());
  const std::string clip = ftyp() + std::string(5000, 'm');
  playback.serve(answer_with_body(clip));

  auto started = export_clip(2, 7.5);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["file"], target_.string());
  const Json ended = ending();
  EXPECT_EQ(ended["state"], "done") << ended.dump();
  EXPECT_EQ(ended["id"], (*started)["id"]);
  EXPECT_EQ(ended["bytes"], clip.size());
  EXPECT_EQ(testing::read_file(target_), clip);
  EXPECT_EQ(files_in_clips(), std::vector<std::string>{"clip.mp4"});
  // 08:00:02 local time is 07:00:02 UTC.
  EXPECT_EQ(playback.request(),
            "GET /get?path=dozuzuz&start=2024-01-15T07%3A00%3A02.000000Z&duration=5.500000"
            "&format=mp4 HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(playback.port()) + "\r\nAuthorization: " + kWebKey +
                "\r\nConnection: close\r\n\r\n");
}

// Each failure leaves an older file of the chosen name as it was, and no temporary file.
TEST_F(ClipExport, AFailedExportLeavesNoPartialFile) {
  const std::string over_cap(session_bytes_ + kClipHeadroomBytes + 1, 'x');
  const std::string cap_body(session_bytes_ + kClipHeadroomBytes, 'x');
  struct Case {
    const char* what;
    std::string answer;
    const char* error;
  } cases[] = {
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + std::string(100, 'm'),
       "The clip arrived incomplete: the connection closed 8900 bytes before the end of the "
       "announced length"},
      {"one byte over the cap", answer_with_body(over_cap),
       "more than the recordings hold; the export was stopped."},
      {"refused key", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
       "The playback server refused the web key."},
      {"nothing there",
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 31\r\n\r\n"
       "{\"error\":\"no recordings found\"}",
       "The playback server has no recording in that time (no recordings found)."},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "The playback server's answer is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_ = RecordingAppHandle::create();
    testing::write_file(target_, "older");
    FakePlayback playback;
    pretend_server_runs(playback.port());
    playback.serve(c.answer);
    ASSERT_TRUE(export_clip(0, 14));
    const Json ended = ending();
    EXPECT_EQ(ended["state"], "failed");
    EXPECT_THAT(ended["error"].get<std::string>(), HasSubstr(c.error));
    EXPECT_EQ(testing::read_file(target_), "older");
    EXPECT_EQ(files_in_clips(), std::vector<std::string>{"clip.mp4"});
  }
  // Exactly at the cap is still a clip.
  app_ = RecordingAppHandle::create();
  FakePlayback playback;
  pretend_server_runs(playback.port());
  playback.serve(answer_with_body(cap_body));
  ASSERT_TRUE(export_clip(0, 14));
  EXPECT_EQ(ending()["state"], "done");
  EXPECT_EQ(std::filesystem::file_size(target_), cap_body.size());
}

TEST_F(ClipExport, TheKeyGoesNowhereButToTheChildsOwnPort) {
  // The port is held by this process, not by the child recorded: another process of ours,
  // made before the listener so that it holds nothing of it.
  const PausedProcess other;
  ASSERT_GE(other.pid, 0);
  FakePlayback playback;
  pretend_server_runs(playback.port(), other.pid);
  ASSERT_TRUE(export_clip(0, 14));
  const Json ended = ending();
  EXPECT_EQ(ended["state"], "failed");
  EXPECT_THAT(ended["error"].get<std::string>(),
              HasSubstr("Could not connect to the playback server: port " +
                        std::to_string(playback.port()) + " is not held by the MediaMTX process"));
  EXPECT_FALSE(playback.connection_waiting());
  EXPECT_TRUE(files_in_clips().empty());
}

TEST_F(ClipExport, AClipHalfWrittenHasNoNameAndACancelledOneLeavesNothing) {
  FakePlayback playback;
  pretend_server_runs(playback.port());
  playback.serve("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 'm'), true);
  auto started = export_clip(0, 14);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(app_->wait_until(
      [](const std::vector<testing::Event>& events) { return !clip_exports_in(events).empty(); }));
  const Json first = app_->clip_exports().front();
  EXPECT_EQ(first["state"], "running");
  EXPECT_EQ(first["bytes"], 10);
  EXPECT_EQ(first["total"], 100000);
  // Half written, the clip has no name in the folder yet.
  EXPECT_TRUE(files_in_clips().empty());
  ASSERT_TRUE(dispatcher_.dispatch_value("cancel_clip_export", {{"id", (*started)["id"]}}, *app_,
                                         app_->process_state()));
  EXPECT_EQ(ending()["state"], "cancelled");
  EXPECT_TRUE(files_in_clips().empty());
}

TEST_F(ClipExport, TheSpanMustLieWithinTheSession) {
  FakePlayback playback;
  pretend_server_runs(playback.port());
  const struct {
    double from;
    double to;
    const char* error;
  } cases[] = {
      {-1, 5, "The clip must lie within the recording."},
      {0, 14.5, "The clip must lie within the recording."},
      {6, 6, "The clip must end after it starts."},
      {7, 3, "The clip must end after it starts."},
  };
  for (const auto& c : cases) {
    auto refused = export_clip(c.from, c.to);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  auto gone = export_clip(0, 5, {{"name", "2024-01-15_08-00-10-000000.mp4"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "The recording 2024-01-15_08-00-10-000000.mp4 is no longer there.");
  EXPECT_TRUE(files_in_clips().empty());
}

}  // namespace
}  // namespace xelvo
