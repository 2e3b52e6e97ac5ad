// Wall time and peak memory of building one network (both lattices, the composite, its
// sorted edge list and the thresholds) and of writing its edge-list file. Each size runs in a child
// process so that its peak resident memory is its own.
//
//   bench_construction [steps ...]      (default: 6 7 8; the file goes to $TMPDIR)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "latbreak/driver/results.h"
#include "latbreak/lattice/network.h"
#include "latbreak/random.h"

using namespace latbreak;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void build_one(int steps, const std::string& file)
{
    Options o;
    o.steps = static_cast<unsigned>(steps);
    Random rng(1000);
    std::ostringstream quiet;
    const auto t0 = Clock::now();
    Network net = build_network(o, rng, quiet);
    const double t_build = seconds_since(t0);
    export_sel(file.c_str(), net.edgelist, net.thresholds);
    const double t_file = seconds_since(t0);
    std::printf("%5d %9u %9lu %8.3f %8.3f %8.3f", steps, net.N, net.links(), t_build, t_file - t_build, t_file);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {6, 7, 8};
    const std::string file = (std::filesystem::temp_directory_path() / "bench_construction_edgelist").string();

    std::printf("one network, single thread; times in seconds\n");
    std::printf("%5s %9s %9s %8s %8s %8s %10s %9s\n", "steps", "nodes", "links", "network", "file", "total",
                "peak MiB", "file MiB");
    for (int steps : sizes) {
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            build_one(steps, file);
            std::_Exit(0);
        }
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        const double file_mib = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
        std::printf(" %10.1f %9.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0, file_mib);
        std::filesystem::remove(file);
    }
    return 0;
}
