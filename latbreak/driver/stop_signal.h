// SIGTERM and SIGINT end a run cleanly: the handler only sets a flag; the breaking loop
// stops before its next step, the run record says "interrupted", and the rank ends.
#pragma once

#include <csignal>

// Set (to the signal's number) by the handlers that install_stop_handlers() installs.
extern volatile std::sig_atomic_t stop_signal;

void install_stop_handlers();
