// Reading a whole file that must be a regular one: a FIFO, folder or device planted at a
// result's name is refused without blocking, and a symbolic link is followed only when asked.
#pragma once

#include <string>

namespace common {

enum class ReadResult {
    ok,
    cannot_open,  // `error_number` says why
    not_regular,
    read_error,   // `error_number` says why
};

// The whole content of path into text (replaced). Opened without blocking and checked once
// open, so a FIFO swapped in meanwhile never blocks.
ReadResult read_regular_file(const std::string& path, std::string& text, int& error_number,
                             bool follow_links = true);

// The same with the reason in words ("cannot be opened: ...", "not a regular file",
// "read error: ..."); false on any failure.
bool read_whole(const std::string& path, std::string& text, std::string& error);

}  // namespace common
