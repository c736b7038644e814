/*
 * Turns a stock MediaMTX template into the configuration of one run by plain text edits, with no
 * YAML parser, so it depends on the exact wording of certain template lines. build_mediamtx_config
 * edits its own copy: it swaps the fixed settings, rewrites the segment duration, puts in the two
 * users and finally adds the stream path. The first step that fails ends the build with its
 * message, and the half-edited copy is dropped. Reading the template and writing the result are
 * separate, so the order of use is read, build, write.
 */
#include "mediamtx/configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/errors.hpp"
#include "common/unique_fd.hpp"
#include "mediamtx/password_hash.hpp"
#include "settings/authorization_key.hpp"

namespace xelvo {

namespace {

constexpr std::string_view kMissingSetting = "MediaMTX template is missing expected setting: ";

// The stock line of each setting the panel changes, and its replacement, in edit order.
struct SettingSwap {
  std::string_view stock;
  std::string replacement;
};

// The array size must match the list. A spare slot would hold an empty stock text, which find
// matches at 0, so it would change nothing and report nothing. The record path stays last so that
// no later swap searches through text taken from the output folder's name.
std::array<SettingSwap, 13> setting_swaps(const ValidatedServerSettings& settings,
                                          const std::string& record_path) {
  // The control API is bound to loopback, while playback and WebRTC listen on every interface.
  // WebRTC can use one number for both of its lines because the first is a TCP port and the second
  // a UDP port, and the two do not clash.
  return {{
      {"playback: false", "playback: true"},
      {"api: false", "api: true"},
      {"apiAddress: :9997", "apiAddress: 127.0.0.1:" + std::to_string(settings.control_api_port)},
      {"playbackAddress: :9996", "playbackAddress: :" + settings.playback_port_text},
      {"rtsp: true", "rtsp: false"},
      {"rtmp: true", "rtmp: false"},
      {"hls: true", "hls: false"},
      {"srt: true", "srt: false"},
      {"moq: true", "moq: false"},
      {"webrtcAddress: :8889", "webrtcAddress: :" + settings.webrtc_port_text},
      {"webrtcLocalUDPAddress: :8189", "webrtcLocalUDPAddress: :" + settings.webrtc_port_text},
      {"record: false", "record: true"},
      {"recordPath: ./recordings/%path/%Y-%m-%d_%H-%M-%S-%f",
       "recordPath: \"" + quote_yaml(record_path) + "\""},
  }};
}

// Each search starts at the top and edits the first match only. The stock text includes the stock
// value, so a template that already says "api: true" and nowhere "api: false" is refused as
// missing that setting. On failure the earlier swaps remain in `text`.
std::expected<void, std::string> swap_settings(std::string& text,
                                               const ValidatedServerSettings& settings,
                                               const std::string& record_path) {
  for (const SettingSwap& swap : setting_swaps(settings, record_path)) {
    const std::size_t at = text.find(swap.stock);
    if (at == std::string::npos)
      return std::unexpected(std::string(kMissingSetting) + std::string(swap.stock));
    text.replace(at, swap.stock.size(), swap.replacement);
  }
  return {};
}

// Walks line by line rather than searching for a stock value, so any present duration is accepted.
// A commented-out "# recordSegmentDuration:" does not match, because the key must be the first
// thing after the indent.
std::expected<void, std::string> rewrite_segment_duration(std::string& text,
                                                          std::string_view duration) {
  constexpr std::string_view kKey = "recordSegmentDuration:";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // The carriage return is left out of `line`, and so out of the replaced range: with "10m", "
    // recordSegmentDuration: 1h\r\n" becomes "  recordSegmentDuration: 10m\r\n", indent and line
    // ending kept.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t indent = line.find_first_not_of(" \t\v\f");
    if (indent != std::string_view::npos && line.substr(indent).starts_with(kKey)) {
      // The same text may stand earlier (in a comment, say): the edit goes where the line
      // was found.
      const std::string new_line =
          std::string(line.substr(0, indent)) + "recordSegmentDuration: " + std::string(duration);
      // `line` points into `text` and is no longer valid after this call, which is why the new
      // line is built as a string of its own first.
      text.replace(start, line.size(), new_line);
      return {};
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::unexpected(std::string(kMissingSetting) + "recordSegmentDuration");
}

// The publisher may only publish and the reader may only read, play back and call the control API,
// so status queries must carry the reader's key. Passwords enter the file as hashes, and the empty
// `ips` lists allow any address. The text ends in a line feed, which
// replace_authentication_section counts on.
std::string authentication_block(const Credentials& publisher, const Credentials& reader) {
  return "authInternalUsers:\n"
         "  - user: \"" +
         quote_yaml(publisher.user) +
         "\"\n"
         "    pass: \"" +
         quote_yaml(sha256_password_hash(publisher.password)) +
         "\"\n"
         "    ips: []\n"
         "    permissions:\n"
         "      - action: publish\n"
         "        path: dozuzuz\n"
         "  - user: \"" +
         quote_yaml(reader.user) +
         "\"\n"
         "    pass: \"" +
         quote_yaml(sha256_password_hash(reader.password)) +
         "\"\n"
         "    ips: []\n"
         "    permissions:\n"
         "      - action: read\n"
         "        path: dozuzuz\n"
         "      - action: playback\n"
         "        path: dozuzuz\n"
         "      - action: api\n";
}

// Cuts from the users' key to the heading of the Control API section, whatever lies between. Both
// searches expect bare line feeds, and the second starts at the key, so a like heading further up
// is not taken for the end.
std::expected<void, std::string> replace_authentication_section(std::string& text,
                                                                const std::string& block) {
  const std::size_t start = text.find("authInternalUsers:\n");
  if (start == std::string::npos) {
    return std::unexpected("MediaMTX template is missing internal authentication settings");
  }
  const std::string marker = "\n" + std::string(47, '#') + "\n# Global settings -> Control API";
  const std::size_t found = text.find(marker, start);
  if (found == std::string::npos) {
    return std::unexpected("MediaMTX template has an unexpected authentication section");
  }
  // Up to and including the marker's first line feed: the "#" line follows the block.
  text.replace(start, found + 1 - start, block);
  return {};
}

// Puts the same entry before each catch-all line; a template without one is left as it is.
void insert_stream_path_entry(std::string& text, const std::string& record_path) {
  const std::string catch_all = "  all_others:\n";
  // MediaMTX deletes segments older than recordDeleteAfter on its own (one day unless set);
  // zero turns that off, so the panel's storage limit is the only deletion.
  const std::string entry =
      "  dozuzuz:\n"
      "    source: publisher\n"
      "    record: true\n"
      "    recordPath: \"" +
      quote_yaml(record_path) +
      "\"\n"
      "    recordDeleteAfter: 0s\n" +
      catch_all;
  std::size_t at = 0;
  while ((at = text.find(catch_all, at)) != std::string::npos) {
    text.replace(at, catch_all.size(), entry);
    // The inserted entry ends with the catch-all line itself, so the search has to resume behind
    // it; otherwise it would find that line again and never finish.
    at += entry.size();
  }
}

}  // namespace

// One pass over the input, so a backslash added here is never escaped again: a\b"c becomes
// a\\b\"c. Working byte by byte is fine for UTF-8, where the bytes of a multi-byte character never
// equal a quote or a backslash.
std::string quote_yaml(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

std::expected<std::string, std::string> read_mediamtx_template(const std::filesystem::path& path) {
  constexpr std::string_view kPrefix = "Could not read MediaMTX configuration: ";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(std::string(kPrefix) + last_os_error());
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(kPrefix) + last_os_error());
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, not per read, since a character may be split between two 8192-byte
  // blocks.
  if (!is_valid_utf8(text)) {
    return std::unexpected(std::string(kPrefix) + "stream did not contain valid UTF-8");
  }
  return text;
}

std::expected<std::string, std::string> build_mediamtx_config(
    std::string_view template_text, const ValidatedServerSettings& settings,
    std::string_view web_auth, std::string_view extension_auth) {
  std::string text(template_text);
  // MediaMTX expands the placeholders; the panel never does.
  const std::string record_path =
      settings.output_directory.string() + "/%path/%Y-%m-%d_%H-%M-%S-%f";

  if (auto swapped = swap_settings(text, settings, record_path); !swapped) {
    return std::unexpected(swapped.error());
  }
  if (auto rewritten = rewrite_segment_duration(text, settings.segment_duration); !rewritten) {
    return std::unexpected(rewritten.error());
  }
  auto publisher = parse_authorization_key(extension_auth);
  if (!publisher) return std::unexpected(publisher.error());
  auto reader = parse_authorization_key(web_auth);
  if (!reader) return std::unexpected(reader.error());
  if (auto replaced =
          replace_authentication_section(text, authentication_block(*publisher, *reader));
      !replaced) {
    return std::unexpected(replaced.error());
  }
  // Comes after the steps that can fail and uses the same record path as the swapped setting, so
  // the general and the per-path values agree.
  insert_stream_path_entry(text, record_path);
  return text;
}

// The file has mode 0600 from the moment it exists, so there is no time at which others could open
// it; the umask can only take bits away.
std::expected<void, std::string> write_mediamtx_config(const std::filesystem::path& path,
                                                       std::string_view text) {
  constexpr std::string_view kPrefix = "Could not write MediaMTX configuration: ";
  // Whatever sits at the name (a stale file, or a link planted in a shared /tmp) goes;
  // O_EXCL then refuses anything that reappears in between, links included.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(std::string(kPrefix) + last_os_error());
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(std::string(kPrefix) + last_os_error());
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is made before the unlink, which may overwrite errno. The partly written file
      // is then removed so that MediaMTX cannot be started on half a configuration.
      std::string error = std::string(kPrefix) + last_os_error();
      ::unlink(path.c_str());
      return std::unexpected(std::move(error));
    }
    // A write may take fewer bytes than offered; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace xelvo
