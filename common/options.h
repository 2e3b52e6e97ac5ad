// Command-line option reader shared by latbreak and ivtally.
//
// Each option is one argument name=value, found by a plain substring search; the first
// argument that contains the name wins. The text after its first '=' (or the whole
// argument when it has none) is read with the stream's formatted extraction, so a
// malformed value becomes a value by the stream's rules and nothing is ever reported.
#pragma once

#include <sstream>
#include <string>

namespace common {

template <typename T>
void get_from_command_line(int argc, char** argv, std::string name, T& value)
{
    std::string text;
    for (int i = 1; i < argc; ++i) {
        std::string arg(argv[i]);
        if (arg.find(name) != std::string::npos) {
            std::string::size_type p = arg.find('=');
            text = (p == std::string::npos) ? arg : arg.substr(p + 1);
            break;
        }
    }
    std::stringstream in(text);
    in >> value;
}

}  // namespace common
