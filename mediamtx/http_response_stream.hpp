// One HTTP/1.1 response of the media server read as it arrives, for answers too large to
// hold in memory (a clip of a recording): the head is collected up to a limit, then the body
// is handed on piece by piece as the head frames it (chunked, Content-Length or up to the
// close), so that a body cut short is told apart from a complete one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace xelvo {

// A response head of the playback server is a few hundred bytes; a peer that sends this much
// without ending its head is not answering HTTP, and the head is held in memory.
inline constexpr std::size_t kMaxResponseHeadBytes = 64 * 1024;
// A chunk size line is at most 16 hexadecimal digits; extensions are allowed but nobody we
// talk to sends them, so a longer line is a broken or hostile peer (the line is held in
// memory). The trailer fields after the last chunk are bounded by the same number.
inline constexpr std::size_t kMaxChunkLineBytes = 1024;

class HttpResponseStream {
 public:
  // Receives each piece of the body; an error stops the reading with that sentence.
  using BodySink = std::function<std::expected<void, std::string>(std::string_view)>;

  // Takes the next received bytes; body bytes go to `sink`. Bytes after a framed body has
  // ended are ignored. An error is a sentence about the response.
  std::expected<void, std::string> feed(std::string_view bytes, const BodySink& sink);
  // The peer closed the connection: succeeds when the body is whole.
  std::expected<void, std::string> finish() const;

  bool head_read() const { return state_ != State::head; }
  bool body_complete() const { return state_ == State::done; }
  // Of a read head: its status code and its text (without the blank line).
  int status() const { return status_; }
  const std::string& head() const { return head_; }
  // The announced body length, when the head gives one.
  std::optional<std::uint64_t> content_length() const { return length_; }

 private:
  enum class State { head, to_close, length, chunk_size, chunk_data, chunk_end, trailer, done };

  std::expected<void, std::string> read_head(std::string_view& bytes);
  std::expected<void, std::string> start_body();
  std::expected<void, std::string> read_chunk_line(std::string_view& bytes);

  State state_ = State::head;
  std::string head_;
  std::string line_;  // a chunk size line, the CR LF after a chunk, or a trailer line
  int status_ = 0;
  std::optional<std::uint64_t> length_;
  std::uint64_t left_ = 0;  // bytes of the body (length) or of the chunk still to come
  std::size_t trailer_bytes_ = 0;
};

}  // namespace xelvo
