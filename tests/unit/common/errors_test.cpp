// The shared forms of operating-system errors and of paths in messages.
#include "common/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace xelvo {
namespace {

// Pins the exact text of operating-system errors, given as a number, as an error_code or through
// errno, and the handling of bytes that aren't valid UTF-8. The expected numbers, such as 111, are
// those of Linux.
TEST(OsErrorText, DescriptionThenCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
  // Set right before the call, as other library calls may change errno.
  errno = EACCES;
  EXPECT_EQ(last_os_error(), "Permission denied (os error 13)");
}

TEST(DisplayPath, ReplacesInvalidUtf8WithOneReplacementPerMaximalPart) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  const std::string r = "\xEF\xBF\xBD";
  // E2 82 is the start of a possible character and gives one mark. C0 can't start any, and A0
  // can't follow ED, so there each byte gets its own.
  const Case cases[] = {
      {"/home/u/Videos", "/home/u/Videos"},
      {"/rec/caf\xC3\xA9.mp4", "/rec/caf\xC3\xA9.mp4"},
      {"/rec/\xFF.mp4", "/rec/" + r + ".mp4"},
      {"/rec/\xC3", "/rec/" + r},                  // truncated two-byte sequence
      {"/\xE2\x82", "/" + r},                      // truncated three-byte sequence: one
      {"/\xC0\x80", "/" + r + r},                  // overlong: two
      {"/\xED\xA0\x80", "/" + r + r + r},          // surrogate: three
      {"/\xF4\x90\x80\x80", "/" + r + r + r + r},  // above U+10FFFF
      {"/\xF0\x9F\x8E\xA5", "/\xF0\x9F\x8E\xA5"},  // a valid four-byte character
  };
  for (const Case& c : cases) EXPECT_EQ(display_path(c.bytes), c.shown);
}

TEST(Utf8, ValidityAndPrefix) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("a\xC3"));
  // Split because "\xFFcd" would be read as a single hex escape. The answer 2 counts the bytes
  // before the bad one.
  EXPECT_EQ(valid_utf8_prefix("ab\xFF"
                              "cd"),
            2u);
}

}  // namespace
}  // namespace xelvo
