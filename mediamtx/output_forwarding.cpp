#include "mediamtx/output_forwarding.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/errors.hpp"
#include "core/app_handle.hpp"

namespace xelvo {

namespace {

constexpr std::string_view kReadFailure = "Could not read MediaMTX output: ";

// A longer line goes out in pieces of at most this size, each its own log entry: every
// event stays one bounded script call and one bounded line in the page, and a child that
// writes without line feeds cannot grow the panel's memory. MediaMTX's own lines are far
// shorter.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

// At most kMaxLineBytes of `text`, ending on a UTF-8 character boundary so that each
// piece of a valid line is valid on its own.
std::size_t utf8_piece_length(std::string_view text) {
  std::size_t length = kMaxLineBytes;
  // Continuation bytes are 10xxxxxx; a character has at most three of them.
  for (int back = 0; back < 3 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80;
       ++back) {
    --length;
  }
  return length;
}

void send_line(AppHandle& app, std::string_view line, std::string_view kind) {
  if (line.empty()) return;
  if (!is_valid_utf8(line)) {
    app.emit_log(std::string(kReadFailure) + "stream did not contain valid UTF-8", "error");
    return;
  }
  app.emit_log(line, kind);
}

void send_pieces(AppHandle& app, std::string_view line, std::string_view kind) {
  while (line.size() > kMaxLineBytes) {
    const std::size_t piece = utf8_piece_length(line);
    send_line(app, line.substr(0, piece), kind);
    line.remove_prefix(piece);
  }
  send_line(app, line, kind);
}

}  // namespace

void forward_output(const std::shared_ptr<AppHandle>& app, UniqueFd pipe, std::string_view kind) {
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` already searched for a line feed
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
    for (std::size_t end; (end = pending.find('\n', scanned)) != std::string::npos;) {
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      send_pieces(*app, line, kind);
      start = scanned = end + 1;
    }
    // A line still without its end: the pieces that are full already go out now.
    while (pending.size() - start > kMaxLineBytes) {
      const std::size_t piece = utf8_piece_length(std::string_view(pending).substr(start));
      send_line(*app, std::string_view(pending.data() + start, piece), kind);
      start += piece;
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
  send_pieces(*app, pending, kind);
}

}  // namespace xelvo
