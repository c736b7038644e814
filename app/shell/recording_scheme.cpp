/*
 * Turns a request path into an open recording and answers with its bytes. The name is unescaped,
 * opened in the directory held in the process state and measured through its descriptor; from
 * there a request without a Range header streams the whole file, while a ranged one gets a single
 * block copied into memory. A failure ends as a GIO error and an unusable range as status 416, so
 * each path finishes the request exactly once.
 */
#include "app/shell/recording_scheme.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/shell/asset_scheme.hpp"
#include "common/errors.hpp"
#include "storage/recording_file.hpp"

namespace xelvo::shell {

namespace {

void refuse(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The caller keeps its own reference to `body` and releases it afterwards. An empty
// `content_range` leaves that header out, as for a whole file.
void answer(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, guint status,
            const std::string& content_range) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "video/mp4");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "video/mp4");
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!content_range.empty())
    soup_message_headers_append(headers, "Content-Range", content_range.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Returns a copy, so the lock is held only for this call; empty when the lock is not obtained or
// no directory is set.
std::string listed_directory(ProcessState& state) {
  auto listed = state.listed_recordings_directory.lock();
  if (!listed || !listed->value()) return {};
  return listed->value()->string();
}

}  // namespace

void serve_recording(WebKitURISchemeRequest* request, ProcessState& state, std::string_view path) {
  const std::string escaped(path.substr(kRecordingsPathPrefix.size()));
  gchar* unescaped = g_uri_unescape_string(escaped.c_str(), nullptr);
  // A broken escape such as "%zz" unescapes to null, which std::string cannot be built from, so it
  // becomes an empty name.
  const std::string name = unescaped != nullptr ? unescaped : "";
  g_free(unescaped);
  const std::string directory = listed_directory(state);
  if (directory.empty()) {
    refuse(request, G_IO_ERROR_NOT_FOUND, "No recordings have been listed");
    return;
  }
  auto file = open_recording_file(directory, name);
  if (!file) {
    refuse(request, G_IO_ERROR_NOT_FOUND, file.error());
    return;
  }
  struct stat status {};
  // Measured on the open descriptor, so the size belongs to the very file read below, even if the
  // name is replaced meanwhile.
  if (::fstat(file->get(), &status) != 0) {
    refuse(request, G_IO_ERROR_FAILED, last_os_error());
    return;
  }
  const goffset size = status.st_size;

  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  SoupRange* ranges = nullptr;
  int range_count = 0;
  if (request_headers == nullptr ||
      soup_message_headers_get_one(request_headers, "Range") == nullptr) {
    // The whole file, streamed from the descriptor, which the stream then owns.
    GInputStream* stream = g_unix_input_stream_new(file->release(), TRUE);
    answer(request, stream, size, 200, "");
    g_object_unref(stream);
    return;
  }
  // A start at or past the size has no byte to give, so an empty file answers every Range request
  // with 416.
  const bool readable =
      soup_message_headers_get_ranges(request_headers, size, &ranges, &range_count) &&
      range_count >= 1 && ranges[0].start >= 0 && ranges[0].start < size;
  if (!readable) {
    if (ranges != nullptr) soup_message_headers_free_ranges(request_headers, ranges);
    GInputStream* empty = g_memory_input_stream_new();
    answer(request, empty, 0, 416, "bytes */" + std::to_string(size));
    g_object_unref(empty);
    return;
  }
  // One range is answered, the first, up to the file's end and at most
  // kMaxRecordingRangeBytes of it.
  const goffset start = ranges[0].start;
  // Both ends are inclusive, hence the subtracted ones: "bytes=0-" on 20,000,000 bytes gives end
  // 8,388,607, a body of 8,388,608 bytes and "bytes 0-8388607/20000000".
  const goffset end = std::min<goffset>(
      {ranges[0].end, size - 1, start + static_cast<goffset>(kMaxRecordingRangeBytes) - 1});
  soup_message_headers_free_ranges(request_headers, ranges);
  std::vector<char> bytes(static_cast<std::size_t>(end - start + 1));
  std::size_t filled = 0;
  // pread may return fewer bytes than asked, so each pass continues at `filled`; an interrupted
  // call is retried, while end of file or another error stops the loop.
  while (filled < bytes.size()) {
    const ssize_t got = ::pread(file->get(), bytes.data() + filled, bytes.size() - filled,
                                static_cast<off_t>(start + static_cast<goffset>(filled)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled != bytes.size()) {
    refuse(request, G_IO_ERROR_FAILED,
           "Could not read recording " + name + ": " +
               (filled < bytes.size() ? std::string("it ended early") : last_os_error()));
    return;
  }
  // g_bytes_new copies the buffer, so the body does not depend on the vector's lifetime.
  GBytes* body = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  answer(request, stream, static_cast<gint64>(bytes.size()), 206,
         "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
  g_object_unref(stream);
}

}  // namespace xelvo::shell
