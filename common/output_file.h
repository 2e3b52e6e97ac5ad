// Opening result files so that a symbolic link planted in a shared folder is never followed.
//
// Both functions return a stdio stream open for writing in binary mode, or nullptr with
// errno set (ELOOP for a symbolic link at the last component of the path, ENXIO for a
// FIFO without a reader, EISDIR for a folder, ...). Links in the folders above the last
// component are followed as usual: only the file itself is guarded.
#pragma once

#include <cstdio>
#include <string>

namespace common {

// Creates path (mode 0666 less the umask) or truncates the regular file of that name; a
// symbolic link there is not followed but refused. A FIFO without a reader is refused
// instead of blocking.
std::FILE* open_output_nofollow(const std::string& path);

// Creates a new, empty file "<target>.partial.XXXXXX" (six random characters) in target's
// folder, never an existing file or link (O_CREAT | O_EXCL | O_NOFOLLOW), mode 0666 less
// the umask, so that renaming it onto target gives a result file with ordinary permissions.
// Its path goes to temp_path. The caller renames it into place or removes it.
std::FILE* create_temporary_beside(const std::string& target, std::string& temp_path);

}  // namespace common
