// The build's version and flavour (compiled once per instruction-set target).
#include "latbreak/driver/build_info.h"

#include "latbreak_version.h"

namespace latbreak {

std::string build_version()
{
    return LATBREAK_VERSION;
}

std::string build_isa()
{
    return LATBREAK_ISA;
}

}  // namespace latbreak
