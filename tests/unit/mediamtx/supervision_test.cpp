// start_server, stop_server, server_status, the output readers, the watcher and the
// application exit, with real child processes standing in for MediaMTX.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <set>

#include "app/command_table.hpp"
#include "mediamtx/application_exit.hpp"
#include "mediamtx/child_process.hpp"
#include "mediamtx/config_folder.hpp"
#include "mediamtx/configuration.hpp"
#include "mediamtx/output_forwarding.hpp"
#include "mediamtx/supervision.hpp"
#include "tests/unit/mediamtx/child_fixture.hpp"
#include "tests/unit/support/broken_slot.hpp"
#include "tests/unit/support/recording_app_handle.hpp"

namespace xelvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every configuration file of this test process lands in a private TMPDIR and runtime
// folder, set once before any thread exists.
class PrivateTmpdir : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = "/tmp/xelvo-mtx-tmpdir-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so the pattern has to be a
    // writable string.
    directory_ = ::mkdtemp(pattern.data());
    ::setenv("TMPDIR", directory_.c_str(), 1);
    // The runtime folder gets mode 0700 because a configuration folder that others can open makes
    // a start fail, as a test below shows.
    const std::filesystem::path runtime = directory_ / "runtime";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  void TearDown() override {
    // With an error code, a removal that fails does not throw out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

 private:
  std::filesystem::path directory_;
};
// The registration runs while statics are initialised, so SetUp comes before the first test.
// GoogleTest takes ownership of the object and deletes it; the pointer is only there to have
// something to initialise.
const auto* const kTmpdir = ::testing::AddGlobalTestEnvironment(new PrivateTmpdir);

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, which does not see into an unnamed
// namespace. That is why the unnamed namespace is closed before this function and opened again
// after it.
void PrintTo(const LogEvent& log, std::ostream* out) {
  *out << log.kind << ": " << log.message;
}

namespace {

const LogEvent kStarted{"MediaMTX process started.", "notice"};
const LogEvent kStopped{"MediaMTX process stopped.", "notice"};

// Sends commands through the same table the application uses, against a recording handle whose
// process state belongs to the test. A child started here is a real process; its log lines and
// state changes are read back from the handle's events. Each test has its own directory, handle
// and table, but the configuration file is shared, so it is cleared before each test.
class SupervisionTest : public ::testing::Test {
 protected:
  // A call writes into the directory that app_ was created with, so it has to come before the
  // start that uses it.
  void use_child(const std::string& script) { make_child_resources(resources(), script); }
  std::filesystem::path resources() const { return dir_.path() / "resources"; }
  std::filesystem::path output() const { return dir_.path() / "recordings"; }

  CommandResult run(std::string_view command, const Json& args = Json::object()) {
    return commands_.dispatch_value(command, args, *app_, app_->process_state());
  }
  CommandResult start(const Json& settings) {
    return run("start_server", {{"settings", settings}});
  }
  CommandResult start() { return start(server_settings(output())); }

  // Gives -1 both when no child is recorded and when the slot cannot be locked.
  pid_t child_pid() {
    auto process = app_->process_state().process->lock();
    return process && process->value() ? process->value()->pid : -1;
  }
  // Waits until a false state is the newest event. The exit line comes before that state, so after
  // a true result the exit line can be checked without waiting again.
  bool exit_reported() {
    return app_->wait_until([](const std::vector<Event>& events) {
      return !events.empty() && events.back() == Event{StateEvent{false}};
    });
  }
  // Every test of this process shares the one configuration file name. These tests follow
  // single runs; restarts have tests of their own.
  void SetUp() override {
    // A file left by an earlier test would spoil the checks that no file exists. Removing a file
    // that is not there is no error.
    std::filesystem::remove(mediamtx_config_path().value());
    // With restarts on, a child that ends would be started again, and further events would follow
    // the false state that exit_reported waits for.
    app_->process_state().restart->lock()->value()->enabled = false;
  }
  // Runs after a failed ASSERT too, so a child still running does not outlive its test.
  void TearDown() override { end_mediamtx_on_exit(app_->process_state()); }

  // Members are built in this order, and app_ takes its path from dir_, so dir_ has to stay first.
  TempDir dir_;
  std::shared_ptr<RecordingAppHandle> app_ = RecordingAppHandle::create(dir_.path() / "resources");
  Dispatcher commands_ = make_command_table();
};

// Stdout lines become notices and stderr lines errors. The carriage return before a line feed is
// dropped, the empty line after "a" gives no log, and bytes that are not UTF-8 cost only their own
// line: "b" still arrives, although no line feed ends it.
TEST_F(SupervisionTest, ChildOutputBecomesLogLinesThenItsExitIsReported) {
  use_child(
      "rawout a\\r\\n\\n\n"
      "rawerr warning: disk\\r\\n\n"
      "rawout \\xff\\xfe bad\\n\n"
      "rawout b\n"
      "exit 3\n");
  ASSERT_EQ(start(), Json(nullptr));
  ASSERT_TRUE(exit_reported());

  // The readers run beside the command and beside each other: only the order within
  // each stream is fixed, and the started line may come between.
  const std::vector<Event> events = app_->events();
  std::vector<LogEvent> out;
  std::vector<LogEvent> err;
  for (const LogEvent& log : app_->logs()) {
    // The started line is a notice too, but comes from the command rather than the child, so it is
    // taken out before the sorting by kind.
    if (log != kStarted) (log.kind == "notice" ? out : err).push_back(log);
  }
  EXPECT_THAT(out, ::testing::ElementsAre(LogEvent{"a", "notice"}, LogEvent{"b", "notice"}));
  // The UTF-8 complaint comes from the stdout reader and the warning from the stderr reader, so
  // their order is open.
  EXPECT_THAT(
      err,
      ::testing::UnorderedElementsAre(
          LogEvent{"warning: disk", "error"},
          LogEvent{"Could not read MediaMTX output: stream did not contain valid UTF-8", "error"},
          LogEvent{"MediaMTX exited with status exit status: 3.", "error"}));
  const auto started = std::find(events.begin(), events.end(), Event{kStarted});
  ASSERT_NE(started, events.end());
  EXPECT_EQ(std::count(events.begin(), events.end(), Event{StateEvent{true}}), 1);
  // The search begins at the started line, so the true state has to come after it.
  EXPECT_NE(std::find(started, events.end(), Event{StateEvent{true}}), events.end());
  // The exit line and the state come last, once.
  const Event exit_line = LogEvent{"MediaMTX exited with status exit status: 3.", "error"};
  // exit_reported has already seen the false state in last place; the exit line right before it
  // means that no output line came later than the exit.
  EXPECT_EQ(events[events.size() - 2], exit_line);
  EXPECT_FALSE(std::filesystem::exists(mediamtx_config_path().value()));
  // Both the running flag and the settings are cleared once the exit has been reported.
  EXPECT_EQ(run("server_status"), Json({{"running", false}, {"settings", nullptr}}));
  // With no child running, the answer is a plain "nothing available" rather than an error.
  EXPECT_EQ(run("media_status", {{"authorization", kWebKey}}),
            Json({{"available", false}, {"receiving", false}, {"liveViewerCount", 0}}));
}

TEST_F(SupervisionTest, DeathBySignalIsReportedWithItsName) {
  use_child("signal 9\n");
  ASSERT_EQ(start(), Json(nullptr));
  ASSERT_TRUE(exit_reported());
  EXPECT_THAT(app_->logs(), ::testing::Contains(LogEvent{
                                "MediaMTX exited with status signal: 9 (SIGKILL).", "error"}));
}

// A Linux wait status keeps the exit code in its second byte, the signal in the low seven bits and
// the core flag in 0x80. So 3 << 8 = 768 reads as exit status 3, and 6 | 128 = 134 as signal 6
// with a core dump.
TEST(WaitStatusTest, WaitStatusInWords) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "exit status: 0"},
      {3 << 8, "exit status: 3"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
  };
  for (const auto& [status, words] : cases) EXPECT_EQ(describe_wait_status(status), words);
}

TEST_F(SupervisionTest, RunningServerReportsItsSettingsButNeverTheKeys) {
  const std::filesystem::path record = dir_.path() / "record.txt";
  // The ready line follows the record in the script, so once it is logged the record can be read.
  use_child("record " + record.string() + "\nout ready\n");
  // Opened the way a library may open one, without close-on-exec.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  Json settings = server_settings(output());
  // A port with a plus sign is accepted, and the status has to give it back as it was typed, not
  // as 8889.
  settings["webrtcPort"] = "+8889";
  ASSERT_EQ(start(settings), Json(nullptr));
  ASSERT_TRUE(app_->wait_until([](const std::vector<Event>& events) {
    return std::find(events.begin(), events.end(), Event{LogEvent{"ready", "notice"}}) !=
           events.end();
  }));

  // The two keys are all that may be missing from the reported settings.
  Json expected_settings = settings;
  expected_settings.erase("webAuth");
  expected_settings.erase("extensionAuth");
  const CommandResult status = run("server_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, Json({{"running", true}, {"settings", expected_settings}}));
  // Comparing the dumps also checks the text that is sent, which equal values alone do not settle.
  EXPECT_EQ(status->dump(), Json({{"running", true}, {"settings", expected_settings}}).dump());

  // MediaMTX gets the configuration path as its only argument, our environment, and
  // none of our descriptors.
  const std::filesystem::path config = mediamtx_config_path().value();
  const std::string recorded = read_file(record);
  // The first argument is the program's own path. The environment has to begin right after the
  // configuration path, which rules out a further argument.
  EXPECT_THAT(recorded, HasSubstr("arg " + (resources() / "mediamtx").string() + "\narg " +
                                  config.string() + "\nenv "));
  EXPECT_THAT(recorded, HasSubstr("env TMPDIR=" + std::filesystem::temp_directory_path().string()));
  // The record has one "fd N" line for each open descriptor; substr(3) skips the prefix to reach
  // the number.
  std::set<int> descriptors;
  std::istringstream lines(recorded);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("fd ")) descriptors.insert(std::stoi(line.substr(3)));
  }
  // The /dev/null descriptor opened above would show up here as a fourth number if it were
  // inherited.
  EXPECT_EQ(descriptors, (std::set<int>{0, 1, 2}));

  // Only the owner may read the credentials; they appear in no event.
  struct stat info;
  // lstat does not follow links, so a symbolic link in place of the file would fail the next
  // check.
  ASSERT_EQ(::lstat(config.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask 07777 takes in the setuid, setgid and sticky bits, so those must be clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The password is written as a SHA-256 digest, so its plain text must not turn up in the file.
  EXPECT_THAT(read_file(config),
              HasSubstr("pass: \"sha256:ulCcQHsVacbyrTdivTwTqIaOPV9jFW+BOHVLkt7OC+U=\""));
  EXPECT_THAT(read_file(config), Not(HasSubstr("secret")));
  for (const LogEvent& log : app_->logs()) {
    EXPECT_THAT(log.message, Not(HasSubstr("secret")));
    // The first six characters are the scheme, "Basic " with its space. Searching for the rest
    // alone also finds a key that was logged without its scheme.
    EXPECT_THAT(log.message, Not(HasSubstr(kWebKey.substr(6))));
  }
  EXPECT_THAT(status->dump(), Not(HasSubstr("Basic")));
}

// The started child listening on the control API port is the one socket the web key may
// go to.
TEST_F(SupervisionTest, ControlApiHeldByTheChildIsAsked) {
  use_child("api\nout listening\n");
  // Binding to port 0 lets the kernel pick a free port, and getsockname then tells which one it
  // was. This avoids a fixed port that something else on the machine may hold.
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  // The probe has to let go of the port before the child can listen on it.
  probe.reset();

  ASSERT_EQ(start(server_settings(output(), port)), Json(nullptr));
  ASSERT_TRUE(app_->wait_until([](const std::vector<Event>& events) {
    return std::find(events.begin(), events.end(), Event{LogEvent{"listening", "notice"}}) !=
           events.end();
  }));
  // The figures come from the child's own answer: they differ from the all-false answer given when
  // nothing is running.
  EXPECT_EQ(run("media_status", {{"authorization", kWebKey}}),
            Json({{"available", true}, {"receiving", true}, {"liveViewerCount", 1}}));
}

// A run that was killed leaves its file behind: the next start removes it. A folder that is
// no longer the user's alone stops a start before anything is written or run.
TEST_F(SupervisionTest, StartSweepsFilesOfEndedRunsAndRefusesAFolderOpenToOthers) {
  use_child("");
  const std::filesystem::path folder = mediamtx_config_path().value().parent_path();
  // A child that ends at once supplies a process id that was real but is no longer in use. _exit
  // leaves without running the exit handlers copied from the test process, and waitpid reaps the
  // child so that not even a zombie keeps the id.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // The file name carries the id of the process that wrote it, which ties the file to a run that
  // is over.
  const std::filesystem::path left = folder / ("olvane-mediamtx-" + std::to_string(ended) + ".yml");
  write_file(left, "both passwords");

  ASSERT_EQ(start(), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(left));
  // The stop also removes this run's own file; the check for an empty folder below depends on it.
  ASSERT_EQ(run("stop_server"), Json(nullptr));

  // Mode 0755 lets other users list and enter the folder, which is enough for the refusal.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(start(),
            CommandResult(std::unexpected("Could not write MediaMTX configuration: " +
                                          folder.string() + " can be opened by other users")));
  EXPECT_EQ(child_pid(), -1);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // Later tests in this process use the same folder, so it has to be private again.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
}

TEST_F(SupervisionTest, SecondStartIsRefusedAndWritesNothing) {
  use_child("");
  ASSERT_EQ(start(), Json(nullptr));
  const std::filesystem::path config = mediamtx_config_path().value();
  // Replacing the file would change its inode, and rewriting it in place would change its
  // modification time; the two checks together cover both.
  struct stat before;
  ASSERT_EQ(::stat(config.c_str(), &before), 0);
  const pid_t first = child_pid();

  EXPECT_EQ(start(), CommandResult(std::unexpected("MediaMTX is already running")));
  struct stat after;
  ASSERT_EQ(::stat(config.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The refused start must leave the record of the first child as it was.
  EXPECT_EQ(child_pid(), first);
}

TEST_F(SupervisionTest, StopKillsEvenAChildThatIgnoresSigterm) {
  use_child("ignore-term\nout ready\n");
  ASSERT_EQ(start(), Json(nullptr));
  // The three events are the started line, the true state and "ready". The last one shows that the
  // child already ignores SIGTERM; a stop sent earlier could end it the ordinary way.
  ASSERT_TRUE(app_->wait_for_events(3));
  const pid_t pid = child_pid();
  ASSERT_GT(pid, 0);

  EXPECT_EQ(run("stop_server"), Json(nullptr));
  // The command has returned by now, so it has to wait for the end of the child and not merely ask
  // for it.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(std::filesystem::exists(mediamtx_config_path().value()));
  EXPECT_EQ(run("server_status"), Json({{"running", false}, {"settings", nullptr}}));
  std::vector<Event> events = app_->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], Event{kStopped});
  EXPECT_EQ(events.back(), Event{StateEvent{false}});

  // The watcher wakes up at least once more and must stay silent.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(app_->events().size(), events.size());

  // A new start in the same run writes the same file again.
  EXPECT_EQ(start(), Json(nullptr));
  EXPECT_TRUE(std::filesystem::exists(mediamtx_config_path().value()));
}

TEST_F(SupervisionTest, StorageManagerRunsFromStartToStopOrExit) {
  // The slot is an optional: it holds a manager only while one is running.
  const auto manager_held = [this] {
    return app_->process_state().storage_manager->lock()->value().has_value();
  };
  use_child("");
  ASSERT_EQ(start(), Json(nullptr));
  EXPECT_TRUE(manager_held());
  ASSERT_EQ(run("stop_server"), Json(nullptr));
  EXPECT_FALSE(manager_held());

  // The next start runs the new script, and this child ends at once by itself.
  write_file(resources() / "child-script", "exit 0\n");
  ASSERT_EQ(start(), Json(nullptr));
  ASSERT_TRUE(exit_reported());
  // Nothing is waited for after the false state, so the manager has to be gone before that state
  // is announced.
  EXPECT_FALSE(manager_held());
  // Exit code 0 is logged as an error too, because nobody asked the server to stop.
  EXPECT_THAT(app_->logs(), ::testing::Contains(
                                LogEvent{"MediaMTX exited with status exit status: 0.", "error"}));
}

TEST_F(SupervisionTest, BrokenProcessSlot) {
  // From here on the process slot cannot be locked, which each command has to cope with.
  break_slot(*app_->process_state().process);
  use_child("");
  EXPECT_EQ(start(), CommandResult(std::unexpected("Process state is unavailable")));
  EXPECT_EQ(run("stop_server"), CommandResult(std::unexpected("Process state is unavailable")));
  // The status answers "not running" here, while the other three commands return the error.
  EXPECT_EQ(run("server_status"), Json({{"running", false}, {"settings", nullptr}}));
  EXPECT_EQ(run("media_status", {{"authorization", ""}}),
            CommandResult(std::unexpected("Process state is unavailable")));
  EXPECT_FALSE(std::filesystem::exists(mediamtx_config_path().value()));
}

TEST_F(SupervisionTest, StopWithoutChildStopsTheStorageManagerOnly) {
  // The test keeps its own share of the channel, so it can still see the stop signal after the
  // manager is gone.
  auto channel = std::make_shared<StopChannel>();
  {
    // The inner block releases this lock before stop_server, which needs the same slot.
    auto slot = app_->process_state().storage_manager->lock();
    ASSERT_TRUE(slot);
    slot->value() = StorageManager(channel);
  }
  // An argument the command does not know is ignored.
  EXPECT_EQ(run("stop_server", {{"unrelated", 1}}), Json(nullptr));
  // A wait of zero finds only a signal that was sent before the command returned.
  EXPECT_EQ(channel->receive_for(std::chrono::milliseconds(0)), StopChannel::Wake::kStopSignal);
  EXPECT_FALSE(app_->process_state().storage_manager->lock()->value().has_value());
  // With no child to stop, neither the stopped line nor a state is sent.
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(SupervisionTest, RefusedStartsLeaveNoFileAndNoChild) {
  const std::filesystem::path record = dir_.path() / "record.txt";
  // The child would create this file as soon as it ran, so its absence at the end shows that no
  // start got that far.
  use_child("record " + record.string() + "\n");
  struct Case {
    std::string key;
    std::string value;
    std::string message;
  };
  // Each row spoils one setting and leaves the others valid, so the message can only come from
  // that one. 15m is refused although it lies between 10m and 20m: the durations are a fixed list,
  // not a range.
  const std::vector<Case> cases = {
      {"retentionGigabytes", "0", "Recording storage limit must be at least 1 GB"},
      {"recordSegmentDuration", "15m",
       "Recording segment duration must be 5m, 10m, 20m, 30m, or 1h"},
      {"controlApiPort", "0", "Control API port must be between 1 and 65535"},
      {"webrtcPort", "19997", "WHIP/WebRTC port conflicts with another MediaMTX listener"},
      {"playbackPort", "18889", "playback port conflicts with another MediaMTX listener"},
      {"extensionAuth", "Bearer x", "Authorization keys must use the Basic scheme"},
      {"webAuth", "Basic !!!!", "Authorization key is not valid base64"},
  };
  for (const Case& c : cases) {
    Json settings = server_settings(output());
    settings[c.key] = c.value;
    EXPECT_EQ(start(settings), CommandResult(std::unexpected(c.message))) << c.key;
  }
  // The template is checked before the keys.
  std::string broken = read_file(kTemplate);
  // The 10 is the length of "rtsp: true". If the template lost that text, find would give npos and
  // replace would throw, so the test cannot pass on an unchanged template.
  broken.replace(broken.find("rtsp: true"), 10, "rtsp: false");
  std::filesystem::remove(resources() / "mediamtx.yml");
  write_file(resources() / "mediamtx.yml", broken);
  Json settings = server_settings(output());
  // Template and key are both bad here; that the template's error comes back shows which check
  // runs first.
  settings["webAuth"] = "nonsense";
  EXPECT_EQ(
      start(settings),
      CommandResult(std::unexpected("MediaMTX template is missing expected setting: rtsp: true")));

  EXPECT_FALSE(std::filesystem::exists(mediamtx_config_path().value()));
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_EQ(child_pid(), -1);
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(SupervisionTest, ProgramThatCannotRunIsReportedAndItsFileRemoved) {
  std::filesystem::create_directories(resources());
  std::filesystem::copy_file(kTemplate, resources() / "mediamtx.yml");
  write_file(resources() / "mediamtx", "not a program");
  // Without an execute bit, exec fails with EACCES, which is error 13 on Linux. The failure has to
  // travel back to the command as its result.
  std::filesystem::permissions(resources() / "mediamtx", std::filesystem::perms::owner_read);

  EXPECT_EQ(
      start(),
      CommandResult(std::unexpected("Could not start MediaMTX: Permission denied (os error 13)")));
  // A start that fails at the last step has to take back the file it wrote for the child.
  EXPECT_FALSE(std::filesystem::exists(mediamtx_config_path().value()));
  EXPECT_EQ(child_pid(), -1);
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(SupervisionTest, ApplicationExitKillsWithoutEventsAndDeletesTheFile) {
  use_child("ignore-term\n");
  ASSERT_EQ(start(), Json(nullptr));
  const pid_t pid = child_pid();
  // The script prints nothing, so after the start no event is due except those an ending child
  // would cause.
  const std::size_t events = app_->events().size();

  end_mediamtx_on_exit(app_->process_state());
  EXPECT_TRUE(process_gone(pid));
  // The file holds both credentials: it goes with the child.
  EXPECT_FALSE(std::filesystem::exists(mediamtx_config_path().value()));
  // This leaves the watcher time to wake up and find the child gone, which it must not report
  // either.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(app_->events().size(), events);
}

// A child that ended unnoticed (server_status reaped it) or a process slot that cannot be
// locked still leaves a configuration file behind; the exit removes it all the same.
TEST_F(SupervisionTest, ApplicationExitDeletesTheFileWithoutAChildAndWithABrokenProcessSlot) {
  for (const bool broken : {false, true}) {
    // A fresh state with no child recorded, apart from the one in app_.
    ProcessState state;
    if (broken) {
      break_slot(*state.process);
    }
    // The name is not the usual one: the exit deletes the path recorded in the state, not a path
    // it works out again.
    const std::filesystem::path file = dir_.path() / "left-behind.yml";
    write_file(file, "credentials");
    state.configuration_path.lock()->value() = file;

    end_mediamtx_on_exit(state);
    EXPECT_FALSE(std::filesystem::exists(file)) << (broken ? "broken slot" : "no child");
  }
}

// The kernel ends MediaMTX with SIGTERM when the application dies without its exit
// handling. The orphaned child comes back to this test process as its subreaper.
TEST_F(SupervisionTest, ChildGetsSigtermWhenTheApplicationIsKilled) {
  // This has to be set before the parent dies. Otherwise the orphan would go to another process
  // and the waitpid for it below would fail.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::filesystem::path pid_file = dir_.path() / "child.pid";
  const std::filesystem::path note = dir_.path() / "term.txt";
  // The SIGTERM handling comes before the pid in the script, so once the pid can be read the child
  // is ready to note the signal.
  use_child("on-term " + note.string() + "\npid " + pid_file.string() + "\n");

  int ready[2];
  // Both ends close on exec, but the copy that dup2 makes on stdout does not, so the helper
  // program keeps only its stdout on the pipe.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::dup2(ready[1], STDOUT_FILENO);
    ::execl(kTestParent.c_str(), kTestParent.c_str(), resources().c_str(), output().c_str(),
            nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  // The buffer is zeroed and the read leaves its last byte alone, so the text is always
  // terminated.
  char line[16] = {};
  ASSERT_GT(::read(ready[0], line, sizeof line - 1), 0);
  ::close(ready[0]);
  EXPECT_STREQ(line, "started\n");
  // The file can exist before its content does, so the wait is for content.
  ASSERT_TRUE(eventually([&] { return read_file(pid_file).size() > 1; }));
  const pid_t child = std::stoi(read_file(pid_file));

  ::kill(parent, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(eventually([&] { return read_file(note) == "SIGTERM"; }));
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A normal exit shows that the child handled SIGTERM and then left by itself, rather than being
  // killed by a signal.
  EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(SupervisionTest, EarlyStepsComeBeforeTheSettingsChecks) {
  // These settings would be refused in every call below, so each different error proves that its
  // step comes before the settings are checked.
  Json refused = server_settings(output());
  refused["retentionGigabytes"] = "0";

  // This handle has no resource directory, and run always uses app_, so the command is dispatched
  // by hand.
  auto no_directory = RecordingAppHandle::create();
  EXPECT_EQ(commands_.dispatch_value("start_server", {{"settings", refused}}, *no_directory,
                                     no_directory->process_state()),
            CommandResult(std::unexpected(
                "Could not find application resources: no resource directory in this test")));

  // The directory is empty at first. The template is looked for before the program, so the two
  // errors come one after the other as files are added.
  std::filesystem::create_directories(resources());
  EXPECT_EQ(start(refused),
            CommandResult(std::unexpected("Bundled resource is missing: " +
                                          (resources() / "mediamtx.yml").string())));
  std::filesystem::copy_file(kTemplate, resources() / "mediamtx.yml");
  EXPECT_EQ(start(refused), CommandResult(std::unexpected("Bundled resource is missing: " +
                                                          (resources() / "mediamtx").string())));

  use_child("");
  // The byte 0xff cannot occur in UTF-8, so the template is found but cannot be read as text.
  write_file(resources() / "mediamtx.yml", "api: \xff\n");
  EXPECT_EQ(start(refused),
            CommandResult(std::unexpected("Could not read MediaMTX configuration: stream did not "
                                          "contain valid UTF-8")));

  std::filesystem::copy_file(kTemplate, resources() / "mediamtx.yml",
                             std::filesystem::copy_options::overwrite_existing);
  // Only a valid start can leave a child running; the refused settings then meet the check for a
  // running server first.
  ASSERT_EQ(start(), Json(nullptr));
  EXPECT_EQ(start(refused), CommandResult(std::unexpected("MediaMTX is already running")));
}

TEST_F(SupervisionTest, DirectoryMadeByValidationStaysWhenALaterStepFails) {
  // Neither of the two levels exists, so validation has to create the parent as well.
  const std::filesystem::path made = dir_.path() / "new" / "recordings";
  Json settings = server_settings(made);
  // The keys are checked after the directory has been made, so this refusal comes late enough to
  // leave it behind.
  settings["extensionAuth"] = "Bearer x";
  use_child("");
  EXPECT_EQ(start(settings),
            CommandResult(std::unexpected("Authorization keys must use the Basic scheme")));
  EXPECT_TRUE(std::filesystem::is_directory(made));

  // The directory is removed again so that the second start has to create it anew before its
  // program fails.
  std::filesystem::remove_all(dir_.path() / "new");
  std::filesystem::remove(resources() / "mediamtx");
  write_file(resources() / "mediamtx", "not a program");
  EXPECT_EQ(
      start(server_settings(made)),
      CommandResult(std::unexpected("Could not start MediaMTX: Permission denied (os error 13)")));
  EXPECT_TRUE(std::filesystem::is_directory(made));
}

// server_status can reap a child that ended on its own before the watcher looked; that
// reaping is silent, now and when the watcher wakes, and leaves the file and the manager.
TEST_F(SupervisionTest, StatusThatReapsAnExitedChildStaysSilent) {
  // The child is spawned directly, not through start_server, so no watcher runs yet and the test
  // decides when one looks. The slots a start would fill are filled by hand below.
  auto spawned = spawn_child("/bin/true", "unused");
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t pid = spawned->record.pid;
  ProcessState& state = app_->process_state();
  state.process->lock()->value() = std::move(spawned->record);
  state.settings_in_force->lock()->value() =
      ActiveSettings{"18889", "18896", "19997", "/tmp/rec", "10", "10m"};
  const std::filesystem::path config = mediamtx_config_path().value();
  write_file(config, "kept\n");
  state.configuration_path.lock()->value() = config;
  auto channel = std::make_shared<StopChannel>();
  state.storage_manager->lock()->value() = StorageManager(channel);
  // A zombie: ended, not yet reaped.
  ASSERT_TRUE(eventually([pid] {
    return read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
  }));

  EXPECT_EQ(run("server_status"), Json({{"running", false}, {"settings", nullptr}}));
  // The status has reaped the child and emptied the slot, and the settings went with it.
  EXPECT_FALSE(state.process->lock()->value().has_value());
  EXPECT_FALSE(state.settings_in_force->lock()->value().has_value());

  std::thread watcher(watch_child, std::shared_ptr<AppHandle>(app_),
                      WatchedSlots{state.process, state.settings_in_force, state.storage_manager},
                      std::make_shared<OutputDrain>(0), pid, config);
  // The join returns only if the watcher gives up by itself on finding its child no longer
  // recorded.
  watcher.join();
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(read_file(config), "kept\n");
  EXPECT_TRUE(state.storage_manager->lock()->value().has_value());
  // A timeout means that no stop signal was sent: the manager still in the slot has not been told
  // to end.
  EXPECT_EQ(channel->receive_for(std::chrono::milliseconds(0)), StopChannel::Wake::kTimeout);
  // The path stays recorded, so the application exit can still delete the file.
  EXPECT_EQ(state.configuration_path.lock()->value(), config);
}

// Once the child is recorded, a broken slot ends the start at once: MediaMTX keeps running
// and recorded, nothing is announced, and stop_server ends it, answering for the slots it
// cannot clear.
TEST_F(SupervisionTest, BrokenSlotAfterTheChildIsRecordedLeavesItForStop) {
  using BreakSlot = std::function<void(ProcessState&)>;
  // Besides the slot to break, a row gives what stop_server answers and whether the configuration
  // file is still there afterwards.
  struct Case {
    std::string slot;
    BreakSlot breaks;
    CommandResult stopped;
    bool file_stays;
  };
  // A broken settings or path slot makes the stop return an error and leave the file. A broken
  // manager slot does not: the stop succeeds and the file goes.
  const std::vector<Case> cases = {
      {"settings in force", [](ProcessState& s) { break_slot(*s.settings_in_force); },
       std::unexpected("Process state is unavailable"), true},
      {"configuration path", [](ProcessState& s) { break_slot(s.configuration_path); },
       std::unexpected("Process state is unavailable"), true},
      {"storage manager", [](ProcessState& s) { break_slot(*s.storage_manager); }, Json(nullptr),
       false},
  };
  use_child("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    // The rows that leave their file behind would otherwise hand it to the next row.
    std::filesystem::remove(mediamtx_config_path().value());
    // Each row breaks a slot in a state of its own, so the damage does not reach the next row or
    // app_.
    auto app = RecordingAppHandle::create(resources());
    ProcessState& state = app->process_state();
    c.breaks(state);
    const auto command = [&](std::string_view name, const Json& args = Json::object()) {
      return commands_.dispatch_value(name, args, *app, state);
    };

    EXPECT_EQ(command("start_server", {{"settings", server_settings(output())}}),
              CommandResult(std::unexpected("Process state is unavailable")));
    // The lambda gives the lock back when it returns; the commands that follow need the same slot.
    const std::optional<pid_t> pid = [&]() -> std::optional<pid_t> {
      auto process = state.process->lock();
      if (!process->value()) return std::nullopt;
      return process->value()->pid;
    }();
    ASSERT_TRUE(pid);
    // Signal 0 is not delivered; the call only checks that the process exists.
    EXPECT_EQ(::kill(*pid, 0), 0);
    EXPECT_TRUE(std::filesystem::exists(mediamtx_config_path().value()));
    // The status relies on the process slot, so it says "running" even when the settings slot is
    // the broken one.
    EXPECT_EQ(command("server_status")->at("running"), true);
    EXPECT_TRUE(app->events().empty());

    EXPECT_EQ(command("stop_server"), c.stopped);
    EXPECT_TRUE(process_gone(*pid));
    EXPECT_FALSE(state.process->lock()->value().has_value());
    EXPECT_EQ(std::filesystem::exists(mediamtx_config_path().value()), c.file_stays);
    // The stopped line and the false state are sent only when the stop succeeds. After an error
    // there are no events at all, although the child is gone.
    const std::vector<Event> announced =
        c.stopped ? std::vector<Event>{kStopped, StateEvent{false}} : std::vector<Event>{};
    EXPECT_EQ(app->events(), announced);
  }
}
}  // namespace
}  // namespace xelvo::testing
