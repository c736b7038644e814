// Reading YAML nodes into typed values, each refusal naming the key at fault. The
// configuration's keys and defaults are not here but in config.cpp, which uses these readers.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "standin/config.hpp"

namespace standin {

// A refusal that names the key at fault; turned into the one error sentence at the top.
struct KeyError {
  std::string key;
  std::string problem;
};

template <typename T>
using Parsed = std::expected<T, KeyError>;

// "parent.key", or "key" at the top.
std::string join_key(const std::string& parent, const std::string& key);
// How a refused value is named in the sentence: "a list", "a mapping", "empty" or its text.
std::string node_kind(const YAML::Node& node);

// A scalar text; an empty value ("pass:") counts as the empty text.
Parsed<std::string> read_text(const YAML::Node& node, const std::string& key);
Parsed<bool> read_bool(const YAML::Node& node, const std::string& key);
Parsed<std::chrono::microseconds> read_duration(const YAML::Node& node, const std::string& key);
Parsed<ListenAddress> read_address(const YAML::Node& node, const std::string& key);
Parsed<std::vector<std::string>> read_text_list(const YAML::Node& node, const std::string& key);
// A text that must be one of `choices`.
Parsed<std::string> read_one_of(const YAML::Node& node, const std::string& key,
                                const std::vector<std::string>& choices);

// Walks a mapping, handing each known key to its reader and refusing any other key.
using KeyReader = std::function<std::optional<KeyError>(const YAML::Node&, const std::string&)>;

std::optional<KeyError> read_mapping(const YAML::Node& node, const std::string& where,
                                     const std::map<std::string, KeyReader>& readers);

// A key reader that stores what `reader` reads into `target`.
template <typename T, typename Reader>
KeyReader into(T& target, Reader reader) {
  return
      [&target, reader](const YAML::Node& node, const std::string& key) -> std::optional<KeyError> {
        auto value = reader(node, key);
        if (!value) return value.error();
        target = std::move(*value);
        return std::nullopt;
      };
}

}  // namespace standin
