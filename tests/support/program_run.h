// Running a program in a folder, without a shell, with its standard output and error kept
// apart: arguments go to the program as given, so paths with blanks or quotes are safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace harness {

class RunOptions {
public:
    std::vector<std::pair<std::string, std::string>> environment;  // set (or replaced) for the run
    bool as_nobody = false;             // run as the user nobody (needs root; see can_run_as_nobody)
    unsigned long long address_space = 0;  // bytes of virtual memory allowed (ulimit -v); 0: no limit
    double timeout_seconds = 0;         // killed (SIGKILL) after this long; 0: no limit
};

class RunResult {
public:
    int status = -1;  // exit status; -1 when ended by a signal
    int signal = 0;   // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs argv[0] (a path, or a name looked up in PATH) with the arguments argv in folder dir.
// Standard input is /dev/null. A program that cannot be started gives status 127 and the
// reason on err.
RunResult run_program(const std::string& dir, const std::vector<std::string>& argv,
                      const RunOptions& options = RunOptions());

// Whether run_program can switch to the user nobody: the tests run as root and the user exists.
bool can_run_as_nobody();

// A copy of a program in a fresh folder that every user can enter and run, so that nobody
// can start it even when the build lies under a folder only its owner may enter. Removed
// with its folder.
class SharedCopy {
public:
    explicit SharedCopy(const std::string& program);
    ~SharedCopy();
    SharedCopy(const SharedCopy&) = delete;
    SharedCopy& operator=(const SharedCopy&) = delete;

    std::string path;  // empty when the copy could not be made
    std::string folder;
};

}  // namespace harness
