// Fuzzes the run record's reader and the bounded reading under it. The input, as a file, is
// read with a line limit taken from its first byte: the reader must stop exactly at the
// first line beyond the limit, keeping the whole lines before it, or return the file whole.
// Then it is read as a run record: whatever it holds, the reader answers without a crash,
// and a record it accepts, written again, reads back to the same text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/regular_file.h"
#include "common/run_record.h"

using namespace common;

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::cerr << "run record check failed: " << what << std::endl;
        std::abort();
    }
}

// The input written to a file of this process's own, once per run.
const std::string& scratch()
{
    static const std::string path = "/tmp/fuzz_run_record." + std::to_string(static_cast<long>(getpid()));
    return path;
}

bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = scratch();
    if (!write_file(path, data, size))
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The bounded reading, against the lines counted here.
    const std::size_t limit = size ? 1 + data[0] % 64 : 1;
    std::string text;
    int e = 0;
    std::size_t long_line = 0;
    const ReadResult r = read_regular_file(path, text, e, true, limit, &long_line);
    std::size_t line = 1, start = 0, kept = 0, first_long = 0;
    for (std::size_t at = 0; at <= size && !first_long; ++at) {
        if (at == size || input[at] == '\n') {
            if (at - start > limit)
                first_long = line;
            else if (at < size)
                kept = at + 1;
            start = at + 1;
            ++line;
        } else if (at - start + 1 > limit) {
            first_long = line;
        }
    }
    if (first_long) {
        check(r == ReadResult::line_too_long, "a long line not refused");
        check(long_line == first_long, "the long line's number");
        check(text == input.substr(0, kept), "the whole lines before the long one");
    } else {
        check(r == ReadResult::ok, "a file within the limit refused");
        check(text == input, "the file not read whole");
    }

    // The record.
    RunRecord record;
    std::string error;
    if (read_run_record(path, record, error)) {
        const std::string once = record.json();
        check(write_file(path, reinterpret_cast<const std::uint8_t*>(once.data()), once.size()), "rewrite");
        RunRecord again;
        check(read_run_record(path, again, error), "a record written does not read back");
        check(again.json() == once, "a record written reads back to another text");
    } else {
        check(!error.empty(), "a refusal without its reason");
    }
    std::remove(path.c_str());
    return 0;
}
