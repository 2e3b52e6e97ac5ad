// latbreak's options: their values, defaults and meanings in one list.
//
// `for_each_option` is that list. The reader, the usage text, the run record and the
// fuzz target all walk it, so an option is added in one place and read, shown and
// recorded alike everywhere.
#pragma once

#include <string>

#include "common/options.h"

namespace latbreak {

class Options {
public:
    unsigned long seed = 1;
    unsigned steps = 4;
    char type = 's';
    double weik = 4.0;
    unsigned niter = 1;
    unsigned networks = 1;
    bool storeiv = true;
    unsigned precr = 0;
    std::string solver = "incremental";  // "full": refactorise on every step
    unsigned threads = 0;                // threads per rank; 0 (or text) chooses automatically
    // Go on with the run whose files are in the folder. Read apart from the list: a
    // stream reads "true" as false, and this option must never be off by accident.
    bool resume = false;
};

// Any argument that contains "resume" turns it on unless its value is 0, false or no
// (resume, --resume, resume=1, resume=yes all resume).
inline bool resume_requested(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg(argv[i]);
        if (arg.find("resume") == std::string::npos)
            continue;
        const std::string::size_type eq = arg.find('=');
        const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
        return !(value == "0" || value == "false" || value == "no");
    }
    return false;
}

// Calls f(name, value, meaning) for every option, in the order they are read. Works on a
// const Options too (value is then a const reference).
template <class O, class F>
void for_each_option(O& o, F&& f)
{
    f("seed", o.seed, "base seed; rank r uses seed*1000 + r (modulo 2^64)");
    f("steps", o.steps, "hierarchy levels, 2..8; the lattice side is 2^steps");
    f("type", o.type, "upper lattice: r reference, s shuffled hierarchical, n shuffled non-hierarchical,\n"
                    "h or any other letter deterministic hierarchical");
    f("weik", o.weik, "Weibull shape of the thresholds (mean 1)");
    f("niter", o.niter, "most fuses broken per network (above the link count: until conduction is lost)");
    f("networks", o.networks, "networks per rank, one after another");
    f("storeiv", o.storeiv, "0 turns the IV files off");
    f("precr", o.precr, "precrack length in rows of the interface");
    f("solver", o.solver, "incremental, or full (refactorise on every step)");
    f("threads", o.threads, "threads per rank; 0 chooses automatically");
}

// Every option of the list from the command line over the values `o` holds.
inline void read_options(int argc, char** argv, Options& o)
{
    for_each_option(o, [&](const char* name, auto& value, const char*) {
        common::get_from_command_line(argc, argv, name, value);
    });
    o.resume = resume_requested(argc, argv);
}

// Defaults, then every option from the command line in the order of the list.
inline Options read_options(int argc, char** argv)
{
    Options o;
    read_options(argc, argv, o);
    return o;
}

}  // namespace latbreak
