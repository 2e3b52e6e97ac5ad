// Going on with a run whose files are in the folder: its run record read back, the
// options compared, and every recorded network's files judged before anything is written.
//
// Everything a network needs to go on is on disk: the lattice and thresholds follow from
// the seed (the driver regenerates every network in order, so the generator's sequence
// is that of an uninterrupted run), and the broken-edge file lists every break in order.
// What a resume keeps is what the record vouches for: its line counts and the checksums of
// the files up to them (run_record.h); the rest is computed again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/run_record.h"
#include "latbreak/driver/results.h"
#include "latbreak/options.h"

namespace latbreak {

// The earlier run as its record tells it.
class PreviousRun {
public:
    common::RunRecord record;
    Options options;  // as recorded (the options a resume may not change)
    bool storeiv = true;
    bool checksummed = true;  // every network's entry has its checksums (false: an earlier build's record)
    std::vector<common::NetworkEntry> networks;
};

// Reads the record at path, the record of combined seed `seed`; false with the reason when
// it is missing, not a record, of another seed, or names a file other than its own (the
// names follow from the seed and the index; a record is never trusted with a path).
bool load_previous_run(const std::string& path, unsigned long seed, PreviousRun& run, std::string& error);

// By what each option decides (common/option_schema.h): those a resumed run may not change,
// as "name: <recorded> in the record, <now> now", and those that may only grow when they
// shrank; in the order of the kinds, then of the list.
std::vector<std::string> option_differences(const PreviousRun& run, const Options& now);

// Whether the working directory holds any result file of this combined seed.
bool has_result_files(unsigned long combined_seed);

// How a network stands for a resume.
enum class NetworkPlan {
    skip,      // ended (or failed for good): its files must be as the record says, left as they are
    go_on,     // cut off, or stopped at a smaller niter: continues from its files
    run_anew,  // never started, or nothing usable in its files
};

// By the recorded status alone.
NetworkPlan plan_network(const common::NetworkEntry& recorded, const Options& now);

// The kept part of a cut-off network's files: the lines the record vouches for, a torn last
// line dropped, then IV lines = broken lines + 1 (with storeiv = 0 the broken-edge file alone).
class Prefix {
public:
    std::vector<unsigned> broken;  // the edges broken so far, in order
    std::size_t iv_lines = 0;
    double last_voltage = 0.0;
    std::size_t broken_bytes = 0;  // the files' lengths once cut
    std::size_t iv_bytes = 0;
    std::uint64_t broken_checksum = common::fnv1a64_start;  // of the kept lines
    std::uint64_t iv_checksum = common::fnv1a64_start;
};

// Reads the files of a network of `run` that ended; "" when they are those its record
// describes (checksums, or without them the line counts), else "<file> changed since the run
// finished". The files' checksums go to the last two arguments (for a record that lacked them).
std::string finished_files_problem(const PreviousRun& run, const common::NetworkEntry& entry,
                                   std::uint64_t& iv_checksum, std::uint64_t& broken_checksum);

// Reads the files of a cut-off network of `run` and finds the prefix to keep, checking it
// line by line: a broken edge in range and broken once, two finite numbers per IV line. With
// checksums only the counted lines are kept, and they must match. Changes nothing; false
// with the reason (naming the file) when the files cannot be read or are not those of the run.
bool find_prefix(const PreviousRun& run, const common::NetworkEntry& entry, unsigned long links,
                 Prefix& prefix, std::string& error);

// Cuts the files to the prefix found. False with the reason.
bool cut_to_prefix(const common::NetworkEntry& entry, bool storeiv, const Prefix& prefix, std::string& error);

// What a resume does with one network, decided before anything is written.
class NetworkVerdict {
public:
    NetworkPlan plan = NetworkPlan::run_anew;
    EdgeListState edge_list = EdgeListState::same;  // missing or cut short: written again in its turn;
                                                    // compressed: its .gz stands for it, nothing written
    Prefix prefix;                                  // go_on: the kept part of its files
    std::uint64_t iv_checksum = common::fnv1a64_start;  // skip: of its files, as read
    std::uint64_t broken_checksum = common::fnv1a64_start;
};

// Judges every recorded network of `run` (regenerated in order from `seed`, as the run
// builds them): the edge list against the regenerated one (where it is missing, its .gz
// decompressed: byte for byte either way), an ended network's files against
// the record, a cut-off network's kept prefix. One verdict per recorded network; false with
// the refusal's reason (naming the file) at the first one that cannot go on.
bool judge_networks(const Options& options, unsigned long seed, const PreviousRun& run,
                    std::vector<NetworkVerdict>& verdicts, std::string& reason);

}  // namespace latbreak
