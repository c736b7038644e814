/*
 * Fetches a cut of the recordings over a plain HTTP/1.1 exchange on the loopback interface and
 * streams the body into a descriptor the caller owns. download_clip checks who holds the port,
 * connects and sends the request text, then loops: wait for bytes, receive, feed the parser. The
 * parser hands body pieces to a sink, which writes them for a 200 answer and otherwise collects
 * them for the error sentence. Whether the answer was whole, and then whether it was a clip, is
 * settled after the loop, so after an error the descriptor may already hold part of a clip.
 */
#include "mediamtx/clip_download.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "mediamtx/configuration.hpp"
#include "mediamtx/http_response_stream.hpp"
#include "mediamtx/listener_owner.hpp"
#include "mediamtx/loopback_connection.hpp"
#include "storage/recordings.hpp"

namespace xelvo {

namespace {

constexpr int kConnectMilliseconds = 2000;
// How often a quiet connection looks at the cancel flag.
constexpr int kCancelCheckMilliseconds = 200;
// An answer other than the clip is a short JSON error; more than this is not read.
constexpr std::size_t kMaxErrorBodyBytes = 4096;
constexpr const char* kCancelled = "The export was cancelled.";

// RFC 3339 in UTC with microseconds, as the playback server reads its start times.
std::string utc_rfc3339(std::int64_t microseconds) {
  // Whole seconds go through the calendar conversion and the remainder becomes the fraction:
  // 1'500'000 gives second 1 and remainder 500000, so "1970-01-01T00:00:01.500000Z".
  const std::time_t seconds = static_cast<std::time_t>(microseconds / 1'000'000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  // The fraction needs its leading zeros: 42 microseconds must read ".000042", since ".42" would
  // be 420 milliseconds.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long long>(microseconds % 1'000'000));
  return text;
}

// Percent-encodes each byte outside the unreserved set, so ':' (0x3A) becomes "%3A". The unsigned
// byte matters: a negative char is not valid for isalnum and would index kHex out of range.
std::string query_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped.push_back(c);
    } else {
      escaped += {'%', kHex[byte >> 4], kHex[byte & 0xf]};
    }
  }
  return escaped;
}

// The sentence for an answer other than 200, from its status and its JSON "error", if any.
std::string refusal_of(int status, std::string_view body) {
  if (status == 401) return "The playback server refused the web key.";
  std::string reason;
  // Parsing without exceptions turns an empty, cut-off or non-JSON body into a value that is no
  // object, which leaves the reason empty.
  const Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
    // The cut at 200 bytes can split a multi-byte character, so lossy_utf8 has to come after it.
    reason = lossy_utf8(parsed["error"].get<std::string>().substr(0, 200));
  }
  if (status == 404) {
    return "The playback server has no recording in that time" +
           (reason.empty() ? std::string(".") : " (" + reason + ").");
  }
  return "The playback server answered with status " + std::to_string(status) +
         (reason.empty() ? std::string(".") : ": " + reason + ".");
}

// One write may take fewer bytes than offered, so the rest is offered again until none is left. On
// an error, earlier parts stay written.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("Could not write the clip: " + last_os_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Waits for bytes: true when some can be read, an error once cancelled or idle too long.
std::expected<void, std::string> wait_readable(int fd, const std::atomic<bool>& cancelled) {
  // Set anew on each call, so it limits the silence before the next bytes and not the length of
  // the whole download.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kClipIdleMilliseconds);
  for (;;) {
    if (cancelled.load()) return std::unexpected(kCancelled);
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, kCancelCheckMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected("Could not read the clip: " + last_os_error());
    // A closed or broken connection also counts as ready; the recv that follows tells which it is.
    if (ready > 0) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected("The playback server sent nothing for " +
                             std::to_string(kClipIdleMilliseconds / 1000) + " seconds.");
    }
  }
}

}  // namespace

// The duration is in seconds with six decimals, so 2'500'000 microseconds become "2.500000". The
// authorization goes in unescaped, which is why download_clip rejects line breaks in it first.
std::string clip_request_text(const ClipRequest& request) {
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.6f", static_cast<double>(request.duration_us) / 1e6);
  return "GET /get?path=" + query_escape(kStreamPath) +
         "&start=" + query_escape(utc_rfc3339(request.start_us)) + "&duration=" + duration +
         "&format=mp4 HTTP/1.1\r\n"
         "Host: 127.0.0.1:" +
         std::to_string(request.port) +
         "\r\n"
         "Authorization: " +
         request.authorization +
         "\r\n"
         "Connection: close\r\n"
         "\r\n";
}

std::expected<void, std::string> download_clip(ProcessState& state, const ClipRequest& request,
                                               int out_fd, const std::atomic<bool>& cancelled,
                                               const ClipProgress& progress) {
  // A line break would end the Authorization line early and turn the rest of the key into further
  // header lines.
  if (request.authorization.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected("The web key contains invalid characters.");
  }
  // The key goes only to our own child's socket, never to whoever listened there first.
  if (auto held = check_port_held_by_child(state, request.port); !held) {
    return std::unexpected("Could not connect to the playback server: " + held.error());
  }
  auto connection = connect_to_loopback(request.port, kConnectMilliseconds);
  if (!connection) {
    return std::unexpected("Could not connect to the playback server: " + connection.error());
  }
  if (auto sent = send_all(connection->get(), clip_request_text(request)); !sent) {
    return std::unexpected("Could not ask the playback server for the clip: " + sent.error());
  }

  HttpResponseStream response;
  std::uint64_t written = 0;
  std::string refusal_body;
  // A failure of our own (the disk, the cap), already a whole sentence.
  std::string sink_error;
  // Runs inside response.feed and reads the status from that same response, so the head must be
  // parsed before a body piece gets here.
  const HttpResponseStream::BodySink sink =
      [&](std::string_view piece) -> std::expected<void, std::string> {
    if (response.status() != 200) {
      // The inner min keeps the subtraction from wrapping below zero. With 4000 bytes held, at
      // most 96 more are taken; later pieces are dropped but still accepted, so the answer is read
      // to its end.
      refusal_body.append(
          piece.substr(0, kMaxErrorBodyBytes - std::min(kMaxErrorBodyBytes, refusal_body.size())));
      return {};
    }
    // Tested before writing, so the file never grows past the limit: with a limit of 100 and 90
    // written, a piece of 20 is refused whole.
    if (written + piece.size() > request.max_bytes) {
      sink_error = "The playback server sent more than " + std::to_string(request.max_bytes) +
                   " bytes, more than the recordings hold; the export was stopped.";
    } else if (auto stored = write_all(out_fd, piece); !stored) {
      sink_error = std::move(stored.error());
    } else {
      written += piece.size();
      return {};
    }
    // Returns a copy; sink_error stays filled so that the receive loop can tell this failure from
    // a malformed answer.
    return std::unexpected(sink_error);
  };

  char buffer[64 * 1024];
  for (;;) {
    if (auto readable = wait_readable(connection->get(), cancelled); !readable) return readable;
    const ssize_t n = ::recv(connection->get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("Could not read the clip: " + last_os_error());
    // The peer closing is not yet an error, as it may be how the body ends; finish() below
    // decides.
    if (n == 0) break;
    if (auto fed = response.feed(std::string_view(buffer, static_cast<std::size_t>(n)), sink);
        !fed) {
      if (!sink_error.empty()) return std::unexpected(std::move(sink_error));
      return std::unexpected("The playback server's answer is invalid: " + fed.error());
    }
    // One receive may bring only part of the head, so the status counts only once the head is
    // read. An error body is not reported as clip progress.
    if (response.head_read() && response.status() == 200) {
      progress(written, response.content_length());
    }
    if (response.body_complete()) break;
  }
  // Comes before the status check, so an error answer that was cut off is reported as incomplete
  // and not as a refusal.
  if (auto whole = response.finish(); !whole) {
    return std::unexpected("The clip arrived incomplete: " + whole.error());
  }
  if (response.status() != 200) return std::unexpected(refusal_of(response.status(), refusal_body));
  return {};
}

}  // namespace xelvo
