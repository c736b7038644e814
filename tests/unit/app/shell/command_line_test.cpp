// The program's arguments: what each command line starts, or prints and ends with.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell/command_line.hpp"

namespace xelvo::shell {
namespace {

// A FILE that collects what is written to it.
class Captured {
 public:
  Captured() : file_(open_memstream(&buffer_, &size_)) {}
  ~Captured() {
    // Close first: fclose flushes and may still move the buffer, and only afterwards is the memory
    // ours to free.
    std::fclose(file_);
    std::free(buffer_);
  }
  // A copy would close the same stream and free the same buffer a second time.
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* file() { return file_; }
  std::string text() {
    // buffer_ and size_ are only up to date after a flush.
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  // Declared before file_, so both are initialised before open_memstream is given their addresses.
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

const std::string kUsage = "Usage: xelvo-media-server [--hidden | --version]\n";

TEST(CommandLineTest, EachCommandLineRunsOrEndsWithWhatItPrinted) {
  struct Case {
    std::vector<const char*> arguments;
    // The type picks the expectation: `false` in a row means a launch that isn't hidden, while `0`
    // means an exit with status 0.
    std::variant<bool, int> outcome;  // runs hidden or not, or ends with this status
    std::string out;
    std::string err;
  };
  // --version wins even after --hidden, and repeating --hidden changes nothing. Anything unknown,
  // an empty argument included, ends with status 2 and the usage on the error stream.
  const std::vector<Case> cases = {
      {{}, false, "", ""},
      {{"--hidden"}, true, "", ""},
      {{"--hidden", "--hidden"}, true, "", ""},
      {{"--version"}, 0, "xelvo-media-server 0.0.1\n", ""},
      {{"--hidden", "--version"}, 0, "xelvo-media-server 0.0.1\n", ""},
      {{"--help"}, 2, "", kUsage},
      {{"-h"}, 2, "", kUsage},
      {{"--hidden", "extra"}, 2, "", kUsage},
      {{"--Hidden"}, 2, "", kUsage},
      {{"--hidden="}, 2, "", kUsage},
      {{""}, 2, "", kUsage},
  };
  for (const Case& c : cases) {
    std::string name;
    // The brackets keep an empty argument visible: {""} is traced as "[]", no arguments as
    // nothing.
    for (const char* argument : c.arguments) name += std::string("[") + argument + "]";
    SCOPED_TRACE(name);
    Captured out;
    Captured err;
    const auto result = read_command_line(c.arguments, out.file(), err.file());
    if (std::holds_alternative<bool>(c.outcome)) {
      ASSERT_TRUE(std::holds_alternative<LaunchOptions>(result));
      EXPECT_EQ(std::get<LaunchOptions>(result).hidden, std::get<bool>(c.outcome));
    } else {
      ASSERT_TRUE(std::holds_alternative<ExitNow>(result));
      EXPECT_EQ(std::get<ExitNow>(result).status, std::get<int>(c.outcome));
    }
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(err.text(), c.err);
  }
}

}  // namespace
}  // namespace xelvo::shell
