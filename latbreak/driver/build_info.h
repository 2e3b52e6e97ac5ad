// What the run record says about the build: its version and instruction-set flavour.
#pragma once

#include <string>

namespace latbreak {

// This build's version and instruction-set flavour.
std::string build_version();
std::string build_isa();

}  // namespace latbreak
