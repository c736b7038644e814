// The autostart entry: where it goes, which program it starts, how that path is written into
// its Exec key, and writing and removing the file.
#include "app/autostart_entry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "tests/unit/support/scoped_variable.hpp"

namespace xelvo {
namespace {

namespace fs = std::filesystem;

using testing::ScopedVariable;

// mkdtemp writes the folder's real name over the X's, so the pattern has to be a string that can
// be changed. Each call makes a new folder, and the test that asked for it removes it.
fs::path make_temporary_folder() {
  std::string pattern = (fs::temp_directory_path() / "xelvo-autostart-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// A file that cannot be opened reads as empty text, just like an empty one.
std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two escapings lie on top of each other. Inside quotes, the Exec key wants a backslash before a
// quote, backtick, dollar sign or backslash; then the string value doubles each backslash. So
// $HOME becomes \$HOME and then \\$HOME in the file.
TEST(AutostartEntryTest, ExecArgumentsAreQuotedAndEscapedOnlyWhereNeeded) {
  struct Case {
    std::string path;
    std::string written;  // as it stands in the file
  };
  // A percent sign is doubled, as it would start a field code, but needs no quotes by itself. Tab
  // and line break are escaped at the string level alone, with one backslash. Spaces and shell
  // characters such as ; | & ~ ask for quotes but no backslash, and letters outside ASCII are left
  // as they are.
  const Case cases[] = {
      {"/usr/bin/xelvo-media-server", "/usr/bin/xelvo-media-server"},
      {"/home/ana/my apps/xelvo-media-server", R"("/home/ana/my apps/xelvo-media-server")"},
      {"/opt/it's/x", R"("/opt/it's/x")"},
      {"/opt/50%/x", "/opt/50%%/x"},
      {"/opt/50% off/x", R"("/opt/50%% off/x")"},
      {"/opt/$HOME/x", R"("/opt/\\$HOME/x")"},
      {"/opt/`id`/x", R"("/opt/\\`id\\`/x")"},
      {R"(/opt/say "hi"/x)", R"("/opt/say \\"hi\\"/x")"},
      // Four backslashes: one level for the quoting, one for the string value.
      {R"(/opt/back\slash/x)", R"("/opt/back\\\\slash/x")"},
      {"/opt/tab\there/x", R"("/opt/tab\there/x")"},
      {"/opt/line\nbreak/x", R"("/opt/line\nbreak/x")"},
      {"/opt/a;b|c&d/x", R"("/opt/a;b|c&d/x")"},
      {"/opt/~user/x", R"("/opt/~user/x")"},
      {"/opt/Jürgen/x", "/opt/Jürgen/x"},
  };
  for (const Case& c : cases) {
    const auto written = desktop_exec_argument(c.path);
    ASSERT_TRUE(written.has_value()) << c.path << ": " << written.error();
    EXPECT_EQ(*written, c.written) << c.path;
  }
}

// Bytes that are not UTF-8 and control characters without an escape are refused; tab and line
// break have one and pass in the test above. In the message the bad byte 0xff appears as U+FFFD
// (EF BF BD), so the message itself stays valid UTF-8.
TEST(AutostartEntryTest, PathsADesktopEntryCannotHoldAreRefused) {
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/opt/\xff/x",
       "The path /opt/\xEF\xBF\xBD/x is not UTF-8 text, which a desktop entry "
       "cannot hold"},
      {"/opt/bell\x07/x",
       "The path /opt/bell\x07/x holds a control character, which a desktop "
       "entry cannot hold"},
      {"/opt/del\x7f/x",
       "The path /opt/del\x7f/x holds a control character, which a desktop "
       "entry cannot hold"},
  };
  for (const Case& c : cases) {
    const auto written = desktop_exec_argument(c.path);
    ASSERT_FALSE(written.has_value()) << c.path;
    EXPECT_EQ(written.error(), c.error);
  }
}

// The path has a space, so the quotes must close before --hidden; inside them it would become part
// of the program's name. The whole text is compared, so the order of the keys and the last line
// break count too.
TEST(AutostartEntryTest, TheEntryStartsTheProgramHidden) {
  const auto text = autostart_entry_text("/home/ana/my apps/xelvo-media-server");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Olvane Media Server\n"
            "Comment=Start the media server panel hidden in the tray\n"
            "Exec=\"/home/ana/my apps/xelvo-media-server\" --hidden\n"
            "Icon=io.xelvo.MediaServer\n"
            "Terminal=false\n"
            "NoDisplay=true\n");
}

TEST(AutostartEntryTest, TheEntryLivesInTheConfigurationFolder) {
  struct Case {
    // nullopt leaves the variable unset, while "" sets it to nothing; both lead to the folder
    // under HOME.
    std::optional<std::string> config;
    std::optional<std::string> home;
    std::string entry;  // empty: no folder can be named
  };
  const Case cases[] = {
      {"/c", "/h", "/c/autostart/io.xelvo.MediaServer.desktop"},
      {std::nullopt, "/h", "/h/.config/autostart/io.xelvo.MediaServer.desktop"},
      {"", "/h", "/h/.config/autostart/io.xelvo.MediaServer.desktop"},
      // A relative path is invalid and ignored.
      {"relative/c", "/h", "/h/.config/autostart/io.xelvo.MediaServer.desktop"},
      {"/c", std::nullopt, "/c/autostart/io.xelvo.MediaServer.desktop"},
      {std::nullopt, std::nullopt, ""},
      {"relative/c", "relative/h", ""},
  };
  for (const Case& c : cases) {
    // autostart_entry_path takes no argument and reads the environment, so both variables have to
    // be in place before the call.
    ScopedVariable config("XDG_CONFIG_HOME", c.config);
    ScopedVariable home("HOME", c.home);
    const auto entry = autostart_entry_path();
    // Names the case in a failure; "(unset)" keeps a missing variable apart from an empty one.
    const std::string label = c.config.value_or("(unset)") + " " + c.home.value_or("(unset)");
    if (c.entry.empty()) {
      ASSERT_FALSE(entry.has_value()) << label;
      EXPECT_EQ(entry.error(),
                "Could not find the folder for the autostart entry: neither XDG_CONFIG_HOME nor "
                "HOME names a folder");
    } else {
      ASSERT_TRUE(entry.has_value()) << label;
      EXPECT_EQ(*entry, fs::path(c.entry)) << label;
    }
  }
}

TEST(AutostartEntryTest, AnInstalledProgramIsStartedThroughItsLinkOnThePath) {
  const fs::path prefix = make_temporary_folder();
  // The installed layout is <prefix>/lib/<name>/<name> with a link at <prefix>/bin/<name>. The
  // link is found from the program's own path, so a temporary prefix will do.
  const fs::path installed = prefix / "lib" / "xelvo-media-server" / "xelvo-media-server";
  fs::create_directories(installed.parent_path());
  std::ofstream(installed) << "program";
  const fs::path link = prefix / "bin" / "xelvo-media-server";
  fs::create_directories(link.parent_path());

  // No link: the program itself.
  EXPECT_EQ(launch_program_path(installed), installed);
  // A relative target is resolved from the link's own folder, so this leads from bin up to the
  // prefix and down into lib. The expected answer is the link's path, not what it points to.
  fs::create_symlink("../lib/xelvo-media-server/xelvo-media-server", link);
  EXPECT_EQ(launch_program_path(installed), link);
  // A link to another program does not stand for this one.
  fs::remove(link);
  // The link has the right name and place again, but leads to another file: a check for its
  // existence alone would be fooled.
  std::ofstream(prefix / "other") << "other";
  fs::create_symlink(prefix / "other", link);
  EXPECT_EQ(launch_program_path(installed), installed);
  // A program outside an installed layout (a build tree, a copy) is started as it is.
  const fs::path built = prefix / "build" / "app" / "shell" / "xelvo-media-server";
  EXPECT_EQ(launch_program_path(built), built);
  fs::remove_all(prefix);
}

// Drops the file type and keeps the permission bits. If stat fails, the zeroed struct gives 0,
// which no check expects.
mode_t mode_of(const fs::path& file) {
  struct stat status {};
  ::stat(file.c_str(), &status);
  return status.st_mode & 07777;
}

TEST(AutostartEntryTest, WritingReplacesTheWholeFileAndRemovingForgetsIt) {
  const fs::path root = make_temporary_folder();
  const fs::path entry = root / "config" / "autostart" / "io.xelvo.MediaServer.desktop";
  // Under this umask a file created with 0644 would end up as 0600, so the mode check below shows
  // that the mode is set regardless of the umask. The umask belongs to the whole process and is
  // put back at the end.
  const mode_t old_umask = ::umask(077);

  EXPECT_FALSE(autostart_entry_exists(entry));
  // The config and autostart folders do not exist yet, so writing has to make them. The first text
  // is the longer one: if the second were written over it without cutting the file, its tail would
  // be left and the comparison below would fail.
  ASSERT_TRUE(write_autostart_entry(entry, "first version, longer than the second\n"));
  ASSERT_TRUE(write_autostart_entry(entry, "second\n"));
  EXPECT_TRUE(autostart_entry_exists(entry));
  EXPECT_EQ(read_file(entry), "second\n");
  EXPECT_EQ(mode_of(entry), 0644u);
  // Nothing of the temporary files is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
            1);

  ASSERT_TRUE(remove_autostart_entry(entry));
  EXPECT_FALSE(autostart_entry_exists(entry));
  // Removing an entry that is already gone is what the user asked for.
  EXPECT_TRUE(remove_autostart_entry(entry));
  ::umask(old_umask);
  fs::remove_all(root);
}

TEST(AutostartEntryTest, FailuresNameTheEntryAndTheCause) {
  const fs::path root = make_temporary_folder();
  // The configuration folder is a file, so the autostart folder cannot be made in it.
  std::ofstream(root / "config") << "not a folder";
  // The path runs through a plain file, so making the folder fails with ENOTDIR, error 20 on
  // Linux.
  const fs::path blocked = root / "config" / "autostart" / "io.xelvo.MediaServer.desktop";
  const auto written = write_autostart_entry(blocked, "text");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Could not write the autostart entry " + blocked.string() +
                                 ": Not a directory (os error 20)");

  // A folder in the entry's place cannot be removed as a file.
  const fs::path folder = root / "autostart" / "io.xelvo.MediaServer.desktop";
  // The folder is empty, so it is its being a folder that is refused, with EISDIR (21), and not
  // its contents. It also shows that removal does not take a folder away.
  fs::create_directories(folder);
  const auto removed = remove_autostart_entry(folder);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), "Could not remove the autostart entry " + folder.string() +
                                 ": Is a directory (os error 21)");
  fs::remove_all(root);
}

}  // namespace
}  // namespace xelvo
