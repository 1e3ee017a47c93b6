// Replacing a file in one step, so that a reader (or the next start after a crash) finds either
// the old content whole or the new one whole, never a part.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace orvanta {

// Writes `content` into a new file beside `file` (".<name>.XXXXXX", made exclusively, so no
// link is followed), gives it `mode` exactly, flushes it to the disk and renames it over `file`
// (which replaces whatever entry is there, a symbolic link included, without following it).
// False when any step failed; the temporary file is gone then and `file` is untouched. The
// folder must exist.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view content, mode_t mode);

}  // namespace orvanta
