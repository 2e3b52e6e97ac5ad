// The per-seed run lock: flock on a hidden file, released by the kernel with its holder.
#include "common/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>

#include "common/process_identity.h"

namespace common {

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
    struct stat st {};
    if (fd < 0) {
        const int e = errno;
        // Not a file a lock can be trusted to: a link (followed or dangling), a folder.
        if (e == ELOOP || e == EISDIR || e == ENXIO || e == ENOTDIR ||
            (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
            error = S_ISLNK(st.st_mode) || e == ELOOP ? "a symbolic link"
                    : S_ISDIR(st.st_mode) || e == EISDIR ? "a folder"
                                                         : "not a regular file";
            return not_regular;
        }
        error = std::strerror(e);
        return failed;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISSOCK(st.st_mode) ? "a socket" : "not a regular file";
        close(fd);
        fd = -1;
        return not_regular;
    }
    device = static_cast<unsigned long>(st.st_dev);
    inode = static_cast<unsigned long>(st.st_ino);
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
            device = inode = 0;
            return held;
        }
        error = std::strerror(e);
        close(fd);
        fd = -1;
        device = inode = 0;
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

bool file_identity(const std::string& path, unsigned long& device, unsigned long& inode)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    device = static_cast<unsigned long>(st.st_dev);
    inode = static_cast<unsigned long>(st.st_ino);
    return true;
}

RunLock::Check RunLock::check(const std::string& path, const std::string& owner, std::string& holder)
{
    unsigned long d = 0, i = 0;
    if (fd < 0 || (file_identity(path, d, i) && d == device && i == inode))
        return ours;
    // Gone or replaced: take the file there now (or make it); the old one's lock is worth
    // nothing to others, so it is dropped once the new one holds.
    const int old = fd;
    const unsigned long old_device = device, old_inode = inode;
    fd = -1;
    std::string error;
    const Outcome taken = acquire(path, owner, holder, error);
    if (taken == acquired) {
        close(old);
        return retaken;
    }
    fd = old;
    device = old_device;
    inode = old_inode;
    if (taken != held)
        holder = "the lock file cannot be taken again: " + error;
    return taken_by_other;
}

std::vector<bool> heartbeats_move(const std::vector<HeartbeatWatch>& runs)
{
    using Clock = std::chrono::steady_clock;
    std::vector<bool> alive(runs.size(), false);
    // The runs still to watch, each until its own two intervals and a second have passed.
    class Watched {
    public:
        std::size_t at;
        Clock::time_point until;
    };
    std::vector<Watched> watched;
    double shortest = 60.0;
    const Clock::time_point start = Clock::now();
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const RunRecord& record = *runs[k].record;
        if (!record.ended.empty() || !(record.heartbeat_seconds > 0))
            continue;
        if (record.lock_inode != 0 && runs[k].inode == record.lock_inode && runs[k].device == record.lock_device)
            continue;
        bool running = false;
        for (const NetworkEntry& n : record.networks)
            running |= n.status.status == NetworkStatus::running;
        if (!running)
            continue;
        // On its own host, /proc answers at once; only another host's run is watched.
        const Writer writer = record_writer(record);
        if (writer != Writer::unknown) {
            alive[k] = writer == Writer::alive;
            continue;
        }
        const double interval = std::min(record.heartbeat_seconds, 60.0);
        shortest = std::min(shortest, interval);
        watched.push_back({k, start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(2 * interval + 1))});
    }
    while (!watched.empty()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(shortest / 4));
        const Clock::time_point now = Clock::now();
        std::vector<Watched> still;
        for (const Watched& w : watched) {
            const RunRecord& was = *runs[w.at].record;
            RunRecord read;
            std::string error;
            if (read_run_record(was.path, read, error) && (read.heartbeat != was.heartbeat || !read.ended.empty()))
                alive[w.at] = read.ended.empty();
            else if (now < w.until)
                still.push_back(w);
        }
        watched.swap(still);
    }
    return alive;
}

bool heartbeat_moves(const RunRecord& record, unsigned long device, unsigned long inode)
{
    return heartbeats_move({HeartbeatWatch{&record, device, inode}})[0];
}

}  // namespace common
