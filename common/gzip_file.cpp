// gzip files read piece by piece through zlib, opened without following a link.
#include "common/gzip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace common {

GzipReader::GzipReader(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        error = errno;
        result = ReadResult::cannot_open;
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        result = ReadResult::not_regular;
        return;
    }
    gzFile f = gzdopen(fd, "rb");
    if (!f) {
        error = errno ? errno : ENOMEM;
        close(fd);
        result = ReadResult::cannot_open;
        return;
    }
    file = f;
    // zlib passes a file without a gzip header through unchanged; such a file is no
    // compressed edge list. Asked before the first read, this reads the header.
    if (gzdirect(f))
        why = "not a gzip file";
}

GzipReader::~GzipReader()
{
    if (file)
        gzclose_r(static_cast<gzFile>(file));
}

long GzipReader::read(char* data, std::size_t size)
{
    if (!file || !why.empty())
        return -1;
    gzFile f = static_cast<gzFile>(file);
    std::size_t got = 0;
    while (got < size) {
        const unsigned ask = static_cast<unsigned>(std::min<std::size_t>(size - got, INT_MAX));
        const int n = gzread(f, data + got, ask);
        if (n < 0)
            break;
        got += static_cast<std::size_t>(n);
        if (n == 0 || static_cast<unsigned>(n) < ask)
            break;
    }
    int code = Z_OK;
    const char* message = gzerror(f, &code);
    if (code != Z_OK) {
        // A stream cut short reads to its last whole block, then says so here.
        // zlib's words begin with the name it knows the file by ("<fd:5>: ").
        std::string words = message ? message : "damaged";
        const std::size_t named = words.rfind("<fd:", 0) == 0 ? words.find(": ") : std::string::npos;
        if (named != std::string::npos)
            words.erase(0, named + 2);
        why = code == Z_ERRNO ? std::string(std::strerror(errno)) : "not a whole gzip file (" + words + ")";
        return -1;
    }
    return static_cast<long>(got);
}

}  // namespace common
