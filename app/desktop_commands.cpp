/*
 * Adds the desktop commands to the dispatcher as small handlers that answer with JSON or an error
 * text. The autostart handlers work out the entry's path afresh on each call and treat the file as
 * the state, while the launch claim lives in the shared process state.
 */
#include "app/desktop_commands.hpp"

#include "app/autostart_entry.hpp"
#include "core/dispatcher.hpp"

namespace xelvo {
namespace {

CommandResult set_autostart(bool enabled) {
  const auto entry = autostart_entry_path();
  if (!entry) return std::unexpected(entry.error());
  if (!enabled) {
    auto removed = remove_autostart_entry(*entry);
    if (!removed) return std::unexpected(removed.error());
    return Json(nullptr);
  }
  const auto program = running_program_path();
  if (!program) return std::unexpected(program.error());
  // The path is swapped for the link on the PATH before it is escaped, since the escaped text is
  // no longer a usable path.
  const auto text = autostart_entry_text(launch_program_path(*program));
  if (!text) return std::unexpected("Could not write the autostart entry: " + text.error());
  auto written = write_autostart_entry(*entry, *text);
  if (!written) return std::unexpected(written.error());
  return Json(nullptr);
}

}  // namespace

void register_desktop_commands(Dispatcher& dispatcher) {
  dispatcher.add("autostart_status", [](CommandContext&) -> CommandResult {
    const auto entry = autostart_entry_path();
    if (!entry) return std::unexpected(entry.error());
    Json answer = Json::object();
    answer["enabled"] = autostart_entry_exists(*entry);
    return answer;
  });
  dispatcher.add(
      "set_autostart", [](CommandContext&, bool enabled) { return set_autostart(enabled); },
      arg<bool>("enabled"));
  dispatcher.add("claim_launch_start", [](CommandContext& context) -> CommandResult {
    auto claimed = context.state.launch_start_claimed.lock();
    if (!claimed) return std::unexpected(kProcessStateUnavailable);
    // An unset value counts as unclaimed. The claim stays locked from this read to the write
    // below, so two calls cannot both get true.
    const bool first = !claimed->value().value_or(false);
    claimed->value() = true;
    return Json(first);
  });
  dispatcher.add("quit_application", [](CommandContext& context) -> CommandResult {
    context.app.quit();
    return Json(nullptr);
  });
}

}  // namespace xelvo
