// Reading the settings records from JSON text, and the order of the start_server checks.
#include "settings/server_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "settings/validation.hpp"
#include "tests/unit/support/scoped_variable.hpp"

namespace xelvo {
namespace {

using namespace std::string_literals;

std::expected<ServerSettings, std::string> read_server(const std::string& text) {
  auto document = JsonDocument::parse(text);
  EXPECT_TRUE(document.has_value()) << text;
  return read_server_settings(document->root());
}

std::expected<StorageSettings, std::string> read_storage(const std::string& text) {
  auto document = JsonDocument::parse(text);
  EXPECT_TRUE(document.has_value()) << text;
  return read_storage_settings(document->root());
}

constexpr const char* kFullObject =
    R"({"webrtcPort":"8889","playbackPort":"9996","controlApiPort":"10097",)"
    R"("outputDirectory":"~/Videos/olvane","retentionGigabytes":"10",)"
    R"("recordSegmentDuration":"10m","webAuth":"Basic dTpw","extensionAuth":"Basic djpx"})";

TEST(ReadServerSettings, ObjectArrayAndIgnoredMembers) {
  const auto settings = read_server(kFullObject);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->webrtcPort, "8889");
  EXPECT_EQ(settings->extensionAuth, "Basic djpx");

  const auto with_extra =
      read_server(R"({"hlsPort":"8888","webrtcPort":" +1 ","playbackPort":"","controlApiPort":"x",)"
                  R"("outputDirectory":"","retentionGigabytes":"","recordSegmentDuration":"",)"
                  R"("webAuth":"","extensionAuth":"","nested":{"webrtcPort":1}})");
  ASSERT_TRUE(with_extra.has_value()) << with_extra.error();
  EXPECT_EQ(with_extra->webrtcPort, " +1 ");  // never trimmed

  const auto array = read_server(R"(["1","2","3","/d","4","5m","w","e"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->playbackPort, "2");
  EXPECT_EQ(array->extensionAuth, "e");

  const auto storage = read_storage(R"(["/d","4"])");
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(storage->outputDirectory, "/d");
  EXPECT_EQ(storage->retentionGigabytes, "4");
}

TEST(ReadServerSettings, RejectionsNameTheField) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"playbackPort":"1"})", "missing field `webrtcPort`"},
      {std::string(kFullObject).replace(1, 20, ""), "missing field `webrtcPort`"},
      {R"({"webrtcPort":8889})", "invalid type: integer `8889`, expected a string"},
      {R"({"webrtcPort":null})", "invalid type: null, expected a string"},
      {R"({"webrtcPort":["1"]})", "invalid type: sequence, expected a string"},
      {R"({"webrtcPort":{"a":1}})", "invalid type: map, expected a string"},
      {R"({"webrtcPort":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"webrtcPort":"1","webrtcPort":"2"})", "duplicate field `webrtcPort`"},
      {R"("8889")", "invalid type: string \"8889\", expected struct ServerSettings"},
      {R"(["1","2"])", "invalid length 2, expected struct ServerSettings with 8 elements"},
      {R"(["1","2","3","4","5","6","7",8])", "invalid type: integer `8`, expected a string"},
  };
  for (const Case& c : cases) {
    const auto settings = read_server(c.text);
    ASSERT_FALSE(settings.has_value()) << c.text;
    EXPECT_EQ(settings.error(), c.error) << c.text;
  }
  // A repeated member that the record does not know is ignored like any unknown member.
  const std::string repeated_unknown =
      std::string(kFullObject).insert(1, R"("hlsPort":"1","hlsPort":"2",)");
  EXPECT_TRUE(read_server(repeated_unknown).has_value());
  EXPECT_EQ(read_storage(R"({"outputDirectory":"/d","retentionGigabytes":10})").error(),
            "invalid type: integer `10`, expected a string");
  EXPECT_EQ(read_storage(R"({"retentionGigabytes":"10"})").error(),
            "missing field `outputDirectory`");
}

TEST(ActiveSettings, KeepsSixTextsInOrderAndNeverTheKeys) {
  const auto settings = read_server(kFullObject);
  const Json json = to_json(active_settings_of(*settings));
  EXPECT_EQ(json.dump(), R"({"webrtcPort":"8889","playbackPort":"9996","controlApiPort":"10097",)"
                         R"("outputDirectory":"~/Videos/olvane","retentionGigabytes":"10",)"
                         R"("recordSegmentDuration":"10m"})");
}

class ValidateServerSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("xelvo-validate-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(root_);
  }

  ServerSettings valid() const {
    return ServerSettings{"8889", "9996", "10097",      (root_ / "rec").string(),
                          "10",   "10m",  "Basic dTpw", "Basic djpx"};
  }

  std::filesystem::path root_;
};

TEST_F(ValidateServerSettings, TheFirstFailingCheckWins) {
  struct Case {
    const char* what;
    void (*change)(ServerSettings&);
    const char* error;
  };
  const Case cases[] = {
      {"limit before everything",
       [](ServerSettings& s) {
         s.retentionGigabytes = "x";
         s.recordSegmentDuration = "x";
         s.controlApiPort = "0";
       },
       "Recording storage limit must be a whole number of gigabytes"},
      {"segment before ports",
       [](ServerSettings& s) {
         s.recordSegmentDuration = "15m";
         s.controlApiPort = "0";
       },
       "Recording segment duration must be 5m, 10m, 20m, 30m, or 1h"},
      {"control API before WebRTC",
       [](ServerSettings& s) {
         s.controlApiPort = "0";
         s.webrtcPort = "abc";
       },
       "Control API port must be between 1 and 65535"},
      {"WebRTC range",
       [](ServerSettings& s) {
         s.webrtcPort = "65536";
         s.playbackPort = "0";
       },
       "WHIP/WebRTC port must be between 1 and 65535"},
      {"WebRTC equal to control API",
       [](ServerSettings& s) {
         s.webrtcPort = "+10097";
         s.playbackPort = "0";
       },
       "WHIP/WebRTC port conflicts with another MediaMTX listener"},
      {"playback range", [](ServerSettings& s) { s.playbackPort = ""; },
       "playback port must be between 1 and 65535"},
      {"playback equal to WebRTC", [](ServerSettings& s) { s.playbackPort = "08889"; },
       "playback port conflicts with another MediaMTX listener"},
      {"playback equal to control API", [](ServerSettings& s) { s.playbackPort = "10097"; },
       "playback port conflicts with another MediaMTX listener"},
      {"playback before the directory's bytes",
       [](ServerSettings& s) {
         s.playbackPort = "0";
         s.outputDirectory += "%";
       },
       "playback port must be between 1 and 65535"},
      // The kernel would cut this at the NUL and create the parent, "rec".
      {"a NUL in the directory", [](ServerSettings& s) { s.outputDirectory += '\0' + "/x"s; },
       "Recordings directory contains a control character"},
      {"a line feed in the directory", [](ServerSettings& s) { s.outputDirectory += "\n"; },
       "Recordings directory contains a control character"},
      {"a % in the directory", [](ServerSettings& s) { s.outputDirectory += "/50%Sale"; },
       "Recordings directory cannot contain %"},
  };
  for (const Case& c : cases) {
    ServerSettings settings = valid();
    c.change(settings);
    const auto validated = validate_server_settings(settings);
    ASSERT_FALSE(validated.has_value()) << c.what;
    EXPECT_EQ(validated.error(), c.error) << c.what;
    EXPECT_FALSE(std::filesystem::exists(root_ / "rec")) << c.what << ": nothing is created";
  }
}

TEST_F(ValidateServerSettings, CreatesTheDirectoryAndKeepsPortTextsAsSent) {
  ServerSettings settings = valid();
  settings.webrtcPort = "+8889";
  settings.outputDirectory = (root_ / "a" / "b" / ".." / "c").string();
  const auto validated = validate_server_settings(settings);
  ASSERT_TRUE(validated.has_value()) << validated.error();
  EXPECT_EQ(validated->webrtc_port_text, "+8889");
  EXPECT_EQ(validated->control_api_port, 10097);
  EXPECT_EQ(validated->retention_limit_bytes, 10'000'000'000ULL);
  EXPECT_EQ(validated->output_directory, root_ / "a" / "b" / ".." / "c");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "a" / "c"));
  // An existing directory is fine.
  EXPECT_TRUE(validate_server_settings(settings).has_value());
}

TEST_F(ValidateServerSettings, FoldersItMakesArePrivateAndExistingOnesStayAsTheyAre) {
  const mode_t old_umask = ::umask(0);
  std::filesystem::create_directory(root_ / "shared");
  ::chmod((root_ / "shared").c_str(), 0775);
  ServerSettings settings = valid();
  settings.outputDirectory = (root_ / "shared" / "new" / "deeper" / "rec").string();
  const auto validated = validate_server_settings(settings);
  ::umask(old_umask);
  ASSERT_TRUE(validated.has_value()) << validated.error();
  const auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(root_ / "shared"), 0775u);
  EXPECT_EQ(mode(root_ / "shared" / "new"), 0700u);
  EXPECT_EQ(mode(root_ / "shared" / "new" / "deeper"), 0700u);
  EXPECT_EQ(mode(root_ / "shared" / "new" / "deeper" / "rec"), 0700u);
}

TEST_F(ValidateServerSettings, OutputFolderOthersCanWriteIsRefused) {
  const auto folder_with = [this](const std::string& name, mode_t mode) {
    const std::filesystem::path folder = root_ / name;
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), mode);
    return folder;
  };
  // Another user's folder: one of its own as root (the tests' usual case), else the root
  // folder, which is never ours then.
  std::filesystem::path foreign = "/";
  if (::geteuid() == 0) {
    foreign = folder_with("foreign", 0755);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  std::filesystem::create_directory_symlink(folder_with("linked", 0777), root_ / "link");
  const auto error_of = [](const auto& result) { return result ? std::string() : result.error(); };
  struct Case {
    std::filesystem::path folder;
    std::filesystem::path shown;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {folder_with("own", 0755), {}},
      {folder_with("private", 0700), {}},
      {folder_with("sticky", 01777), {}},
      {folder_with("sticky-group", 01775), {}},
      {folder_with("world", 0777), root_ / "world"},
      {folder_with("group", 0775), root_ / "group"},
      {folder_with("other", 0703), root_ / "other"},
      {root_ / "link", root_ / "linked"},
      {foreign, foreign},
  };
  for (const Case& c : cases) {
    ServerSettings settings = valid();
    settings.outputDirectory = c.folder.string();
    const auto validated = validate_server_settings(settings);
    if (c.shown.empty()) {
      EXPECT_TRUE(validated.has_value()) << c.folder << ": " << validated.error();
    } else {
      EXPECT_EQ(error_of(validated),
                "Recordings directory is writable by other users: " + c.shown.string())
          << c.folder;
    }
  }
  // In the output directory's place: after the ports, and on the folder made in it.
  ServerSettings settings = valid();
  settings.outputDirectory = (root_ / "world").string();
  settings.playbackPort = "0";
  EXPECT_EQ(error_of(validate_server_settings(settings)),
            "playback port must be between 1 and 65535");
  settings = valid();
  settings.outputDirectory = (root_ / "world" / "new").string();
  EXPECT_EQ(error_of(validate_server_settings(settings)), "");
}

TEST_F(ValidateServerSettings, DirectoryCreationFailureCarriesTheOsError) {
  // A file in the way fails for every user, root included.
  std::filesystem::path blocker = root_ / "file";
  {
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    std::fclose(f);
  }
  ServerSettings settings = valid();
  settings.outputDirectory = (blocker / "sub").string();
  const auto validated = validate_server_settings(settings);
  ASSERT_FALSE(validated.has_value());
  EXPECT_EQ(validated.error(), "Could not create output directory: Not a directory (os error 20)");
}

TEST(ValidateStorageSettings, LimitBeforeDirectoryAndNothingCreated) {
  EXPECT_EQ(validate_storage_settings({"~/x", "abc"}).error(),
            "Recording storage limit must be a whole number of gigabytes");
  {
    // A directory that fails on its own: only the order decides which message wins.
    testing::ScopedVariable no_home("HOME", std::nullopt);
    EXPECT_EQ(validate_storage_settings({"~/x", "abc"}).error(),
              "Recording storage limit must be a whole number of gigabytes");
    EXPECT_EQ(validate_storage_settings({"~/x", "1"}).error(),
              "Could not determine the home directory");
  }
  EXPECT_EQ(validate_storage_settings({"/srv/50%", "0"}).error(),
            "Recording storage limit must be at least 1 GB");
  EXPECT_EQ(validate_storage_settings({"/srv/50%", "1"}).error(),
            "Recordings directory cannot contain %");
  EXPECT_EQ(validate_storage_settings({std::string("/srv\0/x", 7), "1"}).error(),
            "Recordings directory contains a control character");
  const auto validated = validate_storage_settings({"/nonexistent/xelvo/rec", "2"});
  ASSERT_TRUE(validated.has_value());
  EXPECT_EQ(validated->limit_bytes, 2'000'000'000ULL);
  EXPECT_EQ(validated->output_directory, "/nonexistent/xelvo/rec");
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/xelvo"));
}

}  // namespace
}  // namespace xelvo
