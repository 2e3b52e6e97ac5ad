// Command-line option reader shared by latbreak and ivtally.
//
// Each option is one argument name=value, found by a plain substring search; the first
// argument that contains the name wins. The text after its first '=' (or the whole
// argument when it has none) is read with the stream's formatted extraction, so a
// malformed value becomes a value by the stream's rules and nothing is ever reported.
// The three steps are written once here; whoever else asks which argument gave an option,
// or its text (latbreak's notices), asks through them.
#pragma once

#include <sstream>
#include <string>

namespace common {

// Whether `argument` names option `name`: it contains the name anywhere, case-sensitively.
inline bool names_option(const std::string& argument, const std::string& name)
{
    return argument.find(name) != std::string::npos;
}

// The text an argument gives its option: after its first '=', or all of it without one.
inline std::string option_text(const std::string& argument)
{
    const std::string::size_type p = argument.find('=');
    return p == std::string::npos ? argument : argument.substr(p + 1);
}

// The index in argv of the first argument (from 1) that names `name`; 0 when none does.
inline int first_argument_naming(int argc, char** argv, const std::string& name)
{
    for (int i = 1; i < argc; ++i)
        if (names_option(argv[i], name))
            return i;
    return 0;
}

template <typename T>
void get_from_command_line(int argc, char** argv, std::string name, T& value)
{
    const int i = first_argument_naming(argc, argv, name);
    std::stringstream in(i > 0 ? option_text(argv[i]) : std::string());
    in >> value;
}

}  // namespace common
