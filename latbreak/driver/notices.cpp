/*
 * Composes the words shown to the user and returns them; nothing here prints, so the caller picks
 * the stream. The check for help and version reads the raw arguments and needs no CommandLine. The
 * notices and the refusal judge the values as parsed but quote the text as typed. An empty list or
 * an empty refusal means there is nothing to say.
 */
#include "latbreak/driver/notices.h"

#include <sstream>


namespace latbreak {

// Only a whole argument matches, and the first match in argument order wins: --version --help
// gives the version.
EarlyExit early_exit(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help")
            return EarlyExit::usage;
        if (a == "--version")
            return EarlyExit::version;
    }
    return EarlyExit::none;
}

std::string usage_text()
{
    std::ostringstream text;
    text << "usage: mpirun [-np N] latbreak [name=value ...]\n"
            "Breaks disordered 3D fuse networks and writes, per rank and network, the edge list,\n"
            "the current-voltage record and the broken edges into the working directory.\n\n"
            "  option   default      meaning\n";
    const Options defaults;
    for_each_option(defaults, [&](const common::OptionInfo& option, const auto& value) {
        std::ostringstream shown;
        shown << std::boolalpha << value;
        std::string v = shown.str();
        if (v == "true")
            v = "1";
        else if (v == "false")
            v = "0";
        std::string line = "  " + std::string(option.name);
        // The columns follow the heading: defaults start at 11, meanings at 24. The name networks
        // ends at 10 and keeps one space; resize would cut a name longer than 9 characters.
        line.resize(11, ' ');
        line += v;
        if (line.size() < 24)
            line.resize(24, ' ');
        else
            line += ' ';
        // A meaning's further lines start under its first.
        std::string said = option.meaning;
        // After the insertion the further line's text starts at at + 25 (the newline, then 24
        // spaces), so the search goes on from there.
        for (std::string::size_type at = said.find('\n'); at != std::string::npos; at = said.find('\n', at + 25))
            said.insert(at + 1, 24, ' ');
        text << line << said << "\n";
    });
    text << "  resume   0            1: go on with the run whose files are in this folder (see the README)\n";
    text << "\nEach option is one argument name=value; the first argument that contains the name\n"
            "counts. Unknown arguments are ignored (with a notice on standard error).\n"
            "Study plans (scripts/study) take type h, s, n or r: h stands for every other letter.\n";
    return text.str();
}

namespace {

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

}  // namespace

std::vector<std::string> command_line_notices(const CommandLine& command_line, int ranks)
{
    std::vector<std::string> lines;
    const std::vector<std::string>& arguments = command_line.arguments();
    const std::vector<CommandLine::Named>& named = command_line.named();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        const std::vector<std::size_t>& found = command_line.names_in(i);
        // named[k].argument is the first argument holding the name, so a different index means
        // this one comes later. It cannot be -1 here, since this argument holds the name. A third
        // mention is again set against the first.
        for (const std::size_t k : found)
            if (named[k].argument != static_cast<int>(i))
                lines.push_back("latbreak: option " + named[k].name + " is given twice (" +
                                quoted(arguments[static_cast<std::size_t>(named[k].argument)]) + ", then " + quoted(a) +
                                "); only the first counts\n");
        if (found.empty()) {
            lines.push_back("latbreak: argument " + quoted(a) + " names no option; ignored\n");
        } else if (found.size() > 1) {
            std::string list;
            for (const std::size_t k : found)
                list += (list.empty() ? "" : ", ") + named[k].name;
            lines.push_back("latbreak: argument " + quoted(a) + " holds several options (" + list +
                            "); each reads the text after the first \"=\", " + quoted(common::option_text(a)) +
                            "; give each option as an argument of its own\n");
        }
    }
    const Options& given = command_line.options();
    // Clamping shows as a difference from the value read. The 2..8 in the text repeats the limits
    // effective_options applies, so the two must change together.
    const unsigned steps = effective_options(given).steps;
    if (steps != given.steps)
        lines.push_back("latbreak: steps=" + command_line.typed("steps") + " is outside 2..8; the lattices use steps=" +
                        std::to_string(steps) + "\n");
    // The count is unsigned but read as a signed int: 2^31 and up are negative.
    if (static_cast<int>(given.networks) <= 0)
        lines.push_back("latbreak: networks=" + command_line.typed("networks") + " runs no network\n");
    // Ranks count from 0, so 1000 of them still fit: with seed 1 the last gets 1999. Rank 1000
    // would get 2000, which is also seed 2, rank 0.
    if (ranks > 1000)
        lines.push_back("latbreak: " + std::to_string(ranks) +
                        " ranks: the combined seed is seed*1000 + rank, so ranks 1000 and above repeat the networks "
                        "of a run with the next seed\n");
    return lines;
}

std::string network_refusal(const CommandLine& command_line)
{
    // Asking for > 0, not rejecting <= 0, refuses a NaN too, since that comparison is false for
    // it.
    return command_line.options().weik > 0 ? ""
                                           : "weik=" + command_line.typed("weik") + " is not a positive number";
}

std::string network_name(int network, int networks)
{
    return "network " + std::to_string(network) + " (" + std::to_string(network + 1) + " of " +
           std::to_string(networks) + ")";
}

std::string unfinished_notice(int network, int networks, unsigned niter)
{
    return "latbreak: " + network_name(network, networks) + ": niter=" + std::to_string(niter) +
           " reached before conduction was lost (" + std::to_string(niter) +
           " fuses broken); its curve is unfinished\n";
}

}  // namespace latbreak
