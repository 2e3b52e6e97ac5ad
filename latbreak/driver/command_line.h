// The command line read once: every option's value as get_from_command_line reads it, and for
// every name (the list's and resume) the argument that gave it and its text as typed. The
// notices, the texts they quote, the refusal and the threads' notice all come from this one
// value; the options as the run uses them from effective_options.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "latbreak/options.h"

namespace latbreak {

class CommandLine {
public:
    // One name as the arguments give it.
    class Named {
    public:
        std::string name;
        int argument = -1;  // index into arguments() of the first that names it; -1: none does
        std::string text;   // that argument's text as the reader takes it; "" when none
    };

    CommandLine(int argc, char** argv);

    const Options& options() const { return options_; }  // as read, steps not clamped
    bool resume() const { return resume_; }
    const std::vector<std::string>& arguments() const { return arguments_; }  // without the program
    // Every option of the list, then resume.
    const std::vector<Named>& named() const { return named_; }
    // Indices into named() of the names argument k contains, in the list's order.
    const std::vector<std::size_t>& names_in(std::size_t k) const { return names_in_[k]; }
    // The text of option `name` as typed ("" when no argument names it).
    const std::string& typed(const std::string& name) const;

private:
    Options options_;
    bool resume_ = false;
    std::vector<std::string> arguments_;
    std::vector<Named> named_;
    std::vector<std::vector<std::size_t>> names_in_;
};

// The options as the run uses them: steps clamped to the sizes the lattices support.
Options effective_options(const Options& given);

}  // namespace latbreak
