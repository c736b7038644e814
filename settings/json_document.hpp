// JSON read from text, remembering object members that appeared more than once.
// The JSON library keeps the last of repeated members silently; records that must refuse
// a repeated field ask here.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace xelvo {

class JsonRef;

class JsonDocument {
 public:
  // Fails with the parser's description when the text is not one JSON value, and with
  // "JSON nesting is deeper than 64 levels" beyond that depth.
  static std::expected<JsonDocument, std::string> parse(std::string_view text);
  // A value built in code has no repeated members.
  static JsonDocument from(Json value);

  JsonRef root() const;

 private:
  struct Data {
    Json value;
    std::set<std::string> repeated;  // JSON Pointers of members seen twice or more
  };
  std::shared_ptr<const Data> data_;
  friend class JsonRef;
};

// A node of a JsonDocument together with its place in it.
class JsonRef {
 public:
  const Json& value() const { return *value_; }
  // The member of an object, or nothing when this is not an object or lacks it.
  std::optional<JsonRef> member(std::string_view key) const;
  bool member_repeated(std::string_view key) const;
  // Array element i; the caller checks the bounds.
  JsonRef element(std::size_t index) const;

 private:
  friend class JsonDocument;
  JsonRef(std::shared_ptr<const JsonDocument::Data> data, const Json* value, std::string pointer)
      : data_(std::move(data)), value_(value), pointer_(std::move(pointer)) {}
  std::shared_ptr<const JsonDocument::Data> data_;
  const Json* value_;
  std::string pointer_;
};

// The JSON reader's words for a value of the wrong kind:
// "invalid type: integer `10`, expected a string".
std::string json_type_error(const Json& value, std::string_view expected);

}  // namespace xelvo
