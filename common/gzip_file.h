// Reading a gzip file (the compressed edge list `scripts/study compact` leaves in place of
// the plain one) piece by piece with zlib, opened as read_regular_file opens a file: never
// through a link, never blocking on a FIFO, refused when it is no regular file. The caller
// asks for as much as it wants and no more, so a small planted file that inflates to
// gigabytes is never inflated further than the text it is compared with.
#pragma once

#include <cstddef>
#include <string>

#include "common/regular_file.h"

namespace common {

class GzipReader {
public:
    explicit GzipReader(const std::string& path);
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;
    ~GzipReader();

    // ok once open; cannot_open (error_number() says why, ENOENT when missing) or not_regular.
    ReadResult opened() const { return result; }
    int error_number() const { return error; }

    // Up to size bytes of the decompressed text into data, fewer only at its end (0 there);
    // -1 when the file is not a whole gzip stream (damaged, cut short, or no gzip at all) or
    // cannot be read, with the reason in problem().
    long read(char* data, std::size_t size);
    const std::string& problem() const { return why; }

private:
    void* file = nullptr;  // zlib's gzFile, kept out of this header
    ReadResult result = ReadResult::ok;
    int error = 0;
    std::string why;
};

}  // namespace common
