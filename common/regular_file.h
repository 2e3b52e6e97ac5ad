// Reading a whole file that must be a regular one: a FIFO, folder or device planted at a
// result's name is refused without blocking, a symbolic link is followed only when asked,
// and a line longer than any the file's kind legitimately holds stops the reading at once,
// so a planted giant never reaches memory.
#pragma once

#include <cstddef>
#include <string>

namespace common {

// The longest line each kind of file may hold, from the largest legitimate one. A run
// record or a joined list holds one JSON value per line (nlohmann's indented dump); the
// longest is a command-line argument, which Linux holds to 128 KiB (MAX_ARG_STRLEN), at
// most 6 characters per byte as JSON ("\u001f"): under 800 000 bytes with its key.
constexpr std::size_t json_line_limit = 1u << 20;
// An IV file's line is two %.17g numbers (at most 24 characters each), a space and the line
// end, 50 bytes; a catalogue's curve line is "# " and a path, which the kernel holds to 4096
// bytes. 8 KiB holds either with room for a hand-made file.
constexpr std::size_t text_line_limit = 8192;

enum class ReadResult {
    ok,
    cannot_open,    // `error_number` says why
    not_regular,
    read_error,     // `error_number` says why
    line_too_long,  // a line beyond the limit; `text` holds the whole lines before it
    no_memory,      // the file does not fit in the memory this process may have
};

// The whole content of path into text (replaced). Opened without blocking and checked once
// open, so a FIFO swapped in meanwhile never blocks. With a line_limit (0: none), stops at
// the first line longer than it; `long_line` (when given) gets that line's number.
ReadResult read_regular_file(const std::string& path, std::string& text, int& error_number,
                             bool follow_links = true, std::size_t line_limit = 0,
                             std::size_t* long_line = nullptr);

// The same with the reason in words ("cannot be opened: ...", "not a regular file",
// "read error: ...", "line N is longer than L bytes, more than any such file holds", ...);
// false on any failure.
bool read_whole(const std::string& path, std::string& text, std::string& error, std::size_t line_limit = 0);

// The words read_whole gives for a result other than ok.
std::string read_problem(ReadResult result, int error_number, std::size_t line_limit, std::size_t long_line);

}  // namespace common
