/*
 * Turns a command's name and JSON arguments into its answer. Both public entries wrap the
 * arguments in a JsonDocument and hand it to dispatch_document, which finds the handler and runs
 * it. The handler decodes each argument through the decode_argument_value overloads below before
 * the body is called. An unknown name, a bad argument or an exception from the body comes back as
 * an error string.
 */
#include "core/dispatcher.hpp"

#include <exception>

namespace xelvo {

// The unnamed second parameter carries no data: it lets decode_argument choose the overload by T,
// as overloads cannot differ in return type alone.
std::expected<bool, std::string> decode_argument_value(const JsonRef& value,
                                                       std::type_identity<bool>) {
  if (!value.value().is_boolean())
    return std::unexpected(json_type_error(value.value(), "a boolean"));
  return value.value().get<bool>();
}

std::expected<std::string, std::string> decode_argument_value(const JsonRef& value,
                                                              std::type_identity<std::string>) {
  if (!value.value().is_string())
    return std::unexpected(json_type_error(value.value(), "a string"));
  return value.value().get<std::string>();
}

std::expected<double, std::string> decode_argument_value(const JsonRef& value,
                                                         std::type_identity<double>) {
  // Integers are numbers too, so 10 is accepted and arrives as 10.0.
  if (!value.value().is_number())
    return std::unexpected(json_type_error(value.value(), "a number"));
  return value.value().get<double>();
}

std::expected<ServerSettings, std::string> decode_argument_value(
    const JsonRef& value, std::type_identity<ServerSettings>) {
  return read_server_settings(value);
}

std::expected<StorageSettings, std::string> decode_argument_value(
    const JsonRef& value, std::type_identity<StorageSettings>) {
  return read_storage_settings(value);
}

std::string invalid_args_message(std::string_view key, std::string_view command,
                                 std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

CommandResult Dispatcher::dispatch(std::string_view name, std::string_view args_json,
                                   AppHandle& app, ProcessState& state) const noexcept {
  // The function is noexcept, so an exception leaving it would end the process; this guards the
  // parsing and the building of the document.
  try {
    auto document = JsonDocument::parse(args_json);
    // Arguments that are not JSON at all count as arguments that are not an object: every
    // required key is then missing.
    return dispatch_document(name, document ? *document : JsonDocument::from(Json()), app, state);
  } catch (...) {
    return std::unexpected("Command " + std::string(name) + " failed unexpectedly");
  }
}

CommandResult Dispatcher::dispatch_value(std::string_view name, const Json& args, AppHandle& app,
                                         ProcessState& state) const noexcept {
  try {
    return dispatch_document(name, JsonDocument::from(args), app, state);
  } catch (...) {
    return std::unexpected("Command " + std::string(name) + " failed unexpectedly");
  }
}

CommandResult Dispatcher::dispatch_document(std::string_view name, const JsonDocument& args,
                                            AppHandle& app, ProcessState& state) const noexcept {
  // The map compares with std::less<>, so the string_view is looked up without building a
  // std::string.
  const auto found = handlers_.find(name);
  if (found == handlers_.end())
    return std::unexpected("Command " + std::string(name) + " not found");
  try {
    CommandContext context{app, state};
    // The name goes along because the handler puts it into its messages about missing or mistyped
    // arguments.
    return found->second(context, args.root(), name);
  } catch (const std::exception& error) {
    // A body threw: a programming error. Any slot it held is now broken; the call fails
    // with a sentence instead of taking the application down.
    return std::unexpected("Command " + std::string(name) +
                           " failed unexpectedly: " + error.what());
  } catch (...) {
    return std::unexpected("Command " + std::string(name) + " failed unexpectedly");
  }
}

}  // namespace xelvo
