// Replacing a file's content safely: the settings file, and the files the
// fieldbus sides keep beside it.
#pragma once

#include <string>
#include <string_view>

namespace vx::net_settings_detail {

// Replaces the content of the file at `path` (through a symbolic link, the
// file it names) with `content`, keeping an existing file's owner, mode and
// hard links.
//
// Where it can, it replaces the file atomically: a temporary file in the
// same directory, given the old file's owner and mode, flushed to disk and
// renamed over the target. It writes the existing file in place instead
// (write from the start, cut to length, flush) when the atomic way would
// lose something or cannot be taken:
//  - the file has more than one hard link (a rename would split them);
//  - the temporary file cannot be created although the file itself is
//    writable (a read-only directory, a read-only mount with the file bound
//    in writable);
//  - the temporary file cannot be given the old file's owner (a process
//    that may write the file but not give it away);
//  - the rename is refused because the file is a mount point of its own.
//
// An existing target that this process may not write, or that is not a
// regular file, is refused, as opening it for writing would be. A failure
// on the atomic way leaves the target as it was and removes the temporary
// file; a failure while writing in place can leave the file partly written.
// Returns whether the new content is in place.
bool replace_file(const std::string& path, std::string_view content);

}  // namespace vx::net_settings_detail
