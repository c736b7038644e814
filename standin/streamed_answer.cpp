#include "standin/streamed_answer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <variant>

#include "common/errors.hpp"
#include "common/unique_fd.hpp"
#include "standin/http_server.hpp"
#include "standin/log.hpp"

namespace standin {
namespace {

constexpr const char* kStreamKey = "standin-streamed-answer";

// One answer on its way: attached to its message, so that it lives exactly as long.
struct Stream {
  SoupServerMessage* message = nullptr;
  std::string component;
  std::string client;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<PendingAnswer> pending;
  std::shared_ptr<BodySource> source;
  // Parts taken from the source and not yet queued; the first may be partly queued already.
  std::deque<BodyPart> parts;
  std::uint64_t part_done = 0;
  bool source_ended = false;
  bool completed = false;
  bool failed = false;
  std::size_t queued = 0;
  std::size_t most_queued = 0;
  std::uint64_t handed = 0;
  unsigned idle = 0;
  // The recording file read last.
  xelvo::UniqueFd fd;
  std::filesystem::path fd_path;

  ~Stream() {
    if (idle != 0) g_source_remove(idle);
  }

  std::expected<void, std::string> read_span(const FileSpan& span, std::uint64_t from,
                                             std::size_t length, char* into) {
    if (!fd || fd_path != span.file) {
      fd.reset(::open(span.file.c_str(), O_RDONLY | O_CLOEXEC));
      fd_path = span.file;
      if (!fd) {
        return std::unexpected("cannot open " + xelvo::display_path(span.file) + ": " +
                               xelvo::last_os_error());
      }
    }
    std::size_t done = 0;
    while (done < length) {
      const ssize_t got = ::pread(fd.get(), into + done, length - done,
                                  static_cast<off_t>(span.offset + from + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0)
        return std::unexpected(xelvo::display_path(span.file) + ": " + xelvo::last_os_error());
      // The file no longer holds the bytes the answer was made from.
      if (got == 0) return std::unexpected(xelvo::display_path(span.file) + " was cut short");
      done += static_cast<std::size_t>(got);
    }
    return {};
  }

  // Up to kBodyPiece bytes of what follows in the body: empty at its end.
  std::expected<std::string, std::string> piece() {
    std::string out;
    while (out.size() < kBodyPiece) {
      if (parts.empty()) {
        if (source_ended) break;
        auto more = source->next();
        if (!more) return std::unexpected(more.error());
        if (more->empty()) source_ended = true;
        for (auto& part : *more) parts.push_back(std::move(part));
        continue;
      }
      const BodyPart& part = parts.front();
      const std::uint64_t size = std::holds_alternative<std::string>(part)
                                     ? std::get<std::string>(part).size()
                                     : std::get<FileSpan>(part).length;
      const auto take = static_cast<std::size_t>(
          std::min<std::uint64_t>(size - part_done, kBodyPiece - out.size()));
      if (const auto* bytes = std::get_if<std::string>(&part)) {
        out.append(*bytes, static_cast<std::size_t>(part_done), take);
      } else {
        const std::size_t at = out.size();
        out.resize(at + take);
        if (auto read = read_span(std::get<FileSpan>(part), part_done, take, out.data() + at);
            !read) {
          return std::unexpected(read.error());
        }
      }
      part_done += take;
      if (part_done == size) {
        parts.pop_front();
        part_done = 0;
      }
    }
    return out;
  }

  // Tops the queue up to its bound; the body is completed once the source is spent.
  void fill() {
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    while (!completed && !failed && queued + kBodyPiece <= kMaxQueuedBody) {
      auto next = piece();
      if (!next) {
        fail(next.error());
        return;
      }
      if (next->empty()) {
        completed = true;
        soup_message_body_complete(body);
        return;
      }
      queued += next->size();
      handed += next->size();
      most_queued = std::max(most_queued, queued);
      GBytes* bytes = g_bytes_new(next->data(), next->size());
      soup_message_body_append_bytes(body, bytes);
      g_bytes_unref(bytes);
    }
  }

  // The head is gone and the body cannot be completed: the client sees it end early.
  void fail(const std::string& why) {
    failed = true;
    log_warn(component, "ended the answer to " + client + " early: " + why);
    if (GSocket* socket = soup_server_message_get_socket(message)) {
      g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    }
  }

  void start(HttpAnswer answer) {
    for (auto& header : headers) answer.headers.push_back(std::move(header));
    headers.clear();
    if (!answer.source) {
      send_answer(message, answer);
      soup_server_message_unpause(message);
      return;
    }
    source = std::move(answer.source);
    answer.parts.clear();
    answer.body.clear();
    const std::string type = std::move(answer.content_type);
    answer.content_type.clear();
    send_answer(message, answer);
    SoupMessageHeaders* head = soup_server_message_get_response_headers(message);
    soup_message_headers_set_content_type(head, type.c_str(), nullptr);
    if (const auto length = source->length()) {
      soup_message_headers_set_content_length(head, static_cast<goffset>(*length));
    } else {
      soup_message_headers_set_encoding(head, SOUP_ENCODING_CHUNKED);
    }
    // Pieces already written are dropped rather than kept for the whole answer.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);
    fill();
    soup_server_message_unpause(message);
  }
};

gboolean step_pending(gpointer data) {
  auto* stream = static_cast<Stream*>(data);
  auto answer = stream->pending->step();
  if (!answer) return G_SOURCE_CONTINUE;
  stream->idle = 0;
  stream->pending.reset();
  stream->start(std::move(*answer));
  return G_SOURCE_REMOVE;
}

gboolean refill(gpointer data) {
  auto* stream = static_cast<Stream*>(data);
  stream->idle = 0;
  // libsoup pauses an answer whose queue runs dry before its body is complete.
  const bool dry = stream->queued == 0;
  stream->fill();
  if (dry) soup_server_message_unpause(stream->message);
  return G_SOURCE_REMOVE;
}

void on_wrote_body_data(SoupServerMessage* message, guint size, gpointer) {
  auto* stream = static_cast<Stream*>(g_object_get_data(G_OBJECT(message), kStreamKey));
  if (stream == nullptr || !stream->source) return;
  stream->queued -= std::min<std::size_t>(stream->queued, size);
  // Refilled on a later turn rather than here: libsoup goes on writing for as long as the
  // client takes the bytes, which would hold the main loop for the whole answer.
  if (stream->idle == 0 && !stream->completed && !stream->failed &&
      stream->queued + kBodyPiece <= kMaxQueuedBody) {
    stream->idle = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, refill, stream, nullptr);
  }
}

void on_finished(SoupServerMessage* message, gpointer) {
  auto* stream = static_cast<Stream*>(g_object_get_data(G_OBJECT(message), kStreamKey));
  if (stream == nullptr || !stream->source) return;
  log_debug(stream->component, "sent " + std::to_string(stream->handed - stream->queued) +
                                   " bytes of a streamed " + "answer to " + stream->client +
                                   (stream->completed ? "" : " (not all of it)") + ", at most " +
                                   std::to_string(stream->most_queued) + " bytes queued at once");
}

}  // namespace

void send_streamed(SoupServerMessage* message, const HttpAnswer& answer, std::string component) {
  auto* stream = new Stream();
  stream->message = message;
  stream->component = std::move(component);
  if (const char* remote = soup_server_message_get_remote_host(message)) stream->client = remote;
  g_object_set_data_full(
      G_OBJECT(message), kStreamKey, stream,
      +[](gpointer data) { delete static_cast<Stream*>(data); });
  g_signal_connect(message, "wrote-body-data", G_CALLBACK(on_wrote_body_data), nullptr);
  g_signal_connect(message, "finished", G_CALLBACK(on_finished), nullptr);
  soup_server_message_pause(message);
  if (answer.pending) {
    stream->headers = answer.headers;
    stream->pending = answer.pending;
    // Below the sockets' priority: requests and answers on the wire go first.
    stream->idle = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, step_pending, stream, nullptr);
    return;
  }
  HttpAnswer copy = answer;
  stream->start(std::move(copy));
}

}  // namespace standin
