// How many threads a rank uses for its network: the option, the environment, the CPUs
// the rank may run on and the ranks of the job sharing its node.
//
// threads=N asks for N; threads=0 (or text, which reads as 0, or a negative count, which is
// named in a notice) chooses automatically:
// OMP_NUM_THREADS when it is set to a positive count, otherwise the CPUs in the rank's
// affinity mask divided by the job's ranks on the node, at least 1. Any count above the
// CPUs in the mask is cut to that number, with a notice: more threads than CPUs only
// take turns. A rank bound to one core therefore gets one thread.
#pragma once

#include <string>

namespace latbreak {

class ThreadChoice {
public:
    unsigned count = 1;
    std::string notice;  // a line for standard error when the count was cut; else empty
};

// `omp_num_threads` is the variable's text, or nullptr when it is not set; only a
// leading positive count counts (OpenMP's list form "4,2" gives 4). The notice quotes
// the value as given: `option_text` is the option's text as typed (empty: the number).
ThreadChoice choose_threads(unsigned option, const char* omp_num_threads, int cpus_in_mask, int local_ranks,
                            const std::string& option_text = "");

// CPUs in this process's affinity mask (at least 1).
int cpus_in_affinity_mask();

}  // namespace latbreak
