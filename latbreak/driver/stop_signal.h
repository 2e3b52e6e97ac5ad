// SIGTERM, SIGINT and SIGHUP end a run cleanly, whatever a library does with handlers
// (METIS installs its own SIGTERM handler during an analysis and puts ours back with
// signal(), which resets on delivery): the signals are blocked in every thread from
// before the libraries load, and one thread takes them with sigwait. It sets stop_signal,
// which the breaking loop polls before each step, and calls the stop hook at once (the
// run record is written "interrupted" there: the launcher follows a forwarded TERM with
// KILL within about a second, and the main thread may be inside a long analysis).
// SIGPIPE never ends a run: it stays blocked and ignored, so a closed standard output
// only fails its writes (see standard_output_lost).
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <ostream>

namespace latbreak {

// Set (to the signal's number) by the signal thread or the heartbeat, read by the main
// thread: threads, not a handler, so an atomic.
extern std::atomic<int> stop_signal;

// Blocks TERM, INT, HUP and PIPE in the calling thread, so in every thread it starts
// afterwards, and ignores PIPE. The program calls it from a pre-initialisation function,
// before any library's constructor can start a thread; calling it again is harmless.
void block_stop_signals();

// Starts the thread that takes TERM, INT and HUP (once; later calls do nothing).
void start_signal_thread();

// Called on the signal thread with the signal's number, after stop_signal is set. Set to
// an empty function to remove it; setting waits for a call in progress to finish.
void set_stop_hook(std::function<void(int)> hook);

// Whether standard output failed (a closed pipe, `| head -1`): said once on `err`, and the
// run goes on writing its files. True once it is lost.
bool standard_output_lost(std::ostream& out, std::ostream& err);

}  // namespace latbreak
