#include "mediamtx/config_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "common/errors.hpp"
#include "common/unique_fd.hpp"

namespace xelvo {

namespace {

constexpr std::string_view kWriteFailure = "Could not write MediaMTX configuration: ";

// Linux caps process ids at 2^22 (pid_max), seven digits; a longer number in a file name is
// no process of ours, whatever it parses to.
constexpr std::size_t kPidDigitsLimit = 7;

// The temporary folder of this process, when XDG_RUNTIME_DIR does not give one.
std::mutex temporary_folder_mutex;
std::optional<std::filesystem::path> temporary_folder;

std::optional<std::filesystem::path> runtime_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Desktops ignore a relative XDG_RUNTIME_DIR, and so do we.
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  return std::filesystem::path(runtime) / kConfigFolderName;
}

std::filesystem::path temporary_base() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
}

// Why `info` is not a folder we may put credentials in, or nothing.
std::optional<std::string> private_folder_problem(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "is a link, not a folder";
  if (!S_ISDIR(info.st_mode)) return "is not a folder";
  if (info.st_uid != ::geteuid()) return "belongs to another user";
  if ((info.st_mode & 077) != 0) return "can be opened by other users";
  return std::nullopt;
}

std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder) {
  struct stat info;
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(std::string(kWriteFailure) + last_os_error());
  }
  if (auto problem = private_folder_problem(info)) {
    return std::unexpected(std::string(kWriteFailure) + display_path(folder) + " " + *problem);
  }
  return {};
}

std::expected<std::filesystem::path, std::string> make_runtime_folder(
    const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(std::string(kWriteFailure) + last_os_error());
  }
  if (auto checked = check_private_folder(folder); !checked) {
    return std::unexpected(checked.error());
  }
  return folder;
}

// A folder in the shared temporary folder is kept only while it is still ours as made; a
// name someone else took after we removed it is simply replaced by a fresh one.
std::expected<std::filesystem::path, std::string> make_temporary_folder() {
  std::lock_guard lock(temporary_folder_mutex);
  if (temporary_folder && check_private_folder(*temporary_folder)) return *temporary_folder;
  std::string pattern =
      (temporary_base() / (std::string(kTemporaryConfigFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(std::string(kWriteFailure) + last_os_error());
  }
  temporary_folder = pattern;
  return *temporary_folder;
}

std::optional<std::filesystem::path> current_temporary_folder() {
  std::lock_guard lock(temporary_folder_mutex);
  return temporary_folder;
}

// The process id in "olvane-mediamtx-<pid>.yml", or nothing for any other name.
std::optional<pid_t> config_file_pid(std::string_view name) {
  if (!name.starts_with(kConfigFilePrefix) || !name.ends_with(kConfigFileSuffix)) {
    return std::nullopt;
  }
  name.remove_prefix(kConfigFilePrefix.size());
  name.remove_suffix(kConfigFileSuffix.size());
  if (name.empty() || name.size() > kPidDigitsLimit || name.front() < '1' || name.front() > '9') {
    return std::nullopt;
  }
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

// A process of another user answers EPERM: it runs, and its file is left alone.
bool process_runs(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Calls `visit` with the name of each entry of `folder` (which it takes over), at most
// kSweepEntryLimit of them.
template <class Visit>
void for_each_entry(UniqueFd folder, Visit visit) {
  DIR* listing = ::fdopendir(folder.get());
  if (listing == nullptr) return;
  folder.release();
  for (std::size_t read = 0; read < kSweepEntryLimit; ++read) {
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    visit(std::string_view(entry->d_name));
  }
  ::closedir(listing);
}

// Opens a folder of ours without following a link; nothing when it is not one.
UniqueFd open_private_folder(int parent, const char* name) {
  UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (!folder || ::fstat(folder.get(), &info) != 0 || private_folder_problem(info)) return {};
  return folder;
}

void remove_stale_files(UniqueFd folder) {
  const int fd = folder.get();
  UniqueFd listed(::dup(fd));
  if (!listed) return;
  for_each_entry(std::move(listed), [fd](std::string_view name) {
    const std::optional<pid_t> pid = config_file_pid(name);
    if (pid && !process_runs(*pid)) ::unlinkat(fd, std::string(name).c_str(), 0);
  });
}

}  // namespace

std::expected<std::filesystem::path, std::string> mediamtx_config_folder() {
  if (std::optional<std::filesystem::path> folder = runtime_folder()) {
    return make_runtime_folder(*folder);
  }
  return make_temporary_folder();
}

std::expected<std::filesystem::path, std::string> mediamtx_config_path() {
  auto folder = mediamtx_config_folder();
  if (!folder) return std::unexpected(folder.error());
  return *folder / (std::string(kConfigFilePrefix) + std::to_string(::getpid()) +
                    std::string(kConfigFileSuffix));
}

void remove_stale_mediamtx_configs() {
  if (std::optional<std::filesystem::path> folder = runtime_folder()) {
    remove_stale_files(open_private_folder(AT_FDCWD, folder->c_str()));
  }
  const std::filesystem::path base = temporary_base();
  UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return;
  const int base_at = base_fd.get();
  UniqueFd listed(::dup(base_at));
  if (!listed) return;
  const std::optional<std::filesystem::path> ours = current_temporary_folder();
  for_each_entry(std::move(listed), [&](std::string_view name) {
    if (!name.starts_with(kTemporaryConfigFolderPrefix)) return;
    const std::string entry(name);
    UniqueFd folder = open_private_folder(base_at, entry.c_str());
    if (!folder) return;
    remove_stale_files(std::move(folder));
    // Fails, as it should, while anything is left inside.
    if (ours != base / entry) ::unlinkat(base_at, entry.c_str(), AT_REMOVEDIR);
  });
}

void remove_mediamtx_config(const std::filesystem::path& path) {
  ::unlink(path.c_str());
  const std::filesystem::path folder = path.parent_path();
  if (folder.filename().string().starts_with(kTemporaryConfigFolderPrefix)) {
    ::rmdir(folder.c_str());
  }
}

}  // namespace xelvo
