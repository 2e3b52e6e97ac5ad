// What the run record says about the build, and the options as the run uses them.
#pragma once

#include <string>

#include "latbreak/options.h"

namespace latbreak {

// The options as the run uses them: steps clamped to the sizes the lattices support.
Options effective_options(const Options& given);

// This build's version and instruction-set flavour.
std::string build_version();
std::string build_isa();

}  // namespace latbreak
