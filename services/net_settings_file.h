// Internal to the settings module: replacing a file atomically.
#pragma once

#include <string>
#include <string_view>

namespace vx::net_settings_detail {

// Replaces the file at `path` with `content`: writes a temporary file in the
// same directory, flushes it to disk and renames it over the target (through
// a symbolic link to the file it names), keeping an existing file's
// permissions. An existing target that this process may not write is refused,
// as opening it for writing would be. On any failure the temporary file is
// removed, the target is left as it was, and false is returned.
bool replace_file(const std::string& path, std::string_view content);

}  // namespace vx::net_settings_detail
