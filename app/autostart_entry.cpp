/*
 * Turns the running program's path into desktop entry text and keeps that text as one file in the
 * user's autostart folder. The path goes through two layers, Exec quoting first and string escapes
 * second, so a reader that undoes them in reverse order gets the original back. The functions
 * share no state: a caller passes each result on to the next, and failures to find, build, write
 * or remove come back as finished messages.
 */
#include "app/autostart_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/errors.hpp"
#include "common/unique_fd.hpp"

namespace xelvo {
namespace {

namespace fs = std::filesystem;

// The folder and name of the installed program and of its link on the PATH.
constexpr std::string_view kInstalledFolder = "xelvo-media-server";
constexpr std::string_view kProgramName = "xelvo-media-server";

// The characters that make an Exec argument need quotes, and those that need a backslash
// inside them, as desktop entries' Exec key requires.
constexpr std::string_view kNeedsQuotes = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// Unset, empty and relative values all give nothing, so the caller needs one test before trying
// its next choice. A relative folder would depend on the working directory.
std::optional<fs::path> absolute_folder_from(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path folder(value);
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

// The string escapes every value of a desktop entry goes through after the quoting above.
void append_string_escaped(std::string& out, char c) {
  switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += c;
  }
}

std::string write_error(const fs::path& entry, const std::string& cause) {
  return "Could not write the autostart entry " + display_path(entry) + ": " + cause;
}

}  // namespace

std::expected<fs::path, std::string> autostart_entry_path() {
  auto config = absolute_folder_from("XDG_CONFIG_HOME");
  if (!config) {
    const auto home = absolute_folder_from("HOME");
    if (!home) {
      return std::unexpected(
          "Could not find the folder for the autostart entry: neither XDG_CONFIG_HOME nor HOME "
          "names a folder");
    }
    config = *home / ".config";
  }
  return *config / "autostart" / kAutostartFileName;
}

fs::path launch_program_path(const fs::path& running_program) {
  const fs::path folder = running_program.parent_path();
  if (folder.filename() != kInstalledFolder || folder.parent_path().filename() != "lib") {
    return running_program;
  }
  // For /usr/lib/xelvo-media-server/xelvo-media-server the candidate is
  // /usr/bin/xelvo-media-server. It is used only if it leads to the same file; when it is missing,
  // equivalent returns false and the program's own path stays.
  const fs::path link = folder.parent_path().parent_path() / "bin" / kProgramName;
  std::error_code error;
  return fs::equivalent(link, running_program, error) ? link : running_program;
}

std::expected<fs::path, std::string> running_program_path() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected("Could not find the running program's path: " + os_error_text(error));
  }
  return program;
}

std::expected<std::string, std::string> desktop_exec_argument(const std::string& argument) {
  if (!is_valid_utf8(argument)) {
    return std::unexpected("The path " + display_path(argument) +
                           " is not UTF-8 text, which a desktop entry cannot hold");
  }
  // Read as unsigned, since a signed char would make the bytes of multibyte UTF-8 characters
  // negative and so below 0x20. Newline, tab and carriage return pass because
  // append_string_escaped has escapes for them.
  for (const unsigned char c : argument) {
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f) {
      return std::unexpected("The path " + display_path(argument) +
                             " holds a control character, which a desktop entry cannot hold");
    }
  }
  // An empty argument is quoted too, or nothing would be left of it.
  const bool quoted = argument.empty() || argument.find_first_of(kNeedsQuotes) != std::string::npos;
  std::string out;
  if (quoted) out += '"';
  for (const char c : argument) {
    // A lone % would start a field code.
    if (c == '%') {
      out += "%%";
      continue;
    }
    // The quoting backslash is string-escaped itself: a $ comes out after two backslashes, and one
    // backslash in the path becomes four.
    if (quoted && kEscapedInQuotes.find(c) != std::string_view::npos)
      append_string_escaped(out, '\\');
    append_string_escaped(out, c);
  }
  if (quoted) out += '"';
  return out;
}

std::expected<std::string, std::string> autostart_entry_text(const fs::path& program) {
  auto exec = desktop_exec_argument(program.string());
  if (!exec) return std::unexpected(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Olvane Media Server\n"
         "Comment=Start the media server panel hidden in the tray\n"
         "Exec=" +
         *exec +
         " --hidden\n"
         "Icon=io.xelvo.MediaServer\n"
         "Terminal=false\n"
         "NoDisplay=true\n";
}

bool autostart_entry_exists(const fs::path& entry) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as present, just as unlink
  // would remove the link and not its target. A status that cannot be read counts as absent.
  return fs::exists(fs::symlink_status(entry, error));
}

std::expected<void, std::string> write_autostart_entry(const fs::path& entry,
                                                       const std::string& text) {
  std::error_code error;
  fs::create_directories(entry.parent_path(), error);
  if (error) return std::unexpected(write_error(entry, os_error_text(error)));

  // Placed in the entry's own folder so that the rename stays within one file system. mkostemp
  // fills in the X's in this string, so unlink and rename below use the real name.
  std::string temporary = entry.string() + ".XXXXXX";
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file) return std::unexpected(write_error(entry, last_os_error()));
  // Callers build the cause before unlink runs, so unlink cannot change errno first.
  const auto fail = [&](std::string cause) {
    ::unlink(temporary.c_str());
    return std::unexpected(write_error(entry, cause));
  };
  // mkostemp makes the file private; an autostart entry is an ordinary readable file.
  if (::fchmod(file.get(), 0644) != 0) return fail(last_os_error());
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(file.get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    // write may take fewer bytes than asked; the loop continues with the rest.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // The data is flushed before the rename, or a crash could leave the entry's name on an
  // incomplete file.
  if (::fsync(file.get()) != 0) return fail(last_os_error());
  file.reset();
  if (::rename(temporary.c_str(), entry.c_str()) != 0) return fail(last_os_error());
  return {};
}

std::expected<void, std::string> remove_autostart_entry(const fs::path& entry) {
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("Could not remove the autostart entry " + display_path(entry) + ": " +
                           last_os_error());
  }
  return {};
}

}  // namespace xelvo
