// The number, duration and directory rules, each as a table of texts and answers.
#include "settings/rules.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/unit/support/scoped_variable.hpp"

namespace xelvo {
namespace {

constexpr const char* kWebrtcRange = "WHIP/WebRTC port must be between 1 and 65535";

TEST(ParsePort, AcceptsDecimalTextWithOptionalPlus) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"8889", 8889},
      {"+8889", 8889},
      {"08889", 8889},
      {"65535", 65535},
      {"1", 1},
      {"0000001", 1},
      {" 8889", {}},
      {"8889 ", {}},
      {"-1", {}},
      {"+", {}},
      {"", {}},
      {"8889.0", {}},
      {"65536", {}},
      {"0", {}},
      {"++1", {}},
      {"1e3", {}},
      {"0x10", {}},
      {"８８８９", {}},
      {"99999999999999999999999", {}},
      {std::string("88\0"
                   "89",
                   5),
       {}},
      {"\xff\xfe", {}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_port("WHIP/WebRTC", c.text);
    if (c.port) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.port) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), kWebrtcRange) << c.text;
    }
  }
}

TEST(ParsePort, NamesTheListenerOrUsesTheControlApiSentence) {
  EXPECT_EQ(parse_port("playback", "0").error(), "playback port must be between 1 and 65535");
  EXPECT_EQ(parse_control_api_port("abc").error(), "Control API port must be between 1 and 65535");
  EXPECT_EQ(parse_control_api_port("+10097").value(), 10097);
}

TEST(ParseRetentionLimit, DecimalGigabytesToBytes) {
  constexpr const char* kNotNumber = "Recording storage limit must be a whole number of gigabytes";
  constexpr const char* kZero = "Recording storage limit must be at least 1 GB";
  constexpr const char* kTooLarge = "Recording storage limit is too large";
  struct Case {
    std::string text;
    std::uint64_t bytes;  // 0 when an error is expected
    const char* error;
  };
  const Case cases[] = {
      {"10", 10'000'000'000ULL, nullptr},
      {"+1", 1'000'000'000ULL, nullptr},
      {"007", 7'000'000'000ULL, nullptr},
      {"18446744073", 18446744073000000000ULL, nullptr},
      {"18446744074", 0, kTooLarge},
      {"18446744073709551615", 0, kTooLarge},
      {"18446744073709551616", 0, kNotNumber},
      {"1.5", 0, kNotNumber},
      {"", 0, kNotNumber},
      {" 10", 0, kNotNumber},
      {"-5", 0, kNotNumber},
      {"0", 0, kZero},
      {"+0", 0, kZero},
      {"000", 0, kZero},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_retention_limit(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

TEST(CheckSegmentDuration, OnlyTheFiveTextsExactly) {
  for (const char* accepted : {"5m", "10m", "20m", "30m", "1h"}) {
    EXPECT_EQ(check_segment_duration(accepted).value(), accepted);
  }
  for (const char* rejected : {"10M", " 10m", "10m ", "15m", "1H", "60m", "", "1h\n"}) {
    EXPECT_EQ(check_segment_duration(rejected).error(),
              "Recording segment duration must be 5m, 10m, 20m, 30m, or 1h")
        << rejected;
  }
}

// Sets HOME (or unsets it) and the working directory for one test, restoring both.
class Environment {
 public:
  Environment(const std::optional<std::string>& home, const std::string& working_directory)
      : home_("HOME", home) {
    std::filesystem::current_path(working_directory);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment() { std::filesystem::current_path(old_cwd_); }

 private:
  testing::ScopedVariable home_;
  std::filesystem::path old_cwd_ = std::filesystem::current_path();
};

TEST(ResolveOutputDirectory, HomeFormsAndRelativePaths) {
  Environment environment("/home/u", "/tmp");
  struct Case {
    std::string text;
    std::string path;
  };
  const Case cases[] = {
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {"~/Videos/x", "/home/u/Videos/x"},
      {"~//Videos/x", "/home/u/Videos/x"},
      {"~\\Videos", "/home/u/Videos"},
      {"~\\/\\Videos", "/home/u/Videos"},
      {"~bob/x", "/tmp/~bob/x"},
      {"Videos", "/tmp/Videos"},
      {"", "/tmp"},
      {"/srv/rec", "/srv/rec"},
      {"/srv/../rec//a/.", "/srv/../rec//a/."},
      {"a/../b", "/tmp/a/../b"},
      {" ~/x", "/tmp/ ~/x"},
  };
  for (const Case& c : cases) {
    const auto resolved = resolve_output_directory(c.text);
    ASSERT_TRUE(resolved.has_value()) << c.text;
    EXPECT_EQ(resolved->native(), c.path) << c.text;
  }
}

TEST(ResolveOutputDirectory, WithoutHomeOnlyTheHomeFormsFail) {
  Environment environment(std::nullopt, "/tmp");
  EXPECT_EQ(resolve_output_directory("~/x").error(), "Could not determine the home directory");
  EXPECT_EQ(resolve_output_directory("~").error(), "Could not determine the home directory");
  EXPECT_EQ(resolve_output_directory("/x").value(), "/x");
  EXPECT_EQ(resolve_output_directory("x").value(), "/tmp/x");
  EXPECT_EQ(resolve_output_directory("~x").value(), "/tmp/~x");
}

TEST(ResolveOutputDirectory, RefusesControlCharactersAndPercentWhereverTheyComeFrom) {
  constexpr const char* kControl = "Recordings directory contains a control character";
  constexpr const char* kPercent = "Recordings directory cannot contain %";
  struct Case {
    std::string home;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"/home/u", std::string("/home/u\0/x", 10), kControl},
      {"/home/u", std::string("~/\0", 3), kControl},
      {"/home/u", "/srv/a\x01", kControl},
      {"/home/u", "/srv/\tb", kControl},
      {"/home/u", "rec\n", kControl},
      {"/home/u", "/srv/\x1f", kControl},
      {"/home/u", "/srv/\x7f", kControl},
      {"/home/u", "~/Videos/50%Sale", kPercent},
      {"/home/u", "%", kPercent},
      {"/home/u", "/srv/%path", kPercent},
      {"/home/u", "/srv/%\x01", kControl},   // the control character is named first
      {"/home/50%u", "~/Videos", kPercent},  // the home directory counts too
      {"/home/u\x02", "~", kControl},
      {"/home/50%u", "/srv/rec", nullptr},  // an unused home does not
      {"/home/u", "/srv/\x20\x7e\x80\xff", nullptr},
  };
  for (const Case& c : cases) {
    Environment environment(c.home, "/tmp");
    const auto resolved = resolve_output_directory(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(resolved.has_value()) << c.text;
    } else {
      ASSERT_FALSE(resolved.has_value()) << c.text;
      EXPECT_EQ(resolved.error(), c.error) << c.text;
    }
  }
}

TEST(ResolveOutputDirectory, AWorkingDirectoryWithPercentIsRefusedForRelativeTexts) {
  const std::filesystem::path odd =
      std::filesystem::temp_directory_path() / ("xelvo-50%-" + std::to_string(::getpid()));
  std::filesystem::create_directory(odd);
  {
    Environment environment("/home/u", odd.string());
    EXPECT_EQ(resolve_output_directory("rec").error(), "Recordings directory cannot contain %");
    EXPECT_EQ(resolve_output_directory("/srv/rec").value(), "/srv/rec");
  }
  std::filesystem::remove(odd);
}

TEST(ResolveOutputDirectory, AVanishedWorkingDirectoryIsAnOsError) {
  const std::filesystem::path doomed =
      std::filesystem::temp_directory_path() / ("xelvo-cwd-" + std::to_string(::getpid()));
  std::filesystem::create_directory(doomed);
  Environment environment("/home/u", doomed.string());
  std::filesystem::remove(doomed);
  const auto resolved = resolve_output_directory("relative");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(),
            "Could not resolve output directory: No such file or directory (os error 2)");
  // Absolute and home forms never need the working directory.
  EXPECT_EQ(resolve_output_directory("~/a").value(), "/home/u/a");
}

}  // namespace
}  // namespace xelvo
