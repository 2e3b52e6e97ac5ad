// How far one network of a run got, as the run record says it: an enum with the exact
// words latbreak writes and their parser, so that no reader compares prefixes of its own.
#pragma once

#include <string>

namespace common {

enum class NetworkStatus {
    running,          // "running"
    lost_conduction,  // "lost conduction at iter <i>": the curve is finished
    niter_reached,    // "niter reached"
    failed,           // "failed: <reason>"
    out_of_memory,    // "out of memory"
    interrupted,      // "interrupted"
    unknown,          // any other text (kept in `text` so that it is written back as read)
};

class NetworkState {
public:
    NetworkStatus status = NetworkStatus::running;
    unsigned long iteration = 0;  // lost_conduction: the step at which it was lost
    std::string text;             // failed: the reason; unknown: the whole text as read
};

// The record's words for a state.
std::string status_text(const NetworkState& state);
// The state those words say; anything else is unknown, never an error.
NetworkState parse_status(const std::string& text);

}  // namespace common
