// Where the configuration file goes, which folders are refused for it, and the sweep of
// files that ended runs left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "mediamtx/config_folder.hpp"
#include "tests/unit/mediamtx/child_fixture.hpp"
#include "tests/unit/support/scoped_variable.hpp"

namespace xelvo::testing {
namespace {

// Another account's id; the tests run as root, which may give files away.
constexpr uid_t kOtherUser = 65534;

// The number is plain decimal without padding, so process 1 gives "olvane-mediamtx-1.yml". The
// tests use this name both for files they plant and for the path they expect back.
std::string config_name(pid_t pid) {
  return "olvane-mediamtx-" + std::to_string(pid) + ".yml";
}

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
  // The child leaves through _exit, so it runs none of the exit handlers and flushes none of the
  // buffers it inherited from the test program. The wait matters as much as the exit: until it is
  // reaped, an ended child still occupies its process id and would look alive to a check by id.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Looks at the entry itself and not at what a link points to. The mask drops the file type and
// keeps the permission, setuid, setgid and sticky bits. A path that can't be examined gives 0,
// which fails every comparison with 0700 below.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// mkdir filters its mode through the umask, so chmod sets the exact bits afterwards: 01777 under a
// umask of 022 would otherwise lose the write bits for group and others. The owner's number is
// used as the group id too. A failed ASSERT leaves only this helper; the calling test goes on.
void make_folder(const std::filesystem::path& path, mode_t mode, uid_t owner = ::geteuid()) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << "giving files away needs root";
}

TEST(ConfigFolderTest, FileLivesInOurRuntimeFolderOrAFreshTemporaryOne) {
  TempDir dir;
  // With no umask in the way, the 0700 expected below has to come from the code that makes the
  // folder. A umask of 077 would turn even a request for 0777 into 0700 and hide the difference.
  // The mask belongs to the whole process, so it is put back at the end.
  const mode_t saved_umask = ::umask(0);
  const std::string name = config_name(::getpid());
  {
    ScopedVariable runtime("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(mediamtx_config_path(), dir.path() / "io.xelvo.MediaServer" / name);
    EXPECT_EQ(mode_of(dir.path() / "io.xelvo.MediaServer"), 0700u);
  }
  // A relative runtime folder must count as none at all: both rounds expect the file under TMPDIR.
  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>(), std::optional<std::string>("relative/run")}) {
    SCOPED_TRACE(runtime.value_or("unset"));
    ScopedVariable unset("XDG_RUNTIME_DIR", runtime);
    ScopedVariable tmpdir("TMPDIR", dir.path().string());
    const auto path = mediamtx_config_path();
    ASSERT_TRUE(path) << path.error();
    const std::filesystem::path folder = path->parent_path();
    EXPECT_EQ(folder.parent_path(), dir.path());
    EXPECT_TRUE(folder.filename().string().starts_with("xelvo-media-server-"));
    // The prefix check and this length together allow exactly six characters after the last dash,
    // whatever they are.
    EXPECT_EQ(folder.filename().string().size(), std::string("xelvo-media-server-XXXXXX").size());
    EXPECT_EQ(path->filename(), name);
    EXPECT_EQ(mode_of(folder), 0700u);
    // Every start of one run writes to the same place while it stays ours.
    EXPECT_EQ(mediamtx_config_path(), path);

    // Deleting the file takes the emptied folder along; the next start makes a new one.
    write_file(*path, "secret");
    remove_mediamtx_config(*path);
    EXPECT_FALSE(std::filesystem::exists(folder));
    const auto next = mediamtx_config_path();
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(next->parent_path(), folder);
    EXPECT_EQ(mode_of(next->parent_path()), 0700u);
    remove_mediamtx_config(*next);
  }
  {
    ScopedVariable unset("XDG_RUNTIME_DIR", std::nullopt);
    ScopedVariable tmpdir("TMPDIR", std::nullopt);
    const auto path = mediamtx_config_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->parent_path().parent_path(), "/tmp");
    // This folder lies in the real /tmp, outside the test's own directory, so this call is what
    // clears it away.
    remove_mediamtx_config(*path);
  }
  ::umask(saved_umask);
}

TEST(ConfigFolderTest, FolderThatIsNotPrivatelyOursIsRefused) {
  // `plant` gets the path that will be refused and the test's root, where it can put anything else
  // it needs. `reason` is the end of the error message, after the folder's path.
  struct Case {
    std::string what;
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& dir)>
        plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a link to a private folder",
       [](const auto& folder, const auto& dir) {
         // The target is private and ours, so the link itself is the one thing left to object to.
         make_folder(dir / "elsewhere", 0700);
         std::filesystem::create_symlink(dir / "elsewhere", folder);
       },
       "is a link, not a folder"},
      {"another user's folder",
       [](const auto& folder, const auto&) { make_folder(folder, 0700, kOtherUser); },
       "belongs to another user"},
      {"our folder open to others",
       [](const auto& folder, const auto&) { make_folder(folder, 0755); },
       "can be opened by other users"},
      {"our folder open to the group",
       [](const auto& folder, const auto&) { make_folder(folder, 0710); },
       "can be opened by other users"},
      {"a file", [](const auto& folder, const auto&) { write_file(folder, ""); },
       "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ScopedVariable runtime("XDG_RUNTIME_DIR", dir.path().string());
    const std::filesystem::path folder = dir.path() / "io.xelvo.MediaServer";
    c.plant(folder, dir.path());
    EXPECT_EQ(mediamtx_config_path(), std::unexpected("Could not write MediaMTX configuration: " +
                                                      folder.string() + " " + c.reason));
    // Only the link case makes this folder. It must still be empty, which shows that nothing was
    // written through the link before the refusal.
    if (std::filesystem::is_directory(dir.path() / "elsewhere")) {
      EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "elsewhere"));
    }
  }
}

TEST(ConfigFolderTest, SweepRemovesFilesOfEndedRunsAndTheirEmptyFolders) {
  TempDir dir;
  const std::filesystem::path runtime = dir.path() / "runtime";
  const std::filesystem::path tmp = dir.path() / "tmp";
  make_folder(runtime, 0700);
  make_folder(tmp, 01777);
  ScopedVariable runtime_variable("XDG_RUNTIME_DIR", runtime.string());
  ScopedVariable tmpdir("TMPDIR", tmp.string());
  const std::filesystem::path ours = runtime / "io.xelvo.MediaServer";
  make_folder(ours, 0700);

  const std::string ended = config_name(ended_pid());
  // Process 1 always runs; a file of a running process is its live configuration.
  const std::string running = config_name(1);
  // Longer than any process id: not a file of ours, whatever number it holds.
  const std::string overlong = "olvane-mediamtx-12345678.yml";
  // None of these may be swept. The last two hold no number as the program writes it: one has
  // leading zeros, the other no digits.
  const std::vector<std::string> others = {running, overlong, "notes.txt",
                                           "olvane-mediamtx-0042.yml", "olvane-mediamtx-.yml"};
  write_file(ours / ended, "secret");
  for (const std::string& name : others) write_file(ours / name, "keep");

  struct Folder {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::vector<std::string> files;
    bool stays;
  };
  const uid_t me = ::geteuid();
  // The first three are ours and private: they go once nothing is left inside, so Alive1 loses its
  // ended file but stays for the running one. Each of the others fails one condition, namely
  // owner, mode or name, and must be left whole although its file is from an ended run.
  const std::vector<Folder> folders = {
      {"xelvo-media-server-Ended1", 0700, me, {ended}, false},
      {"xelvo-media-server-Empty1", 0700, me, {}, false},
      {"xelvo-media-server-Alive1", 0700, me, {running, ended}, true},
      {"xelvo-media-server-Other1", 0700, kOtherUser, {ended}, true},
      {"xelvo-media-server-Open01", 0755, me, {ended}, true},
      {"someone-elses-folder", 0700, me, {ended}, true},
  };
  for (const Folder& folder : folders) {
    make_folder(tmp / folder.name, folder.mode, folder.owner);
    for (const std::string& file : folder.files) write_file(tmp / folder.name / file, "x");
  }
  // A link with our folders' name is never entered, and what it points at survives.
  make_folder(dir.path() / "target", 0700);
  write_file(dir.path() / "target" / ended, "keep");
  std::filesystem::create_symlink(dir.path() / "target", tmp / "xelvo-media-server-Link01");

  remove_stale_mediamtx_configs();

  EXPECT_FALSE(std::filesystem::exists(ours / ended));
  for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(ours / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(tmp / "xelvo-media-server-Alive1" / running));
  EXPECT_FALSE(std::filesystem::exists(tmp / "xelvo-media-server-Alive1" / ended));
  for (const Folder& folder : folders) {
    EXPECT_EQ(std::filesystem::exists(tmp / folder.name), folder.stays) << folder.name;
  }
  // A folder that stays could still have been emptied, so its file is checked separately.
  for (const char* kept :
       {"xelvo-media-server-Other1", "xelvo-media-server-Open01", "someone-elses-folder"}) {
    EXPECT_TRUE(std::filesystem::exists(tmp / kept / ended)) << kept;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "xelvo-media-server-Link01"));
  EXPECT_EQ(read_file(dir.path() / "target" / ended), "keep");
}

// A temporary folder flooded with entries costs a start at most kSweepEntryLimit reads; the
// rest waits for the next start.
TEST(ConfigFolderTest, SweepReadsAtMostItsEntryLimitPerFolder) {
  TempDir dir;
  ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedVariable tmpdir("TMPDIR", dir.path().string());
  // The bound is inclusive, so there is one folder more than the limit, and a single sweep can't
  // clear them all.
  for (std::size_t i = 0; i <= kSweepEntryLimit; ++i) {
    const std::string name = "xelvo-media-server-" + std::to_string(1000000 + i);
    ASSERT_EQ(::mkdir((dir.path() / name).c_str(), 0700), 0);
  }
  // A directory iterator can be walked only once, so each call opens the folder again. It leaves
  // out "." and "..", so an empty folder counts as 0.
  const auto left = [&] {
    const auto entries = std::filesystem::directory_iterator(dir.path());
    return std::distance(std::filesystem::begin(entries), std::filesystem::end(entries));
  };

  remove_stale_mediamtx_configs();
  // "." and ".." are entries read too.
  EXPECT_GE(left(), 1);
  // With limit + 1 folders, a sweep that spends no read on the dot entries removes as many as the
  // limit and leaves 1. One that reads both removes two fewer and leaves 3.
  EXPECT_LE(left(), 3);
  remove_stale_mediamtx_configs();
  EXPECT_EQ(left(), 0);
}

}  // namespace
}  // namespace xelvo::testing
