// forward_output on a real pipe: lines longer than the read buffer, split writes, and the
// three line endings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "mediamtx/output_forwarding.hpp"
#include "tests/unit/support/recording_app_handle.hpp"

namespace xelvo::testing {
namespace {

TEST(OutputForwardingTest, LinesSurviveBufferBoundariesAndSplitWrites) {
  auto app = RecordingAppHandle::create();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string long_line(20000, 'x');
  std::thread writer([fd = fds[1], &long_line] {
    for (const std::string& part :
         {long_line + "\r", std::string("\nsplit "), std::string("line\n\r\n"), std::string("\xc3"),
          std::string("\xa9t\xc3\xa9\r\nlast\r")}) {
      [[maybe_unused]] ssize_t n = ::write(fd, part.data(), part.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  });
  forward_output(app, UniqueFd(fds[0]), "error");
  writer.join();

  // "\r\n" alone is an empty line; a carriage return without a line feed stays.
  EXPECT_EQ(app->logs(), (std::vector<LogEvent>{{long_line, "error"},
                                                {"split line", "error"},
                                                {"\xc3\xa9t\xc3\xa9", "error"},
                                                {"last\r", "error"}}));
}

// A line past 64 KiB goes out in pieces, each cut before a character rather than inside
// one; the line after it is untouched.
TEST(OutputForwardingTest, OverlongLineGoesOutInBoundedPieces) {
  constexpr std::size_t kPiece = 64 * 1024;
  auto app = RecordingAppHandle::create();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // "é" (two bytes) straddles the first cut; the rest runs over two more pieces.
  const std::string first = std::string(kPiece - 1, 'a');
  const std::string rest = "\xc3\xa9" + std::string(kPiece + 100, 'b');
  std::thread writer([fd = fds[1], &first, &rest] {
    const std::string all = first + rest + "\nnext\n";
    for (std::size_t done = 0; done < all.size();) {
      const ssize_t n = ::write(fd, all.data() + done, all.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  forward_output(app, UniqueFd(fds[0]), "notice");
  writer.join();

  EXPECT_EQ(app->logs(), (std::vector<LogEvent>{{first, "notice"},
                                                {rest.substr(0, kPiece), "notice"},
                                                {rest.substr(kPiece), "notice"},
                                                {"next", "notice"}}));
}

}  // namespace
}  // namespace xelvo::testing
