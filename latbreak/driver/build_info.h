// What the run record says about the build and the host, and the options as the run uses them.
#pragma once

#include <string>

#include "latbreak/options.h"

namespace latbreak {

// The options as the run uses them: steps clamped to the sizes the lattices support.
Options effective_options(const Options& given);

// This build's version and instruction-set flavour, and the host's name.
std::string build_version();
std::string build_isa();
std::string host_name();

}  // namespace latbreak
