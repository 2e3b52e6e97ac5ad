/*
 * Serves lines as pointers straight into one buffer instead of copying them out. Each call
 * searches the bytes not yet searched; only when they hold no newline does it move the unfinished
 * line to the front, double a full buffer and read again. The position kept between calls
 * satisfies start + scanned <= filled.
 */
#include "ivtally/line_reader.h"

#include <cstring>

namespace ivtally {

// A size of 0 becomes 1, since doubling 0 would never make room for a read.
LineReader::LineReader(const std::string& path, std::size_t buffer_size)
    : buffer(buffer_size > 0 ? buffer_size : 1)
{
    file = std::fopen(path.c_str(), "r");
}

LineReader::~LineReader()
{
    if (file)
        std::fclose(file);
}

bool LineReader::next(const char*& begin, const char*& end)
{
    if (!file)
        return false;
    for (;;) {
        char* base = buffer.data();
        const std::size_t from = start + scanned;
        if (const void* nl = std::memchr(base + from, '\n', filled - from)) {
            begin = base + start;
            end = static_cast<const char*>(nl);
            start = static_cast<std::size_t>(end - base) + 1;
            scanned = 0;
            terminated = true;
            return true;
        }
        // The next search begins at the new bytes, so a long line is not searched again after each
        // read.
        scanned = filled - start;
        if (at_end) {
            // After a read error the unfinished tail is dropped, as getline drops it.
            if (start == filled || std::ferror(file))
                return false;
            begin = base + start;
            end = base + filled;
            start = filled;
            scanned = 0;
            terminated = false;
            return true;
        }
        // Keep the unfinished line, move it to the front and read more after it.
        if (start > 0) {
            std::memmove(base, base + start, filled - start);
            filled -= start;
            start = 0;
        }
        if (filled == buffer.size())
            buffer.resize(buffer.size() * 2);
        const std::size_t got = std::fread(buffer.data() + filled, 1, buffer.size() - filled, file);
        filled += got;
        if (got == 0)
            at_end = true;
    }
}

}  // namespace ivtally
