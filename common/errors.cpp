#include "common/errors.hpp"

#include <cerrno>
#include <cstring>

namespace xelvo {

std::string os_error_text(int error_number) {
  // strerror_r in its GNU form may return a static string instead of filling the buffer.
  char buffer[256];
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

std::string last_os_error() { return os_error_text(errno); }

namespace {

struct LeadByte {
  std::size_t length;  // 0 when the byte cannot start a sequence
  unsigned char low;   // allowed range of the second byte
  unsigned char high;
};

// Unicode Table 3-7: well-formed UTF-8 byte sequences (no overlongs, no surrogates,
// nothing above U+10FFFF).
LeadByte classify_lead(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The number of leading bytes that follow the well-formed pattern, up to its full length.
std::size_t matching_prefix(std::string_view bytes, const LeadByte& lead) {
  if (lead.length <= 1) return lead.length;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() < 2 || byte(1) < lead.low || byte(1) > lead.high) return 1;
  std::size_t n = 2;
  while (n < lead.length && n < bytes.size() && byte(n) >= 0x80 && byte(n) <= 0xBF) ++n;
  return n;
}

// Length of the well-formed sequence at the start of bytes, or 0 when there is none.
std::size_t sequence_length(std::string_view bytes) {
  const LeadByte lead = classify_lead(static_cast<unsigned char>(bytes[0]));
  if (lead.length == 0) return 0;
  return matching_prefix(bytes, lead) == lead.length ? lead.length : 0;
}

// Bytes covered by one replacement character: the maximal prefix of a well-formed
// sequence, at least one byte (the practice of the Unicode standard and of browsers).
std::size_t invalid_length(std::string_view bytes) {
  const LeadByte lead = classify_lead(static_cast<unsigned char>(bytes[0]));
  return lead.length == 0 ? 1 : matching_prefix(bytes, lead);
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = sequence_length(bytes.substr(i));
    if (length == 0) break;
    i += length;
  }
  return i;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t length = sequence_length(bytes.substr(i));
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_length(bytes.substr(i));
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace xelvo
