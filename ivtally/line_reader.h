// Buffered line-by-line reading of a text file, for catalogues far larger than any line.
//
// Lines end at '\n', which is not part of the line; a last line without one is still
// returned, as std::getline does, unless a read error cut it. End of file and a read error
// both end the reading.
// A line may be of any length: the buffer grows to hold the longest one. The file is read
// with std::fread, which reports a read error (on a folder, say) as a short count, where
// a filebuf would throw.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace ivtally {

class LineReader {
public:
    // Opens the path for reading as text, as std::ifstream would.
    explicit LineReader(const std::string& path, std::size_t buffer_size = std::size_t(1) << 20);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool is_open() const { return file != nullptr; }

    // The next line as [begin, end), valid until the following call; false when none is left.
    bool next(const char*& begin, const char*& end);

    std::FILE* file = nullptr;
    std::vector<char> buffer;
    std::size_t start = 0;    // first byte of the unread part
    std::size_t scanned = 0;  // bytes from start already known to hold no '\n'
    std::size_t filled = 0;   // bytes of buffer holding file data
    bool at_end = false;
    bool terminated = false;  // whether the line from the last next() ended with '\n'
};

}  // namespace ivtally
