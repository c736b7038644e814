/*
 * Builds a JSON tree from text by parser events and notes, by JSON Pointer, which object members
 * were repeated. The parser drives DocumentBuilder: opening a container pushes a frame, and a
 * finished value goes into the top frame, or becomes the root once no frame is left. JsonDocument
 * then holds the tree and the noted pointers in one shared block, and a JsonRef carries that
 * block, a node in it and the node's pointer. Asking about a repeated member is a plain string
 * lookup, so the pointers spelled while parsing and those spelled while navigating must agree to
 * the character.
 */
#include "settings/json_document.hpp"

#include <vector>

namespace xelvo {

namespace {

// "~" and "/" inside a key are escaped as in RFC 6901.
std::string pointer_token(std::string_view key) {
  // One pass over the input keeps the "~" of an escape from being escaped again: "a/b~c" becomes
  // "a~1b~0c".
  std::string token;
  for (char c : key) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return token;
}

// Every document we read (command arguments, control API answers) is a few levels deep;
// the cap keeps a hostile one (80 KB of "[") from costing memory and time with its depth.
constexpr std::size_t kMaxNestingDepth = 64;

// Builds the value like the library's own parser and notes every member name that an
// object repeats, by its JSON Pointer.
class DocumentBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::set<std::string> repeated;
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
  bool string(string_t& value) override { return put(Json(value)); }
  bool binary(binary_t& value) override { return put(Json::binary(value)); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // The value of the previous member is already stored when the next name arrives, so finding
    // the name in the object means it was seen before. With {"a":1,"a":2} the second "a" adds
    // "/a"; a third would add the same pointer, which the set keeps once.
    Frame& frame = stack_.back();
    if (frame.value.contains(name)) repeated.insert(pointer_to(name));
    frame.pending_key = name;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Returning false ends the parse. The text is kept here because sax_parse itself reports only
    // true or false.
    error = e.what();
    return false;
  }

 private:
  struct Frame {
    Json value;
    std::string pending_key;
  };

  // The pointer of member `name` of the innermost object, made only for a repeated member
  // so that deep documents cost no pointer per level.
  std::string pointer_to(std::string_view name) const {
    std::string pointer;
    // The loop stops before the last frame, which is the object that owns `name`. An open child is
    // not yet in its parent, so an array's current size is the child's index: in [1,{"b":0,"b":0}]
    // the array holds one element while the object is open, which gives "/1/b".
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Frame& parent = stack_[i];
      pointer += "/";
      pointer += parent.value.is_object() ? pointer_token(parent.pending_key)
                                          : std::to_string(parent.value.size());
    }
    return pointer + "/" + pointer_token(name);
  }

  bool open(Json value) {
    // 64 containers may be open at once and the 65th is refused. The message is set here because a
    // handler that returns false stops the parser without a call to parse_error.
    if (stack_.size() >= kMaxNestingDepth) {
      error = "JSON nesting is deeper than " + std::to_string(kMaxNestingDepth) + " levels";
      return false;
    }
    stack_.push_back(Frame{std::move(value), {}});
    return true;
  }

  bool close() {
    // The frame has to be popped before put runs, so that the top of the stack is the parent that
    // receives the finished container.
    Json value = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(value));
  }

  bool put(Json value) {
    // No open container means this is the top-level value, either a lone scalar or the outermost
    // container just closed.
    if (stack_.empty()) {
      root = std::move(value);
      return true;
    }
    Frame& parent = stack_.back();
    if (parent.value.is_object()) {
      // The last of repeated members wins, as with the library's own parser.
      parent.value[parent.pending_key] = std::move(value);
    } else {
      parent.value.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Frame> stack_;
};

}  // namespace

std::expected<JsonDocument, std::string> JsonDocument::parse(std::string_view text) {
  DocumentBuilder builder;
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!parsed) {
    return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  }
  JsonDocument document;
  // The data is const and stays at one heap address, so the raw node pointers in JsonRef remain
  // valid while a reference shares ownership, even after the JsonDocument is gone.
  document.data_ =
      std::make_shared<const Data>(Data{std::move(builder.root), std::move(builder.repeated)});
  return document;
}

JsonDocument JsonDocument::from(Json value) {
  JsonDocument document;
  document.data_ = std::make_shared<const Data>(Data{std::move(value), {}});
  return document;
}

JsonRef JsonDocument::root() const {
  // The empty pointer names the whole document, so a member "a" of the root gets "/a", the same
  // text pointer_to makes. The document must come from parse or from, which fill data_.
  return JsonRef(data_, &data_->value, "");
}

std::optional<JsonRef> JsonRef::member(std::string_view key) const {
  if (!value_->is_object()) return std::nullopt;
  const auto found = value_->find(std::string(key));
  if (found == value_->end()) return std::nullopt;
  return JsonRef(data_, &*found, pointer_ + "/" + pointer_token(key));
}

bool JsonRef::member_repeated(std::string_view key) const {
  // The key is escaped as it was during parsing; a raw "/" in it would otherwise read as one more
  // level and miss the noted entry.
  return data_->repeated.contains(pointer_ + "/" + pointer_token(key));
}

JsonRef JsonRef::element(std::size_t index) const {
  return JsonRef(data_, &(*value_)[index], pointer_ + "/" + std::to_string(index));
}

std::string json_type_error(const Json& value, std::string_view expected) {
  std::string found;
  switch (value.type()) {
    case Json::value_t::null:
      found = "null";
      break;
    case Json::value_t::boolean:
      found = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      found = "integer `" + value.dump() + "`";
      break;
    case Json::value_t::number_float:
      found = "floating point `" + value.dump() + "`";
      break;
    case Json::value_t::string:
      // By default dump throws on text that is not valid UTF-8; with `replace` the bad bytes
      // become U+FFFD and the message can still be made.
      found = "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
      break;
    case Json::value_t::array:
      found = "sequence";
      break;
    case Json::value_t::object:
      found = "map";
      break;
    default:
      found = "value";
      break;
  }
  return "invalid type: " + found + ", expected " + std::string(expected);
}

}  // namespace xelvo
