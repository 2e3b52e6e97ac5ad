// latbreak's options: the record's list (common/option_schema.h) read from the command line.
//
// Every option of the list is read by get_from_command_line, in the list's order, over the
// values it holds. `resume` is read apart and is not recorded: it tells the run what to do
// with the folder, not what to compute.
#pragma once

#include <string>

#include "common/option_schema.h"
#include "common/options.h"

namespace latbreak {

using Options = common::OptionValues;
using common::for_each_option;

// The one option outside the list.
inline const char* const resume_option = "resume";

// The first argument that contains "resume" turns it on unless its value is 0, false or no
// (resume, --resume, resume=1, resume=yes all resume). A stream reads "true" as false, and
// this option must never be off by accident. (An argument without '=' holds "resume", so its
// text is never one of the three.)
inline bool resume_requested(int argc, char** argv)
{
    const int i = common::first_argument_naming(argc, argv, resume_option);
    if (i == 0)
        return false;
    const std::string value = common::option_text(argv[i]);
    return !(value == "0" || value == "false" || value == "no");
}

// Every option of the list from the command line over the values `o` holds.
inline void read_options(int argc, char** argv, Options& o)
{
    for_each_option(o, [&](const common::OptionInfo& option, auto& value) {
        common::get_from_command_line(argc, argv, option.name, value);
    });
}

// Defaults, then every option from the command line in the order of the list.
inline Options read_options(int argc, char** argv)
{
    Options o;
    read_options(argc, argv, o);
    return o;
}

}  // namespace latbreak
