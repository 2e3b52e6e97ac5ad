#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace common {

ReadResult read_regular_file(const std::string& path, std::string& text, int& error_number, bool follow_links)
{
    text.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        error_number = errno;
        return ReadResult::cannot_open;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ReadResult::not_regular;
    }
    if (st.st_size > 0)
        text.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            error_number = errno;
            close(fd);
            return ReadResult::read_error;
        }
    }
    close(fd);
    return ReadResult::ok;
}

bool read_whole(const std::string& path, std::string& text, std::string& error)
{
    int e = 0;
    switch (read_regular_file(path, text, e)) {
    case ReadResult::ok: return true;
    case ReadResult::cannot_open: error = std::string("cannot be opened: ") + std::strerror(e); return false;
    case ReadResult::not_regular: error = "not a regular file"; return false;
    case ReadResult::read_error: error = std::string("read error: ") + std::strerror(e); return false;
    }
    return false;
}

}  // namespace common
