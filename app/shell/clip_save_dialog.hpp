// The desktop's save dialog for an exported clip.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace xelvo::shell {

// Asks for the file a clip goes to, suggesting `suggested_name` in the user's videos folder,
// and confirming before an existing file is replaced. `done` gets the path, or nothing when
// the user cancelled. With `automation` on and XELVO_AUTOMATION_CLIP_FILE set, that file is
// the answer and no dialog shows. GUI thread; `done` runs later on it.
void choose_clip_file(GtkWindow* parent, const std::string& suggested_name, bool automation,
                      std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace xelvo::shell
