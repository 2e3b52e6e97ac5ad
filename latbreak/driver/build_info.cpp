// The build's version and flavour, the host's name, the effective options.
#include "latbreak/driver/build_info.h"


#include "latbreak/lattice/lattice.h"
#include "latbreak_version.h"

namespace latbreak {

Options effective_options(const Options& given)
{
    Options o = given;
    o.steps = static_cast<unsigned>(clamp_steps(static_cast<int>(given.steps)));
    return o;
}

std::string build_version()
{
    return LATBREAK_VERSION;
}

std::string build_isa()
{
    return LATBREAK_ISA;
}

}  // namespace latbreak
