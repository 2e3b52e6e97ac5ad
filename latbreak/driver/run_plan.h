// What a run does in its folder, decided before anything is written: the folder checked
// and locked, a fresh start or a resume with a verdict on every recorded network, an
// earlier run's files moved into superseded/, and the record as the run starts.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/run_lock.h"
#include "common/run_record.h"
#include "latbreak/driver/resume.h"
#include "latbreak/driver/run.h"
#include "latbreak/options.h"

namespace latbreak {

// A folder where no file can be made would lose every result: false (reported) when so.
bool folder_takes_files(const std::string& record_path, std::ostream& err);

// Another live run with this seed in this folder would interleave its files with ours:
// false (reported) when one holds the lock, so that nothing is truncated. A lock that
// cannot be taken at all is reported and the run goes on without it.
bool lock_folder(common::RunLock& lock, const std::string& lock_path, const std::string& owner, unsigned long seed,
                 std::ostream& err);

// What the run does with each network: a fresh start runs every network anew; a resume
// goes by the verdict on each recorded network, and runs those past the record anew.
class RunPlan {
public:
    bool resuming = false;
    PreviousRun previous;                  // the folder's record, when resuming
    std::vector<NetworkVerdict> recorded;  // one per network of `previous`

    const NetworkVerdict& network(int n) const;
};

// Decides between a fresh start and a resume, and for a resume judges the earlier record
// and every recorded network's files. False (reported) when this rank must write nothing:
// no regular file at the record's name, a refused resume, or a live run beside a replaced
// lock file.
bool plan_run(const Options& o, bool resume, unsigned long seed, const std::string& record_path,
              const common::RunLock& lock, std::ostream& err, RunPlan& plan);

// A fresh start never destroys an earlier run: its files (with storeiv=0 its IV files too,
// so none stays beside the new run) go into superseded/, named for its first start. False
// (reported) when they cannot.
bool supersede_earlier_run(unsigned long seed, const std::string& record_path, std::ostream& err);

// The record as the run starts: this start added to a resumed run's starts and networks
// (an earlier build's record gains the checksums of its ended networks' files).
void begin_record(common::RunRecord& record, const RunPlan& plan, const Options& o, const RunContext& context,
                  unsigned long seed, const std::string& started, const common::RunLock& lock);

}  // namespace latbreak
