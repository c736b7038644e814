// The command table: names to bodies, each body declaring its argument keys and types.
// The dispatcher decodes the arguments with their exact sentences and is the last guard:
// nothing thrown by a body crosses it.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json.hpp"
#include "core/app_handle.hpp"
#include "core/process_state.hpp"
#include "settings/json_document.hpp"
#include "settings/server_settings.hpp"

namespace xelvo {

// Success: one JSON value (null for commands that return nothing). Failure: one sentence.
using CommandResult = std::expected<Json, std::string>;

// What a body works on besides its JSON arguments.
struct CommandContext {
  AppHandle& app;
  ProcessState& state;
};

// One declared argument: its key in the arguments object and, by its type, its decoder.
template <class T>
struct Arg {
  std::string key;
};
template <class T>
Arg<T> arg(std::string key) {
  return Arg<T>{std::move(key)};
}

// Decoders of argument values; errors are the JSON reader's descriptions.
std::expected<bool, std::string> decode_argument_value(const JsonRef& value,
                                                       std::type_identity<bool>);
std::expected<std::string, std::string> decode_argument_value(const JsonRef& value,
                                                              std::type_identity<std::string>);
// Any JSON number, as a finite double.
std::expected<double, std::string> decode_argument_value(const JsonRef& value,
                                                         std::type_identity<double>);
std::expected<ServerSettings, std::string> decode_argument_value(
    const JsonRef& value, std::type_identity<ServerSettings>);
std::expected<StorageSettings, std::string> decode_argument_value(
    const JsonRef& value, std::type_identity<StorageSettings>);

// "invalid args `<key>` for command `<name>`: <reason>"
std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view reason);

template <class T>
std::expected<T, std::string> decode_argument(const JsonRef& args, const Arg<T>& spec,
                                              std::string_view command) {
  const std::optional<JsonRef> member = args.member(spec.key);
  if (!member) {
    return std::unexpected(invalid_args_message(
        spec.key, command,
        "command " + std::string(command) + " missing required key " + spec.key));
  }
  auto value = decode_argument_value(*member, std::type_identity<T>{});
  if (!value) return std::unexpected(invalid_args_message(spec.key, command, value.error()));
  return value;
}

class Dispatcher {
 public:
  using Handler =
      std::function<CommandResult(CommandContext&, const JsonRef& args, std::string_view name)>;

  // Registers `body`, called as body(context, decoded arguments...) after every argument
  // decoded, in declaration order; the first that fails answers the call instead.
  template <class Body, class... Args>
  void add(std::string name, Body body, Arg<Args>... specs) {
    handlers_[std::move(name)] = [body = std::move(body), specs = std::make_tuple(specs...)](
                                     CommandContext& context, const JsonRef& args,
                                     std::string_view command) -> CommandResult {
      return call(body, context, args, command, specs, std::index_sequence_for<Args...>{});
    };
  }

  bool contains(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

  // One call of the page: the name as sent, the arguments as JSON text. Never throws.
  CommandResult dispatch(std::string_view name, std::string_view args_json, AppHandle& app,
                         ProcessState& state) const noexcept;
  // A Json would otherwise convert silently to the text overload and fail at run time.
  template <class J>
  requires std::same_as<std::remove_cvref_t<J>, Json> CommandResult dispatch(std::string_view, J&&,
                                                                             AppHandle&,
                                                                             ProcessState&)
  const = delete;
  // The same with arguments built in code (tests, internal callers).
  CommandResult dispatch_value(std::string_view name, const Json& args, AppHandle& app,
                               ProcessState& state) const noexcept;

 private:
  template <class Body, class... Args, std::size_t... I>
  static CommandResult call(const Body& body, CommandContext& context,
                            [[maybe_unused]] const JsonRef& args,
                            [[maybe_unused]] std::string_view command,
                            [[maybe_unused]] const std::tuple<Arg<Args>...>& specs,
                            std::index_sequence<I...>) {
    std::tuple<std::optional<Args>...> values;
    std::string error;
    const bool decoded = (... && [&] {
      auto value = decode_argument(args, std::get<I>(specs), command);
      if (!value) {
        error = std::move(value.error());
        return false;
      }
      std::get<I>(values).emplace(std::move(*value));
      return true;
    }());
    if (!decoded) return std::unexpected(std::move(error));
    return body(context, std::move(*std::get<I>(values))...);
  }

  CommandResult dispatch_document(std::string_view name, const JsonDocument& args, AppHandle& app,
                                  ProcessState& state) const noexcept;

  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace xelvo
