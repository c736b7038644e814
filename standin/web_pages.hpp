// The pages and scripts the WebRTC port serves beside WHIP and WHEP, so that a website can
// embed a path's live picture or load the scripts that read and publish it:
//   GET /<path>/                a page that plays the path full-window
//   GET /<path>                 redirected to /<path>/
//   GET /<path>/publish         a page that publishes a camera and microphone to the path
//   GET /<path>/reader.js       the script the read page is made of (MediaMTXWebRTCReader)
//   GET /<path>/publisher.js    the script the publish page is made of
// The files are compiled into the program. They hold no secret, so they are served without
// credentials; the pages ask for them when the server refuses the offer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "standin/http_types.hpp"

namespace standin {

struct PageRoute {
  enum class Kind { read_page, publish_page, reader_script, publisher_script, redirect } kind;
  std::string path;
};

// The longest query carried over to the page a redirect names: a page's settings (controls,
// muted, credentials) take a few dozen bytes, and the query is copied into a header.
constexpr std::size_t kMaxPageQuery = 4096;

// What a GET names, or nothing when it names none of the above or a path name the server
// never serves (see is_valid_path_name).
std::optional<PageRoute> route_page_request(std::string_view request_path);

// The answer to a routed GET; `query_text` is the request's query, still encoded.
HttpAnswer page_answer(const PageRoute& route, std::string_view query_text);

}  // namespace standin
