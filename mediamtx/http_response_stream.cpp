/*
 * Reads a response as a state machine driven by the received bytes, which may be split at any
 * point. Feeding consumes them from the front: first the head is collected, then its fields choose
 * the framing, then body bytes go to the sink without being stored. Chunked bodies cycle through
 * size line, data and line end until a zero size leads to the trailer. State, partial line and
 * bytes left persist between calls, so one object serves one response, and feeding must stop after
 * an error. Once the peer closes, the finishing check tells from the state whether the body was
 * whole.
 */
#include "mediamtx/http_response_stream.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "common/errors.hpp"
#include "mediamtx/http_head.hpp"

namespace xelvo {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// "HTTP/1.1 200 OK" -> 200; the version may be 1.0 or 1.1.
std::optional<int> status_code_of(std::string_view head) {
  if (!head.starts_with("HTTP/1.1 ") && !head.starts_with("HTTP/1.0 ")) return std::nullopt;
  // The version prefix is nine characters long, so the code starts at index 9; a shorter rest such
  // as "20" parses but fails the lower bound of 100.
  const std::string_view code = head.substr(9, 3);
  int value = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (error != std::errc{} || end != code.data() + code.size() || value < 100) return std::nullopt;
  return value;
}

// The size of a chunk size line (RFC 9112 section 7.1): hexadecimal digits, then an
// optional extension after ";".
std::optional<std::uint64_t> chunk_size_of(std::string_view line) {
  // Without an extension find gives npos, which min turns into the whole line. "1a;x=y" yields 26;
  // a size beyond 64 bits is refused.
  const std::string_view digits = line.substr(0, std::min(line.find(';'), line.size()));
  const std::string_view trimmed = trim_blanks(digits);
  std::uint64_t size = 0;
  const auto [end, error] =
      std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), size, 16);
  if (trimmed.empty() || error != std::errc{} || end != trimmed.data() + trimmed.size()) {
    return std::nullopt;
  }
  return size;
}

}  // namespace

std::expected<void, std::string> HttpResponseStream::read_head(std::string_view& bytes) {
  // The blank line may straddle two receptions: look again from a little before the new bytes.
  const std::size_t before = head_.size();
  // `before` never exceeds the limit here, since a larger head without its end has already failed,
  // so the subtraction cannot wrap. The four extra bytes let a head of exactly the limit still
  // arrive with its blank line.
  head_.append(bytes.substr(0, kMaxResponseHeadBytes + kHeadEnd.size() - before));
  // Up to three bytes of the four-byte mark may already be held, hence the step back by three.
  const std::size_t end = head_.find(kHeadEnd, before < 3 ? 0 : before - 3);
  if (end == std::string::npos) {
    if (head_.size() > kMaxResponseHeadBytes) {
      return std::unexpected("the response head is larger than " +
                             std::to_string(kMaxResponseHeadBytes) + " bytes");
    }
    bytes = {};
    return {};
  }
  // Only the new bytes belonging to the head are dropped; the rest is body. With 100 bytes held
  // before and the mark found at 98, 98 + 4 - 100 = 2 are removed.
  bytes.remove_prefix(end + kHeadEnd.size() - before);
  head_.resize(end);
  return start_body();
}

std::expected<void, std::string> HttpResponseStream::start_body() {
  const auto status = status_code_of(head_);
  if (!status) {
    return std::unexpected(
        "invalid status line \"" +
        lossy_utf8(head_.substr(0, std::min<std::size_t>(head_.find('\r'), 64))) + "\"");
  }
  status_ = *status;
  // Transfer-Encoding is looked at first and wins over a Content-Length, which then stays
  // unreported.
  if (const auto coding = header_value(head_, "Transfer-Encoding")) {
    if (!equals_ignoring_case(*coding, "chunked")) {
      return std::unexpected("unsupported transfer coding \"" + lossy_utf8(coding->substr(0, 64)) +
                             "\"");
    }
    state_ = State::chunk_size;
    return {};
  }
  if (const auto length_text = header_value(head_, "Content-Length")) {
    auto length = content_length_of(*length_text);
    if (!length) return std::unexpected(std::move(length.error()));
    length_ = *length;
    left_ = *length;
    // An empty body is complete at once, because no further bytes may come to move the state on.
    state_ = left_ == 0 ? State::done : State::length;
    return {};
  }
  state_ = State::to_close;
  return {};
}

std::expected<void, std::string> HttpResponseStream::read_chunk_line(std::string_view& bytes) {
  const std::size_t line_end = bytes.find('\n');
  const std::string_view piece = bytes.substr(0, line_end);
  // Checked before appending, so the held line never outgrows the limit even when its line feed
  // never comes. The count includes the CR but not the LF.
  if (line_.size() + piece.size() > kMaxChunkLineBytes) {
    return std::unexpected("a chunk line is longer than " + std::to_string(kMaxChunkLineBytes) +
                           " bytes");
  }
  line_.append(piece);
  if (line_end == std::string_view::npos) {
    bytes = {};
    return {};
  }
  bytes.remove_prefix(line_end + 1);
  if (!line_.ends_with('\r')) return std::unexpected("a chunk line does not end with CR LF");
  line_.pop_back();
  // Emptied for the next line before the state is acted on.
  const std::string line = std::exchange(line_, {});
  switch (state_) {
    case State::chunk_size: {
      const auto size = chunk_size_of(line);
      if (!size) {
        return std::unexpected("invalid chunk size line \"" + lossy_utf8(line.substr(0, 64)) +
                               "\"");
      }
      // From here `left_` counts the current chunk; size zero marks the last one, so the data
      // state is never entered with nothing left.
      left_ = *size;
      state_ = left_ == 0 ? State::trailer : State::chunk_data;
      return {};
    }
    case State::chunk_end:
      if (!line.empty()) return std::unexpected("a chunk is not followed by CR LF");
      state_ = State::chunk_size;
      return {};
    case State::trailer:
      // The 2 restores the stripped CR LF, so the limit covers the whole trailer, its closing
      // empty line included.
      trailer_bytes_ += line.size() + 2;
      if (trailer_bytes_ > kMaxChunkLineBytes) {
        return std::unexpected("the trailer is longer than " + std::to_string(kMaxChunkLineBytes) +
                               " bytes");
      }
      if (line.empty()) state_ = State::done;
      return {};
    default:
      return {};
  }
}

std::expected<void, std::string> HttpResponseStream::feed(std::string_view bytes,
                                                          const BodySink& sink) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::head:
        if (auto read = read_head(bytes); !read) return read;
        break;
      case State::to_close:
        if (auto taken = sink(bytes); !taken) return taken;
        bytes = {};
        break;
      case State::length:
      case State::chunk_data: {
        // The minimum is taken in 64 bits and is at most bytes.size(), so the narrowing loses
        // nothing. Neither state is entered with `left_` at zero, so each pass consumes at least
        // one byte.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
        if (auto taken = sink(bytes.substr(0, take)); !taken) return taken;
        bytes.remove_prefix(take);
        left_ -= take;
        if (left_ == 0) state_ = state_ == State::length ? State::done : State::chunk_end;
        break;
      }
      case State::chunk_size:
      case State::chunk_end:
      case State::trailer:
        if (auto read = read_chunk_line(bytes); !read) return read;
        break;
      case State::done:
        return {};
    }
  }
  return {};
}

// Without a length or chunks, the close itself is the end of the body, so to_close counts as
// whole.
std::expected<void, std::string> HttpResponseStream::finish() const {
  switch (state_) {
    case State::head:
      return std::unexpected("the connection closed before the response head ended");
    case State::to_close:
    case State::done:
      return {};
    case State::length:
      return std::unexpected("the connection closed " + std::to_string(left_) +
                             " bytes before the end of the announced length");
    default:
      return std::unexpected("the connection closed inside the chunked body");
  }
}

}  // namespace xelvo
