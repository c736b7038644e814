// What a page on another origin is told by the control API and the playback server.
#include "standin/cors.hpp"

#include <gtest/gtest.h>

namespace standin {
namespace {

// The name must match exactly, letter case included, and the first match wins. An absent header
// comes back as nullopt, so comparing with an expected nullopt checks that the header was not sent
// at all.
std::optional<std::string> header(const HttpAnswer& answer, const std::string& name) {
  for (const auto& [key, value] : answer.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

HttpRequest request(const std::string& method, std::optional<std::string> origin) {
  HttpRequest request;
  request.method = method;
  request.path = "/list";
  request.origin = std::move(origin);
  return request;
}

TEST(CorsTest, AnswersPreflightsBeforeCredentialsAndNamesTheAllowedOriginEverywhere) {
  const std::string site = "http://127.0.0.1:8080";
  const struct {
    const char* what;
    std::vector<std::string> allowed;
    std::optional<std::string> origin;
    std::optional<std::string> expected;
  } cases[] = {
      {"every origin", {"*"}, site, "*"},
      {"every origin, no Origin header", {"*"}, std::nullopt, "*"},
      {"a named origin", {"https://other.example", site}, site, site},
      {"an origin not named", {"https://other.example"}, site, std::nullopt},
      {"a named origin, no Origin header", {site}, std::nullopt, std::nullopt},
      {"nothing allowed", {}, site, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CorsPolicy policy{c.allowed, "OPTIONS, GET", "Authorization"};
    // Counts the calls to the wrapped handler. It has to start at zero for each row, since the
    // checks below read it as 0 after the preflight and 1 after the GET.
    int answered = 0;
    auto refuse = [&] {
      ++answered;
      return HttpAnswer{401, "application/json", "{}", {{"WWW-Authenticate", "Basic"}}, {}};
    };
    // The handler would refuse with 401, so a 204 here together with a count of 0 shows that the
    // preflight was answered without asking it.
    const HttpAnswer preflight = answer_with_cors(policy, request("OPTIONS", c.origin), refuse);
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(header(preflight, "Access-Control-Allow-Methods"), "OPTIONS, GET");
    EXPECT_EQ(header(preflight, "Access-Control-Allow-Headers"), "Authorization");
    EXPECT_EQ(header(preflight, "Access-Control-Allow-Origin"), c.expected);

    const HttpAnswer refused = answer_with_cors(policy, request("GET", c.origin), refuse);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(header(refused, "WWW-Authenticate"), "Basic");
    EXPECT_EQ(header(refused, "Access-Control-Allow-Origin"), c.expected);
    // With anything but a lone "*", the answer depends on the Origin sent, so a shared cache must
    // keep answers apart. Vary is therefore expected even where the origin is absent or refused,
    // as in the row that allows nothing.
    if (c.allowed != std::vector<std::string>{"*"}) {
      EXPECT_EQ(header(refused, "Vary"), "Origin");
    }
  }
}

}  // namespace
}  // namespace standin
