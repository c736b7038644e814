// The desktop commands through the command table: the autostart switch's state and changes,
// the one claim of the program's start, and quitting.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "app/autostart_entry.hpp"
#include "app/command_table.hpp"
#include "tests/unit/support/recording_app_handle.hpp"
#include "tests/unit/support/scoped_variable.hpp"

namespace xelvo {
namespace {

namespace fs = std::filesystem;

// Each test gets a folder, an application handle and a command table of its own, so a claimed
// start or a counted quit does not carry over to the next. Commands are run by name with JSON
// arguments, as a page would send them.
class DesktopCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "xelvo-desktop-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // The folder named here is not created: one test relies on the command making it, another puts
    // a file in its place.
    config_home_.emplace("XDG_CONFIG_HOME", (root_ / "config").string());
  }
  void TearDown() override {
    // Ends the override before the folder it points to is removed.
    config_home_.reset();
    fs::remove_all(root_);
  }

  CommandResult run(std::string_view name, const Json& args = Json::object()) {
    return table_.dispatch_value(name, args, *app_, app_->process_state());
  }

  // Must name the same file that the commands work out from XDG_CONFIG_HOME.
  fs::path entry() const { return root_ / "config" / "autostart" / kAutostartFileName; }

  fs::path root_;
  std::optional<testing::ScopedVariable> config_home_;
  std::shared_ptr<testing::RecordingAppHandle> app_ = testing::RecordingAppHandle::create();
  Dispatcher table_ = make_command_table();
};

TEST_F(DesktopCommandsTest, TheAutostartSwitchWritesAndRemovesTheEntryThatStartsThisProgram) {
  EXPECT_EQ(run("autostart_status"), Json({{"enabled", false}}));
  // Null is the success of a command that has nothing to tell.
  EXPECT_EQ(run("set_autostart", {{"enabled", true}}), Json(nullptr));
  EXPECT_EQ(run("autostart_status"), Json({{"enabled", true}}));

  std::ifstream in(entry());
  std::stringstream text;
  text << in.rdbuf();
  // The running program is the test binary, so its path is the one expected in the entry. The line
  // break in front of Exec= below makes the match start at the beginning of a line.
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.str().find("\nExec=" + *desktop_exec_argument(program) + " --hidden\n"),
            std::string::npos)
      << text.str();

  EXPECT_EQ(run("set_autostart", {{"enabled", false}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(run("autostart_status"), Json({{"enabled", false}}));
  // Off again: nothing to remove is no failure.
  EXPECT_EQ(run("set_autostart", {{"enabled", false}}), Json(nullptr));
}

TEST_F(DesktopCommandsTest, AutostartFailuresAreSentencesForThePage) {
  std::ofstream(root_ / "config") << "a file where the folder should be";
  const auto written = run("set_autostart", {{"enabled", true}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Could not write the autostart entry " + entry().string() +
                                 ": Not a directory (os error 20)");

  // The file still blocks the folder, so this error shows that the arguments are checked before
  // any writing is tried. The text "yes" is not taken for true.
  const auto refused = run("set_autostart", {{"enabled", "yes"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", "
            "expected a boolean");
}

// The claim is kept outside the single call, so the first asker gets true and later ones, such as
// a reloaded page, get false.
TEST_F(DesktopCommandsTest, OnlyTheFirstPageClaimsTheProgramsStart) {
  EXPECT_EQ(run("claim_launch_start"), Json(true));
  EXPECT_EQ(run("claim_launch_start"), Json(false));
  EXPECT_EQ(run("claim_launch_start"), Json(false));
}

TEST_F(DesktopCommandsTest, QuitAsksTheApplicationToEnd) {
  // The handle just counts the requests, so the test process goes on and can look at the number.
  EXPECT_EQ(app_->quit_requests(), 0);
  EXPECT_EQ(run("quit_application"), Json(nullptr));
  EXPECT_EQ(app_->quit_requests(), 1);
}

}  // namespace
}  // namespace xelvo
