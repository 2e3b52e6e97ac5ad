#include "common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>

namespace common {

namespace {

// A stream over fd, or nullptr (fd closed, errno kept).
std::FILE* stream_over(int fd)
{
    if (fd < 0)
        return nullptr;
    std::FILE* f = fdopen(fd, "wb");
    if (!f) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

}  // namespace

std::FILE* open_output_nofollow(const std::string& path)
{
    // O_NONBLOCK only for the open itself: a planted FIFO would otherwise hang the program.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    return stream_over(fd);
}

std::FILE* create_temporary_beside(const std::string& target, std::string& temp_path)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Unpredictable enough that a name cannot be planted ahead; O_EXCL makes a guess harmless.
    std::mt19937_64 rng(std::random_device{}() ^
                        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        (static_cast<std::uint64_t>(getpid()) << 32));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = target + ".partial.";
        for (int i = 0; i < 6; ++i)
            name += letters[rng() % (sizeof letters - 1)];
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp_path = name;
            return stream_over(fd);
        }
        if (errno != EEXIST)
            return nullptr;
    }
    errno = EEXIST;
    return nullptr;
}

}  // namespace common
