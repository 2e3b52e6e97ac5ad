// Whole-file reading of regular files only, bounded by a line limit.
#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace common {

// Reads a file in 64 KiB chunks into a string and turns the outcome into words. The reader checks
// the type on the open descriptor, not on the path, so the file tested is the file read. With a
// line limit it scans each chunk before appending it, so an overlong line ends the reading early.
// read_whole joins the reader and read_problem, follows links, and sets its error only on failure.
ReadResult read_regular_file(const std::string& path, std::string& text, int& error_number, bool follow_links,
                             std::size_t line_limit, std::size_t* long_line)
{
    text.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        error_number = errno;
        return ReadResult::cannot_open;
    }
    // A failed fstat also counts as not regular, and error_number is left untouched here.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ReadResult::not_regular;
    }
    ReadResult result = ReadResult::ok;
    try {
        // Reserved whole only where the size cannot be a planted giant's.
        if (st.st_size > 0 && (line_limit == 0 || static_cast<std::size_t>(st.st_size) <= (64u << 20)))
            text.reserve(static_cast<std::size_t>(st.st_size));
        char chunk[1 << 16];
        std::size_t line_length = 0;  // of the line being read, so far
        std::size_t lines = 0;        // whole lines before it
        std::size_t kept = 0;         // bytes of text up to the last line end
        for (;;) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                error_number = errno;
                result = ReadResult::read_error;
                break;
            }
            if (got == 0)
                break;
            const std::size_t n = static_cast<std::size_t>(got);
            if (line_limit) {
                for (std::size_t at = 0; at < n;) {
                    const void* nl = std::memchr(chunk + at, '\n', n - at);
                    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk) : n;
                    // The newline itself is not counted, so a line of exactly line_limit bytes
                    // passes. The count carries over to the next chunk when no newline is found.
                    line_length += end - at;
                    if (line_length > line_limit) {
                        result = ReadResult::line_too_long;
                        break;
                    }
                    if (nl) {
                        line_length = 0;
                        ++lines;
                        // The chunk is not appended yet, so the offset starts from the present
                        // size: with 65536 bytes in text and a newline at index 9, kept becomes
                        // 65546.
                        kept = text.size() + end + 1;
                    }
                    at = end + 1;
                }
                // If kept lies beyond text, only the chunk's bytes up to its last accepted newline
                // are added; otherwise text is cut back, dropping the start of the long line that
                // earlier chunks brought in.
                if (result != ReadResult::ok) {
                    if (long_line)
                        *long_line = lines + 1;
                    // The whole lines before it: some may be in this chunk, not yet kept.
                    if (kept > text.size())
                        text.append(chunk, kept - text.size());
                    else
                        text.resize(kept);
                    break;
                }
            }
            text.append(chunk, n);
        }
    } catch (const std::bad_alloc&) {
        // Swapping with an empty string gives the memory back, which clear() need not do.
        std::string().swap(text);
        result = ReadResult::no_memory;
    }
    close(fd);
    return result;
}

std::string read_problem(ReadResult result, int e, std::size_t line_limit, std::size_t long_line)
{
    switch (result) {
    case ReadResult::ok: return "";
    case ReadResult::cannot_open: return std::string("cannot be opened: ") + std::strerror(e);
    case ReadResult::not_regular: return "not a regular file";
    case ReadResult::read_error: return std::string("read error: ") + std::strerror(e);
    case ReadResult::line_too_long:
        return "line " + std::to_string(long_line) + " is longer than " + std::to_string(line_limit) +
               " bytes, more than any such file holds; not read";
    case ReadResult::no_memory: return "too large for the memory this process may have; not read";
    }
    return "";
}

bool read_whole(const std::string& path, std::string& text, std::string& error, std::size_t line_limit)
{
    int e = 0;
    std::size_t long_line = 0;
    const ReadResult r = read_regular_file(path, text, e, true, line_limit, &long_line);
    if (r == ReadResult::ok)
        return true;
    // On failure text may still hold what was read before the stop, so callers must go by the
    // return value.
    error = read_problem(r, e, line_limit, long_line);
    return false;
}

}  // namespace common
