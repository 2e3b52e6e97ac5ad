#include "common/iv_line.h"

#include <charconv>
#include <cstdint>
#include <sstream>
#include <system_error>

namespace common {

namespace {

// The classic locale's white space, the only characters the extractor skips.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal order of magnitude of a well-formed token's value: the power of ten of its first
// non-zero digit. Only its sign matters (it tells an overflow from an underflow), so the
// arithmetic saturates instead of wrapping on absurd exponents or digit counts.
std::int64_t decimal_order(const char* p, const char* end)
{
    const std::int64_t cap = std::int64_t(1) << 40;
    std::int64_t order = 0;
    bool leading = true;  // no non-zero digit seen yet
    bool fraction = false;
    for (; p != end && *p != 'e' && *p != 'E'; ++p) {
        if (*p == '.') {
            fraction = true;
        } else if (leading) {
            if (*p != '0') {
                leading = false;
                order = fraction ? order - 1 : 0;
            } else if (fraction && order > -cap) {
                --order;
            }
        } else if (!fraction && order < cap) {
            ++order;
        }
    }
    if (p != end) {
        ++p;
        bool negative = false;
        if (*p == '+' || *p == '-')
            negative = *p++ == '-';
        std::int64_t exponent = 0;
        for (; p != end && exponent < cap; ++p)
            exponent = exponent * 10 + (*p - '0');
        order += negative ? -exponent : exponent;
    }
    return order;
}

// One extraction of a double starting at p. Returns where the extractor stops, or nullptr
// when the extraction fails.
const char* read_number(const char* p, const char* end, double& value)
{
    while (p != end && is_blank(*p))
        ++p;
    if (p == end)
        return nullptr;

    const char* token = p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const char* unsigned_part = p;
    bool mantissa_digit = false;
    bool point = false;
    bool exponent = false;
    bool exponent_digit = false;
    while (p != end) {
        const char c = *p;
        if (is_digit(c)) {
            (exponent ? exponent_digit : mantissa_digit) = true;
        } else if (c == '.' && !point && !exponent) {
            point = true;
        } else if ((c == 'e' || c == 'E') && !exponent && mantissa_digit) {
            exponent = true;
            if (++p != end && (*p == '+' || *p == '-'))
                ++p;
            continue;
        } else {
            break;
        }
        ++p;
    }
    // The extractor hands the gathered token to strtod, which must take all of it.
    if (!mantissa_digit || (exponent && !exponent_digit))
        return nullptr;

    // from_chars takes '-' but not '+'.
    const char* first = negative ? token : unsigned_part;
    const std::from_chars_result r = std::from_chars(first, p, value);
    if (r.ec == std::errc::result_out_of_range) {
        // strtod gives +-HUGE_VAL on overflow, which the extractor rejects, and a signed
        // zero on underflow, which it keeps.
        if (decimal_order(unsigned_part, p) >= 0)
            return nullptr;
        value = negative ? -0.0 : 0.0;
        return p;
    }
    if (r.ec != std::errc() || r.ptr != p)
        return nullptr;
    return p;
}

}  // namespace

bool read_iv_pair(const char* begin, const char* end, double& voltage, double& current)
{
    const char* p = read_number(begin, end, voltage);
    return p && read_number(p, end, current);
}

bool is_whole_iv_line(const char* begin, const char* end, double& voltage, double& current)
{
    const char* p = read_number(begin, end, voltage);
    p = p ? read_number(p, end, current) : nullptr;
    if (!p)
        return false;
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\r'))
        ++p;
    return p == end;
}

bool read_iv_pair_stream(const std::string& line, double& voltage, double& current)
{
    std::istringstream in(line);
    in >> voltage;
    if (in.fail())
        return false;
    in >> current;
    return !in.fail();
}

}  // namespace common
