// The two leading numbers of an IV line (a catalogue data line), read as the standard
// stream reads them: the one grammar of an IV line, for ivtally, ivcat and latbreak's resume.
//
// `read_iv_pair` is the fast path: it scans the characters by libstdc++'s grammar for a
// double (optional sign, digits with at most one '.', then 'e' or 'E' with an optional
// sign, the exponent only after a mantissa digit) and converts the token with
// std::from_chars. It accepts exactly the lines on which `std::istringstream(line) >> v >> i`
// succeeds and yields the same two doubles: "inf", "nan" and hex are not numbers, "1e" and
// "1e+" fail, a value beyond the double range fails, one that underflows becomes a signed
// zero, and the second number starts wherever the first token stopped ("1.5.3 2" gives 1.5
// and .3). `read_iv_pair_stream` is that string-stream reading itself, kept as the oracle.
#pragma once

#include <string>

namespace common {

// True when [begin, end) starts with two readable numbers; they go to voltage and current.
// On false the outputs hold unspecified values.
bool read_iv_pair(const char* begin, const char* end, double& voltage, double& current);

// A line as latbreak writes it: two finite numbers by the grammar above and then only blanks
// (' ', '\t', '\r') up to end.
bool is_whole_iv_line(const char* begin, const char* end, double& voltage, double& current);

// The same decision and values through a fresh std::istringstream over the line.
bool read_iv_pair_stream(const std::string& line, double& voltage, double& current);

}  // namespace common
