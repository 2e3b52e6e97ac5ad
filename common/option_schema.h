// The simulator's options as its run record holds them: names, types, defaults, meanings,
// and what each decides, which is what a resume may do with it.
//
// `for_each_option` is the one list. latbreak reads its command line along it
// (latbreak/options.h) and shows it as usage; the record writes and reads it (run_record.h);
// a resume compares along it; ivcat groups runs by its lattice options.
#pragma once

#include <string>

namespace common {

// What an option decides. A resume names its differences in this order, then in the list's.
enum class OptionKind {
    draws,    // which networks the generator draws: a resume must keep it
    lattice,  // which lattices, hence the distribution of strengths: a resume must keep it
    files,    // which files the run writes: a resume must keep it
    extent,   // how far the run goes: a resume may only grow it
    method,   // how the same results are computed: a resume may change it
};

// The options' values, at their defaults until read or set.
class OptionValues {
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
};

// One entry of the list besides its value.
class OptionInfo {
public:
    const char* name;
    OptionKind kind;
    const char* meaning;  // the usage text's line (a further line starts after '\n')
};

// Calls f(info, member) for every option, member pointing into OptionValues, in the order
// latbreak reads them.
template <class F>
void for_each_option_member(F&& f)
{
    using K = OptionKind;
    using V = OptionValues;
    f(OptionInfo{"seed", K::draws, "base seed; rank r uses seed*1000 + r (modulo 2^64)"}, &V::seed);
    f(OptionInfo{"steps", K::lattice, "hierarchy levels, 2..8; the lattice side is 2^steps"}, &V::steps);
    f(OptionInfo{"type", K::lattice,
                 "upper lattice: r reference, s shuffled hierarchical, n shuffled non-hierarchical,\n"
                 "h or any other letter deterministic hierarchical"},
      &V::type);
    f(OptionInfo{"weik", K::lattice, "Weibull shape of the thresholds (mean 1)"}, &V::weik);
    f(OptionInfo{"niter", K::extent,
                 "most fuses broken per network (above the link count: until conduction is lost)"},
      &V::niter);
    f(OptionInfo{"networks", K::extent, "networks per rank, one after another"}, &V::networks);
    f(OptionInfo{"storeiv", K::files, "0 turns the IV files off"}, &V::storeiv);
    f(OptionInfo{"precr", K::lattice, "precrack length in rows of the interface"}, &V::precr);
    f(OptionInfo{"solver", K::method, "incremental, or full (refactorise on every step)"}, &V::solver);
    f(OptionInfo{"threads", K::method, "threads per rank; 0 chooses automatically"}, &V::threads);
}

// Calls f(info, value) for every option of `o` in that order. Works on a const OptionValues
// too (value is then a const reference).
template <class O, class F>
void for_each_option(O& o, F&& f)
{
    for_each_option_member([&](const OptionInfo& info, auto member) { f(info, o.*member); });
}

}  // namespace common
