// The recordings view's kept list answer: given again only for the very files, held files
// and time zone it was made from.
#include "storage/last_listing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace xelvo {
namespace {

// The inode is 100 plus the size, so files need different sizes to get different inodes: size 20
// gives inode 120. The modification and change times start out equal, which lets a case move one
// of them alone.
Recording recording(const std::string& path, std::uint64_t size, std::int64_t modified) {
  Recording made{path, FileTime{modified, 0}, size, {}};
  made.identity = FileIdentity{2049, 100 + size, size, made.modified, FileTime{modified, 0}};
  return made;
}

TEST(LastListing, GivesItsAnswerOnlyForTheSameFilesHeldFilesAndZone) {
  const std::filesystem::path directory = "/videos/dozuzuz";
  const std::vector<Recording> kept_files = {recording("/videos/dozuzuz/a.mp4", 10, 1000),
                                             recording("/videos/dozuzuz/b.mp4", 20, 2000)};
  // Device 2049 and inode 120 are those of b.mp4 (100 + 20), so one of the two listed files counts
  // as held.
  const FilesOpenForWriting kept_held = {OpenFile{2049, 120}};
  const Json answer = {{"sessions", Json::array({{{"start", "2024-01-15T08:00:00+01:00"}}})}};
  LastListing last;
  last.keep(directory, kept_files, kept_held, "CET\nCEST\n-3600\n1", answer);

  // One difference from the kept input. `make` edits the arguments of the query in place, and
  // `same_answer` says whether the kept answer may still be given.
  struct Case {
    const char* change;
    std::function<void(std::filesystem::path&, std::vector<Recording>&, FilesOpenForWriting&,
                       std::string&)>
        make;
    bool same_answer;
  };
  // Each edit touches a single part of the key. The size, time and inode cases change only
  // `identity`, so a match on path and count alone would fail them. The directory case leaves the
  // file paths as they were, so the directory must be compared for itself.
  const Case cases[] = {
      {"nothing", [](auto&, auto&, auto&, auto&) {}, true},
      {"a size", [](auto&, auto& files, auto&, auto&) { files[1].identity.size = 21; }, false},
      {"a modification time",
       [](auto&, auto& files, auto&, auto&) { files[0].identity.modified.nanoseconds = 1; }, false},
      {"a change time",
       [](auto&, auto& files, auto&, auto&) { files[0].identity.changed.seconds = 1001; }, false},
      {"an inode", [](auto&, auto& files, auto&, auto&) { files[0].identity.inode = 7; }, false},
      {"a name", [](auto&, auto& files, auto&, auto&) { files[1].path = "/videos/dozuzuz/c.mp4"; },
       false},
      {"one file more",
       [](auto&, auto& files, auto&, auto&) {
         files.push_back(recording("/videos/dozuzuz/c.mp4", 30, 3000));
       },
       false},
      {"one file less", [](auto&, auto& files, auto&, auto&) { files.pop_back(); }, false},
      {"the order", [](auto&, auto& files, auto&, auto&) { std::swap(files[0], files[1]); }, false},
      {"a file no longer held", [](auto&, auto&, auto& held, auto&) { held.clear(); }, false},
      {"the zone", [](auto&, auto&, auto&, auto& zone) { zone = "UTC\nUTC\n0\n0"; }, false},
      {"the directory", [](auto& folder, auto&, auto&, auto&) { folder = "/elsewhere/dozuzuz"; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // Fresh copies for each case; otherwise an edit would carry over and a later case could miss
    // for the wrong reason.
    std::filesystem::path folder = directory;
    std::vector<Recording> files = kept_files;
    FilesOpenForWriting held = kept_held;
    std::string zone = "CET\nCEST\n-3600\n1";
    c.make(folder, files, held, zone);
    const auto given = last.answer_for(folder, files, held, zone);
    EXPECT_EQ(given.has_value(), c.same_answer);
    // The answer is compared only when there is one, since dereferencing an empty optional is
    // undefined.
    if (given) {
      EXPECT_EQ(*given, answer);
    }
  }
  // These arguments are the ones that matched in the "nothing" case, so only forget() can explain
  // the missing answer.
  last.forget();
  EXPECT_FALSE(last.answer_for(directory, kept_files, kept_held, "CET\nCEST\n-3600\n1"));
}

}  // namespace
}  // namespace xelvo
