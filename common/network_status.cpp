// The status words of the run record and their parser.
#include "common/network_status.h"

namespace common {

namespace {

// Shared by status_text and parse_status, so the words written and the words recognised cannot
// drift apart. The trailing space belongs to the prefix: the number starts right after it.
const std::string lost_prefix = "lost conduction at iter ";
const std::string failed_prefix = "failed: ";

}  // namespace

std::string status_text(const NetworkState& state)
{
    switch (state.status) {
    case NetworkStatus::running: return "running";
    case NetworkStatus::lost_conduction: return lost_prefix + std::to_string(state.iteration);
    case NetworkStatus::niter_reached: return "niter reached";
    case NetworkStatus::failed: return failed_prefix + state.text;
    case NetworkStatus::out_of_memory: return "out of memory";
    case NetworkStatus::interrupted: return "interrupted";
    // Leaves the switch for the return of the kept text, so unrecognised words are written back
    // unchanged.
    case NetworkStatus::unknown: break;
    }
    return state.text;
}

NetworkState parse_status(const std::string& text)
{
    NetworkState s;
    // A fresh NetworkState is already running, with iteration 0 and no text.
    if (text == "running")
        return s;
    if (text == "niter reached") {
        s.status = NetworkStatus::niter_reached;
        return s;
    }
    if (text == "out of memory") {
        s.status = NetworkStatus::out_of_memory;
        return s;
    }
    if (text == "interrupted") {
        s.status = NetworkStatus::interrupted;
        return s;
    }
    // An empty reason still counts as failed, with empty text.
    if (text.compare(0, failed_prefix.size(), failed_prefix) == 0) {
        s.status = NetworkStatus::failed;
        s.text = text.substr(failed_prefix.size());
        return s;
    }
    // A bare prefix without a number falls through to unknown. At most 19 digits are taken, since
    // 9999999999999999999 is below 2^64 and cannot wrap a 64-bit unsigned long.
    if (text.compare(0, lost_prefix.size(), lost_prefix) == 0 && text.size() > lost_prefix.size() &&
        text.size() - lost_prefix.size() <= 19) {
        unsigned long i = 0;
        bool digits = true;
        for (std::size_t k = lost_prefix.size(); k < text.size() && digits; ++k) {
            digits = text[k] >= '0' && text[k] <= '9';
            // "120" builds 1, 12, 120. A non-digit spoils i, but digits is then false and i is
            // dropped.
            i = i * 10 + static_cast<unsigned long>(text[k] - '0');
        }
        // Written by std::to_string: no sign, no leading zero, so the text reads back the same.
        if (digits && (text[lost_prefix.size()] != '0' || text.size() == lost_prefix.size() + 1)) {
            s.status = NetworkStatus::lost_conduction;
            s.iteration = i;
            return s;
        }
    }
    // A number such as "007" also ends here, since rewriting it from iteration would give "7".
    s.status = NetworkStatus::unknown;
    s.text = text;
    return s;
}

}  // namespace common
