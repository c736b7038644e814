// Prints the time and peak memory of reading hostile JSON nesting: N KB of "[" (default 80),
// and N KB of nested objects, with the settings JSON reader.
// Usage: settings_json_bench [kilobytes]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/json_document.hpp"

namespace {

long peak_rss_kilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void measure(const char* what, const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  const auto document = xelvo::JsonDocument::parse(text);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%-28s %8zu bytes: %9.1f ms, peak RSS %8ld KB, %s\n", what, text.size(), took.count(),
              peak_rss_kilobytes(), document ? "read" : document.error().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t kilobytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 80;
  const std::size_t bytes = kilobytes * 1024;
  std::printf("peak RSS at start: %ld KB\n", peak_rss_kilobytes());
  measure("open arrays", std::string(bytes, '['));
  std::string objects;
  while (objects.size() + 5 <= bytes) objects += "{\"k\":";
  measure("open objects", objects);
  return 0;
}
