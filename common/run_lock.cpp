// The per-seed run lock: flock on a hidden file, released by the kernel with its holder.
#include "common/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool lock_is_held(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool held = false;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0)
        flock(fd, LOCK_UN);
    else
        held = errno == EWOULDBLOCK;
    close(fd);
    return held;
}

RunLock::~RunLock()
{
    if (fd >= 0)
        close(fd);
}

RunLock::Outcome RunLock::acquire(const std::string& path, const std::string& owner, std::string& holder,
                                  std::string& error)
{
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        error = std::strerror(errno);
        return failed;
    }
    // A reader (ivcat, scripts/status) probes the lock with a brief shared flock; only a
    // holder that keeps it for a second is another run.
    int locked;
    for (int tries = 0; (locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EWOULDBLOCK && tries < 20; ++tries)
        usleep(50000);
    if (locked != 0) {
        const int e = errno;
        if (e == EWOULDBLOCK) {
            char text[512] = {};
            const ssize_t n = pread(fd, text, sizeof text - 1, 0);
            holder = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string("a run");
            while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0'))
                holder.pop_back();
            close(fd);
            fd = -1;
            return held;
        }
        error = std::strerror(e);
        close(fd);
        fd = -1;
        return unsupported;
    }
    // Should this fail, the lock still holds; a second run only cannot name this one.
    const std::string line = owner + "\n";
    if (ftruncate(fd, 0) == 0) {
        const ssize_t written = pwrite(fd, line.data(), line.size(), 0);
        (void)written;
    }
    return acquired;
}
