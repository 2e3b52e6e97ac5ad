// One network's turn in the run: built (always, so the generator's sequence is that of an
// uninterrupted run), its edge list written again where a resume found it lost, then
// skipped, run anew or run on from its files, its entry of the run record kept up to date,
// and its end reported. The locking rule is record_keeper.h's.
#pragma once

#include <ostream>
#include <string>

#include "latbreak/driver/progress.h"
#include "latbreak/driver/record_keeper.h"
#include "latbreak/driver/resume.h"
#include "latbreak/options.h"
#include "latbreak/random.h"

namespace latbreak {

// What the run came to; decides the closing notice and the exit status.
class RunOutcome {
public:
    bool files_whole = true;     // every result file was written whole
    bool networks_ended = true;  // none failed, was stopped, ran out of memory or could not go on
    bool any_ran = false;        // some network was run, not only skipped

    int exit_status(bool record_lost) const { return files_whole && networks_ended && !record_lost ? 0 : 1; }
};

// Whether the loop goes on after a network's turn.
enum class Turn { next, stop };

// The networks' turns, one after another, with what they share.
class NetworkTurns {
public:
    const Options& o;
    unsigned long seed;
    const std::string& refused;  // why every network ends before its first solve ("" if none does)
    RecordKeeper& keeper;
    Progress& progress;
    std::ostream& out;
    std::ostream& err;
    Random rng;
    RunOutcome outcome;

    // Network n's turn (n is the next network, or one the record holds already).
    Turn take(int n, const NetworkVerdict& verdict);
};

}  // namespace latbreak
