/*
 * Turns a resource name into a path by trying the resource directory, then the source link inside
 * it, and taking the first whose status can be read.
 */
#include "mediamtx/resource_lookup.hpp"

#include <sys/stat.h>

#include "common/errors.hpp"
#include "core/app_handle.hpp"

namespace xelvo {

namespace {

// "Exists" means its status can be read with links followed, like stat(2).
bool status_readable(const std::filesystem::path& path) {
  // A directory passes as well as a file; a link whose target is gone counts as missing, so the
  // search moves on.
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::expected<std::filesystem::path, std::string> locate_resource(AppHandle& app,
                                                                  std::string_view name) {
  auto directory = app.resource_directory();
  if (!directory) {
    return std::unexpected("Could not find application resources: " + directory.error());
  }
  std::filesystem::path bundled = *directory / name;
  if (status_readable(bundled)) return bundled;
  std::filesystem::path development = *directory / kSourceResourcesLink / name;
  if (status_readable(development)) return development;
  return std::unexpected("Bundled resource is missing: " + display_path(bundled));
}

}  // namespace xelvo
