/*
 * Creates the folder or tightens an existing one, reporting only failed system calls; an empty
 * string covers both success and a folder left alone.
 */
#include "app/shell/private_folder.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace xelvo::shell {

std::string make_private_folder(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) {
    return "could not create " + path + ": " + std::strerror(errno);
  }
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0)
    return "could not inspect " + path + ": " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return "";
  // Only the owner's bits are kept: 0755 becomes 0700, 0550 becomes 0500.
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), info.st_mode & 0700) != 0) {
    return "could not make " + path + " private: " + std::strerror(errno);
  }
  return "";
}

}  // namespace xelvo::shell
