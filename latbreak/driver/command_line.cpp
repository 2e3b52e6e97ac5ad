// The one pass over the command line, through the reader's own steps (common/options.h).
#include "latbreak/driver/command_line.h"

#include "latbreak/lattice/lattice.h"

namespace latbreak {

// Records for each option, and for resume, which argument names it and with what text, then builds
// the reverse table from each argument to the options it names.
CommandLine::CommandLine(int argc, char** argv)
    : options_(read_options(argc, argv)),
      resume_(resume_requested(argc, argv)),
      arguments_(argv + 1, argv + argc)
{
    const auto add = [&](const char* name) {
        Named n;
        n.name = name;
        // argv counts the program name but arguments_ does not, so argv[3] is stored as argument
        // 2.
        const int i = common::first_argument_naming(argc, argv, name);
        if (i > 0) {
            n.argument = i - 1;
            n.text = common::option_text(argv[i]);
        }
        named_.push_back(n);
    };
    for_each_option(options_, [&](const common::OptionInfo& option, const auto&) { add(option.name); });
    add(resume_option);
    names_in_.resize(arguments_.size());
    // The entries are positions in named_, so named_ must be complete and keep its order from here
    // on.
    for (std::size_t k = 0; k < arguments_.size(); ++k)
        for (std::size_t j = 0; j < named_.size(); ++j)
            if (common::names_option(arguments_[k], named_[j].name))
                names_in_[k].push_back(j);
}

const std::string& CommandLine::typed(const std::string& name) const
{
    // Static because the caller receives a reference that must outlive this call.
    static const std::string none;
    for (const Named& n : named_)
        if (n.name == name)
            return n.text;
    return none;
}

Options effective_options(const Options& given)
{
    Options o = given;
    o.steps = static_cast<unsigned>(clamp_steps(static_cast<int>(given.steps)));
    return o;
}

}  // namespace latbreak
