// Reading "Basic <base64(user:password)>" keys: every rejection with its sentence.
#include "settings/authorization_key.hpp"

#include <gtest/gtest.h>

#include <string>

namespace xelvo {
namespace {

constexpr const char* kScheme = "Authorization keys must use the Basic scheme";
constexpr const char* kBase64 = "Authorization key is not valid base64";
constexpr const char* kUtf8 = "Authorization key is not valid UTF-8";
constexpr const char* kNoColon = "Authorization key must contain a username and password";
constexpr const char* kInvalid = "Authorization key contains invalid credentials";

TEST(ParseAuthorizationKey, AcceptsWellFormedKeys) {
  struct Case {
    std::string key;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      // "olvane-web-read:0123...": the page's own shape.
      {"Basic b2x2YW5lLXdlYi1yZWFkOjAxMjM0NTY3ODlhYmNkZWY=", "olvane-web-read", "0123456789abcdef"},
      {"Basic dTpw", "u", "p"},                    // "u:p", no padding needed
      {"Basic dTpwOnE6cg==", "u", "p:q:r"},        // the password keeps later colons
      {"Basic w7w6w58=", "\xC3\xBC", "\xC3\x9F"},  // "ü:ß"
      {"Basic dSA6IHA=", "u ", " p"},              // blanks inside are credentials too
  };
  for (const Case& c : cases) {
    const auto credentials = parse_authorization_key(c.key);
    ASSERT_TRUE(credentials.has_value()) << c.key << ": " << credentials.error();
    EXPECT_EQ(credentials->user, c.user) << c.key;
    EXPECT_EQ(credentials->password, c.password) << c.key;
  }
}

TEST(ParseAuthorizationKey, RejectsWithTheFirstFailingCheck) {
  struct Case {
    std::string key;
    const char* error;
  };
  const Case cases[] = {
      {"basic dTpw", kScheme},
      {"Basic", kScheme},
      {"BASIC dTpw", kScheme},
      {"Bearer dTpw", kScheme},
      {" Basic dTpw", kScheme},
      {"", kScheme},
      {"Basic  dTpw", kBase64},         // second blank
      {"Basic dTpw ", kBase64},         // trailing blank
      {"Basic dTp", kBase64},           // length not a multiple of four
      {"Basic dTpwOnE6cg", kBase64},    // padding missing
      {"Basic dTpwOnE6cg=", kBase64},   // padding short
      {"Basic dTpwOnE6ch==", kBase64},  // leftover bits not zero
      {"Basic dTpwOnE6cr==", kBase64},  // leftover bits not zero
      {"Basic dTpwOn=6cg==", kBase64},  // padding inside
      {"Basic ====", kBase64},          // padding only
      {"Basic dT=w", kBase64},          // data after padding
      {"Basic dTpw\n", kBase64},        // line break
      {"Basic dT-w", kBase64},          // URL-safe alphabet
      {"Basic dT_w", kBase64},
      {"Basic /w==", kUtf8},         // 0xFF
      {"Basic wIA=", kUtf8},         // overlong C0 80
      {"Basic 7aCA", kUtf8},         // surrogate ED A0 80
      {"Basic ", kNoColon},          // nothing at all
      {"Basic dXNlcg==", kNoColon},  // "user"
      {"Basic OnA=", kInvalid},      // ":p" empty user
      {"Basic dTo=", kInvalid},      // "u:" empty password
      {"Basic Og==", kInvalid},      // ":"
      {"Basic dTpwIg==", kInvalid},  // password with a double quote
      {"Basic dSI6cA==", kInvalid},  // user with a double quote
      {"Basic dTpwCnE=", kInvalid},  // password with a line feed
      {"Basic dQ06cA==", kInvalid},  // user with a carriage return
      {"Basic dQA6cA==", kInvalid},  // user with a NUL
      {"Basic dTpwAA==", kInvalid},  // password ending in a NUL
      {"Basic dTpwCXE=", kInvalid},  // password with a tab
      {"Basic H3U6cA==", kInvalid},  // user starting with U+001F
      {"Basic dTpwfw==", kInvalid},  // password with U+007F
      {"Basic dRs6cA==", kInvalid},  // user with an escape
  };
  for (const Case& c : cases) {
    const auto credentials = parse_authorization_key(c.key);
    ASSERT_FALSE(credentials.has_value()) << c.key;
    EXPECT_EQ(credentials.error(), c.error) << c.key;
  }
}

TEST(DecodeBase64Strict, RoundTripsEveryPaddingLength) {
  EXPECT_EQ(decode_base64_strict("").value(), "");
  EXPECT_EQ(decode_base64_strict("Zg==").value(), "f");
  EXPECT_EQ(decode_base64_strict("Zm8=").value(), "fo");
  EXPECT_EQ(decode_base64_strict("Zm9v").value(), "foo");
  EXPECT_EQ(decode_base64_strict("+/+/").value(), "\xFB\xFF\xBF");
  EXPECT_FALSE(decode_base64_strict("Zh==").has_value());
  EXPECT_FALSE(decode_base64_strict("Zm9=").has_value());
  EXPECT_FALSE(decode_base64_strict("Zg==Zg==").has_value());
}

}  // namespace
}  // namespace xelvo
