// Fuzzes the catalogue reader: every line of the input goes through the fast parser and
// through the string stream, which must agree on the decision and bit for bit on both
// numbers; then the whole input is read as a catalogue file by the buffered reader and by
// the string-stream reader, which must build the same store. Last, the part of the input
// that ivcat would copy as one IV file must read back, under a curve-start line, as exactly
// the data lines ivcat counted, the last of them the zero record when ivcat says it closes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "common/iv_line.h"
#include "ivtally/iv_storage.h"
#include "ivtally/ivcat.h"

using namespace ivtally;

using common::read_iv_pair;
using common::read_iv_pair_stream;

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::cerr << "catalogue check failed: " << what << std::endl;
        std::abort();
    }
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Stores kept across runs and emptied before each: building one reserves room for a
// full-size catalogue, far too slow to repeat per input.
IVstorage& empty_store(int which)
{
    static IVstorage stores[2];
    IVstorage& s = stores[which];
    s.curve_count = 0;
    s.currents.clear();
    s.voltages.clear();
    s.curve_starts.clear();
    return s;
}

const std::string& scratch_file()
{
    static const std::string path = "/tmp/catalogue_fuzz_" + std::to_string(getpid());
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::size_t start = 0;
    while (start <= size) {
        std::size_t stop = start;
        while (stop < size && text[stop] != '\n')
            ++stop;
        const std::string line(text + start, stop - start);
        double v1 = 0, i1 = 0, v2 = 0, i2 = 0;
        const bool fast = read_iv_pair(line.data(), line.data() + line.size(), v1, i1);
        const bool slow = read_iv_pair_stream(line, v2, i2);
        check(fast == slow, "decision");
        if (fast)
            check(same_bits(v1, v2) && same_bits(i1, i2), "values");
        start = stop + 1;
    }

    std::FILE* f = std::fopen(scratch_file().c_str(), "wb");
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    IVstorage& a = empty_store(0);
    IVstorage& b = empty_store(1);
    a.import_iv_from_ivcat_to_storage(scratch_file());
    import_iv_with_string_streams(b, scratch_file(), std::cerr);
    check(a.curve_count == b.curve_count, "curve count");
    check(a.curve_starts == b.curve_starts, "curve starts");
    check(a.voltages.size() == b.voltages.size() && a.currents.size() == b.currents.size(), "points");
    check(std::memcmp(a.voltages.data(), b.voltages.data(), a.voltages.size() * sizeof(float)) == 0, "voltages");
    check(std::memcmp(a.currents.data(), b.currents.data(), a.currents.size() * sizeof(float)) == 0, "currents");

    const IVContent content = examine_iv_text(text, size);
    check(content.bytes <= size && (content.bytes == 0 || text[content.bytes - 1] == '\n'), "copied part");
    f = std::fopen(scratch_file().c_str(), "wb");
    std::fwrite("#\n", 1, 2, f);
    std::fwrite(data, 1, content.bytes, f);
    std::fclose(f);
    IVstorage& c = empty_store(0);
    c.import_iv_from_ivcat_to_storage(scratch_file());
    check(c.curve_count == 1 && c.voltages.size() == content.lines, "copied lines read back");
    if (closed_by_zero_record(content))
        check(content.lines >= 2 && c.voltages.back() == 0 && c.currents.back() == 0, "closing record");
    std::remove(scratch_file().c_str());
    return 0;
}
