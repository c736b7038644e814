// locate_resource: the shell's resource directory first, then the source folder's through
// the link a build tree has.
#include <gtest/gtest.h>

#include "mediamtx/resource_lookup.hpp"
#include "tests/unit/mediamtx/child_fixture.hpp"
#include "tests/unit/support/recording_app_handle.hpp"

namespace xelvo::testing {
namespace {

// The steps build on one another in a single directory, so their order matters: each changes what
// an earlier one left there.
TEST(ResourceLookupTest, ResourceDirectoryThenSourceFolderThroughTheBuildTreesLink) {
  TempDir dir;
  auto app = RecordingAppHandle::create(dir.path());
  write_file(dir.path() / "mediamtx.yml", "ours");
  EXPECT_EQ(locate_resource(*app, "mediamtx.yml"), dir.path() / "mediamtx.yml");

  // A link counts when its target exists; a dangling one falls through.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "mediamtx");
  // The dangling link has another name, so it leaves this lookup alone; it is looked up at the
  // end.
  EXPECT_EQ(locate_resource(*app, "mediamtx.yml"), dir.path() / "mediamtx.yml");
  std::filesystem::remove(dir.path() / "mediamtx.yml");
  // Without the file and without a source-resources link, the error names the path in the resource
  // directory.
  EXPECT_EQ(locate_resource(*app, "mediamtx.yml"),
            std::unexpected("Bundled resource is missing: " +
                            (dir.path() / "mediamtx.yml").string()));
  std::filesystem::create_directory_symlink(kTemplate.parent_path(),
                                            dir.path() / "source-resources");
  // The returned path keeps the link's name and is not resolved to the source folder.
  EXPECT_EQ(locate_resource(*app, "mediamtx.yml"), dir.path() / "source-resources/mediamtx.yml");
  EXPECT_EQ(read_file(*locate_resource(*app, "mediamtx.yml")), read_file(kTemplate));

  // A name found in neither folder is reported with its path in the resource directory, not the
  // one behind the link.
  EXPECT_EQ(locate_resource(*app, "mediamtx-nothing"),
            std::unexpected("Bundled resource is missing: " +
                            (dir.path() / "mediamtx-nothing").string()));
  // This is the dangling link from above: it counts as missing even with the source folder linked.
  EXPECT_EQ(locate_resource(*app, "mediamtx"),
            std::unexpected("Bundled resource is missing: " + (dir.path() / "mediamtx").string()));
}

TEST(ResourceLookupTest, ShellWithoutResourceDirectory) {
  auto app = RecordingAppHandle::create();
  // The shell's own error text is passed on behind a fixed prefix, and no file is looked for.
  app->resource_error = "no executable path";
  EXPECT_EQ(locate_resource(*app, "mediamtx.yml"),
            std::unexpected("Could not find application resources: no executable path"));
}

}  // namespace
}  // namespace xelvo::testing
