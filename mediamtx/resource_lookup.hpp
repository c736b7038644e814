// Finding the bundled MediaMTX program and its configuration template.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace xelvo {

class AppHandle;

// The resource directory that the shell reports (resources/ beside the running
// executable), then <source folder>/resources fixed at build time. Fails with
// "Could not find application resources: <error>" or
// "Bundled resource is missing: <path in the resource directory>".
std::expected<std::filesystem::path, std::string> locate_resource(AppHandle& app,
                                                                  std::string_view name);

// Where the build put the source folder; resources/ below it serves development runs.
std::filesystem::path development_directory();

}  // namespace xelvo
