// Finding the bundled MediaMTX program and its configuration template.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace xelvo {

class AppHandle;

// A link of this name in the resource directory leads to the source tree's resources/.
// The build makes it in the build tree only, so a program run from there finds a resource
// the build did not copy, while an installed program carries no path of the machine that
// built it (anyone could create that path on the user's computer).
inline constexpr std::string_view kSourceResourcesLink = "source-resources";

// The resource directory that the shell reports (resources/ beside the running
// executable), then the same name through its kSourceResourcesLink. Fails with
// "Could not find application resources: <error>" or
// "Bundled resource is missing: <path in the resource directory>".
std::expected<std::filesystem::path, std::string> locate_resource(AppHandle& app,
                                                                  std::string_view name);

}  // namespace xelvo
