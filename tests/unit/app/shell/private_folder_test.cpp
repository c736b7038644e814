// The web view's data and cache folders, made or tightened before WebKit opens them.
#include "app/shell/private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace xelvo::shell {
namespace {

// Checks the permission bits a folder ends up with after make_private_folder, which returns an
// empty string on success. All folders live under one temporary root: a nested path that doesn't
// exist yet, folders open to others, and one already tighter than needed.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(PrivateFolderTest, MadeOrTightenedToTheUserAlone) {
  std::string pattern = (std::filesystem::temp_directory_path() / "xelvo-private-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  // Under 022 a plainly made folder would get 0755, so 0700 below can't come from a strict umask
  // of the caller. The umask belongs to the whole process and is put back at the end.
  const mode_t old_umask = ::umask(022);

  EXPECT_EQ(make_private_folder((root / "share" / "io.xelvo.MediaServer").string()), "");
  EXPECT_EQ(mode_of(root / "share" / "io.xelvo.MediaServer"), 0700u);

  for (const mode_t shared : {0755, 0770, 0707, 0711}) {
    std::filesystem::create_directory(root / "old");
    ::chmod((root / "old").c_str(), shared);
    EXPECT_EQ(make_private_folder((root / "old").string()), "");
    EXPECT_EQ(mode_of(root / "old"), 0700u) << std::oct << shared;
    std::filesystem::remove(root / "old");
  }
  std::filesystem::create_directory(root / "tight");
  ::chmod((root / "tight").c_str(), 0500);
  EXPECT_EQ(make_private_folder((root / "tight").string()), "");
  // No group or other bits to remove, so 0500 is kept and not widened to 0700.
  EXPECT_EQ(mode_of(root / "tight"), 0500u);
  ::chmod((root / "tight").c_str(), 0700);

  ::umask(old_umask);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace xelvo::shell
