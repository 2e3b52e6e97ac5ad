// What the ivcat tests share: the ivcat built here run in a folder, and a curve as latbreak
// writes it. IVCAT_EXE is the program's path (a compile definition of the test suite).
#pragma once

#include <string>
#include <vector>

#include "tests/support/program_run.h"

// ivcat with these arguments in folder dir.
inline harness::RunResult ivcat_in(const std::string& dir, std::vector<std::string> args = {})
{
    args.insert(args.begin(), IVCAT_EXE);
    return harness::run_program(dir, args);
}

// A curve as latbreak writes it: the zero record first, the closing zero record last.
inline const char* const finished = "0 0\n0.5 1\n1 0.5\n0 0\n";
