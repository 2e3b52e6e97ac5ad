// The cost per break of the run record's running checksum (FNV-1a 64 of each IV and
// broken-edge line, common/checksum.h) against the wall time of a break: runs latbreak at
// the given sizes in a scratch folder (one thread, one BLAS thread), then hashes its IV and
// broken-edge files line by line as the run does, many times over, and prints both.
//   checksum_bench [steps:niter ...]   (default 5:100000 7:3000)
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "common/run_record.h"

using namespace common;

namespace {

std::vector<std::string> lines_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    return lines;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(argv[i]);
    if (sizes.empty())
        sizes = {"5:100000", "7:3000"};
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    setenv("OMP_NUM_THREADS", "1", 1);
    std::printf("%6s %8s %14s %16s %10s\n", "steps", "breaks", "s per break", "checksum ns/brk", "share");
    for (const std::string& size : sizes) {
        const std::string steps = size.substr(0, size.find(':'));
        const std::string niter = size.substr(size.find(':') + 1);
        char pattern[] = "/tmp/checksum-bench-XXXXXX";
        if (!mkdtemp(pattern))
            return 1;
        const std::string dir = pattern;
        const std::string command = "cd '" + dir + "' && '" LATBREAK_EXE "' steps=" + steps + " niter=" + niter +
                                    " threads=1 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "latbreak steps=%s ended with a failure\n", steps.c_str());
        RunRecord record;
        std::string error;
        if (!read_run_record(dir + "/run_seed1000.json", record, error) || record.networks.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const NetworkEntry& n = record.networks[0];
        const std::vector<std::string> iv = lines_of(dir + "/iv_seed1000_0");
        const std::vector<std::string> broken = lines_of(dir + "/brokenlist_sorted_seed1000_0");
        // As the run does: one IV line and one broken-edge line per break, each going on
        // from the running value.
        const int rounds = 200;
        std::uint64_t keep = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r) {
            std::uint64_t a = fnv1a64_start, b = fnv1a64_start;
            for (const std::string& line : iv)
                a = fnv1a64(line.data(), line.size(), a);
            for (const std::string& line : broken)
                b = fnv1a64(line.data(), line.size(), b);
            keep ^= a ^ b;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double per_break = seconds / rounds / static_cast<double>(n.broken);
        const double break_seconds = n.wall_seconds / static_cast<double>(n.broken);
        std::printf("%6s %8zu %14.3g %16.1f %9.2g%%%s\n", steps.c_str(), n.broken, break_seconds, per_break * 1e9,
                    100 * per_break / break_seconds, keep == 42 ? " " : "");
        std::filesystem::remove_all(dir);
    }
    return 0;
}
