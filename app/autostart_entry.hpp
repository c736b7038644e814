// The XDG autostart entry that starts the panel hidden with the desktop session: where it
// lives, the program it runs, its text, and writing and removing it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace xelvo {

// The entry's file name: the application identifier, as the menu entry's.
inline constexpr const char* kAutostartFileName = "io.xelvo.MediaServer.desktop";

// $XDG_CONFIG_HOME/autostart/io.xelvo.MediaServer.desktop; $HOME/.config stands in for an
// unset, empty or relative XDG_CONFIG_HOME, which the base directory rules say to ignore.
std::expected<std::filesystem::path, std::string> autostart_entry_path();

// The path the entry starts: an installed program (`<prefix>/lib/xelvo-media-server/
// xelvo-media-server`) by its link `<prefix>/bin/xelvo-media-server`, so the entry stays
// right when the package moves its private folder; any other program by its own path.
std::filesystem::path launch_program_path(const std::filesystem::path& running_program);

// The running program's real path, from /proc/self/exe.
std::expected<std::filesystem::path, std::string> running_program_path();

// One argument of an Exec key: quoted and escaped only when it needs to be. Fails for a
// path that is not UTF-8, which a desktop entry cannot hold.
std::expected<std::string, std::string> desktop_exec_argument(const std::string& argument);

// The whole entry, running `program --hidden`.
std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& program);

// Whether the entry exists (it is the switch's state; nothing else is stored).
bool autostart_entry_exists(const std::filesystem::path& entry);

// Writes the entry through a temporary file and a rename, so a session starting meanwhile
// never reads half of it; 0644, in a folder created when missing.
std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& entry,
                                                       const std::string& text);

// Removes the entry; an entry already gone is not an error.
std::expected<void, std::string> remove_autostart_entry(const std::filesystem::path& entry);

}  // namespace xelvo
