/*
 * Turns YAML nodes into typed values, or into a KeyError that pairs the key at fault with a
 * description of what stood there. read_mapping drives the work: it looks up each key of a mapping
 * in a table of readers and hands the value on with its key path, so nested sections build paths
 * such as "a.b[2]". The readers share no state, and the first error ends the walk and is passed up
 * unchanged.
 */
#include "standin/yaml_reading.hpp"

#include <cstddef>

namespace standin {

std::string join_key(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string node_kind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Null:
      return "empty";
    default:
      return "\"" + node.Scalar() + "\"";
  }
}

Parsed<std::string> read_text(const YAML::Node& node, const std::string& key) {
  // Tested before IsScalar, because yaml-cpp does not count a null node as a scalar and would have
  // it refused below.
  if (node.IsNull()) return std::string{};
  if (!node.IsScalar())
    return std::unexpected(KeyError{key, "expected a text, got " + node_kind(node)});
  return node.Scalar();
}

Parsed<bool> read_bool(const YAML::Node& node, const std::string& key) {
  bool value = false;
  // yaml-cpp's decoder also takes yes/no and on/off, but not 1 or 0. An empty value is refused
  // here, unlike in read_text.
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    return std::unexpected(KeyError{key, "expected true or false, got " + node_kind(node)});
  }
  return value;
}

Parsed<std::chrono::microseconds> read_duration(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) {
    return std::unexpected(KeyError{key, "expected a duration, got " + node_kind(node)});
  }
  auto duration = parse_duration(node.Scalar());
  if (!duration) {
    return std::unexpected(
        KeyError{key, "expected a duration such as 10s or 1h, got " + node_kind(node)});
  }
  return *duration;
}

Parsed<ListenAddress> read_address(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) {
    return std::unexpected(KeyError{key, "expected an address, got " + node_kind(node)});
  }
  auto address = parse_listen_address(node.Scalar());
  if (!address) {
    return std::unexpected(KeyError{
        key, "expected an address such as :8889 or 127.0.0.1:9997, got " + node_kind(node)});
  }
  return *address;
}

Parsed<std::vector<std::string>> read_text_list(const YAML::Node& node, const std::string& key) {
  std::vector<std::string> values;
  if (node.IsNull()) return values;
  if (!node.IsSequence()) {
    return std::unexpected(KeyError{key, "expected a list, got " + node_kind(node)});
  }
  for (std::size_t i = 0; i < node.size(); ++i) {
    // An empty item becomes an empty text rather than an error, since read_text accepts null. A
    // nested list at index 2 of key "a" is reported as "a[2]".
    auto text = read_text(node[i], key + "[" + std::to_string(i) + "]");
    if (!text) return std::unexpected(text.error());
    values.push_back(*text);
  }
  return values;
}

std::optional<KeyError> read_mapping(const YAML::Node& node, const std::string& where,
                                     const std::map<std::string, KeyReader>& readers) {
  // An empty section runs no reader, so whatever the targets held beforehand stays in place.
  if (node.IsNull()) return std::nullopt;
  if (!node.IsMap()) {
    return KeyError{where.empty() ? "(document)" : where,
                    "expected a mapping, got " + node_kind(node)};
  }
  for (const auto& item : node) {
    if (!item.first.IsScalar()) {
      return KeyError{where.empty() ? "(document)" : where, "a key is not a text"};
    }
    const std::string name = item.first.Scalar();
    const std::string key = join_key(where, name);
    // Readers are found by the bare name, while errors carry the full path: under "a", the key "b"
    // is looked up as "b" and reported as "a.b".
    auto reader = readers.find(name);
    if (reader == readers.end()) return KeyError{key, "unknown setting"};
    // Values that earlier keys have already stored are not rolled back.
    if (auto error = reader->second(item.second, key)) return error;
  }
  return std::nullopt;
}

Parsed<std::string> read_one_of(const YAML::Node& node, const std::string& key,
                                const std::vector<std::string>& choices) {
  // An empty value arrives as the empty text, so it passes only when `choices` contains one.
  auto text = read_text(node, key);
  if (!text) return text;
  for (const auto& choice : choices) {
    if (*text == choice) return text;
  }
  std::string list;
  for (const auto& choice : choices) list += (list.empty() ? "" : ", ") + choice;
  return std::unexpected(KeyError{key, "expected one of " + list + ", got " + node_kind(node)});
}

}  // namespace standin
