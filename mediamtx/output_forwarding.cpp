#include "mediamtx/output_forwarding.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/core/app_handle.hpp"
#include "common/errors.hpp"

namespace xelvo {

namespace {

constexpr std::string_view kReadFailure = "Could not read MediaMTX output: ";

void send_line(AppHandle& app, std::string_view line, std::string_view kind) {
  if (line.empty()) return;
  if (!is_valid_utf8(line)) {
    app.emit_log(std::string(kReadFailure) + "stream did not contain valid UTF-8", "error");
    return;
  }
  app.emit_log(line, kind);
}

}  // namespace

void forward_output(const std::shared_ptr<AppHandle>& app, UniqueFd pipe, std::string_view kind) {
  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A pipe that fails once (EIO, EBADF) would fail forever: report it and stop
      // rather than spin on it.
      app->emit_log(std::string(kReadFailure) + last_os_error(), "error");
      break;
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      send_line(*app, line, kind);
    }
    pending.erase(0, start);
  }
  send_line(*app, pending, kind);
}

}  // namespace xelvo
