#pragma once
// Files that are written whole or not at all: a kill, a full disk or a
// failing device at any moment leaves the old content or the new one at the
// path, never an empty or partly written file.

#include "base/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace tessaly {

enum class AtPath {
  replace,  // whatever is there is replaced in one step
  keep,     // anything there, a dangling link included, stays; the write fails with "File exists"
};

// Writes `contents` to a new file beside `path`, flushes it to the device and
// then puts it at `path`. The new file's permission bits are `mode` less the
// process's file-creation mask. On failure the path is as it was, the new file
// is removed and the error is the system's text.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                              AtPath at_path);

// Removes the new files that killed writes left beside `path`. A write with
// `keep` killed after its file took the name leaves it under its temporary
// name too, and no later write comes to take that name again while the file
// is there. Names that a write holds at this moment stay.
void remove_leftover_temporaries(const std::filesystem::path& path);

}  // namespace tessaly
