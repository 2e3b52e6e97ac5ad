// Catalogue joining time against the number of IV files, with and without run records.
//
// usage: ivtally_join_bench [files=10000,100000] [threads=1]
// Each count gets a scratch folder of finished curves (100 networks per seed, one record
// per seed when records are on), joined once by the library's ivcat. ivcat is serial:
// threads must be 1 and is printed so the figure states it.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_files.h"
#include "common/run_record.h"
#include "ivtally/ivcat.h"

using namespace common;
using namespace ivtally;

namespace fs = std::filesystem;

namespace {

// Splits at commas, so "10000,100000" gives two counts in that order; an empty text gives none,
// and main then prints only the table's heading. Each item must begin with a number, since
// std::stol throws otherwise.
std::vector<long> counts_from(const std::string& text)
{
    std::vector<long> counts;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        counts.push_back(std::stol(item));
    return counts;
}

// Fills an existing folder with small finished curves, spread over seeds from 1000 up: 250 files
// make 100 networks each for seeds 1000 and 1001 and 50 for seed 1002. The IV files are the same
// with or without records, so the two timings differ only by the records.
void write_study(const std::string& dir, long files, bool records)
{
    const long per_seed = 100;
    for (long s = 0; s * per_seed < files; ++s) {
        const unsigned long seed = 1000 + static_cast<unsigned long>(s);
        RunRecord record;
        record.path = dir + "/" + run_record_name(seed);
        record.combined_seed = seed;
        record.starts = {"2000-01-01T00:00:00Z"};
        record.options.steps = 5;
        for (long n = 0; n < per_seed && s * per_seed + n < files; ++n) {
            const int network = static_cast<int>(n);
            // Three lines, which iv_lines below has to match: seed 1000 and network 3 give "0 0",
            // "0.04 30", "0 0", as 1000 % 97 is 30.
            const std::string curve =
                "0 0\n0.0" + std::to_string(n % 10 + 1) + " " + std::to_string(seed % 97) + "\n0 0\n";
            // The temporary stream closes at the end of the statement, so the curve is on disk
            // before the join and no file handles pile up.
            std::ofstream(dir + "/" + result_file_name(ResultKind::iv, seed, network)) << curve;
            NetworkEntry e;
            e.index = network;
            e.status = parse_status("lost conduction at iter 1");
            e.iv_lines = 3;
            // Taken over the very bytes written above, so the record agrees with its IV file.
            e.iv_checksum = fnv1a64(curve.data(), curve.size());
            // Of the three names recorded, only the IV file is created here.
            e.edgelist_file = result_file_name(ResultKind::edge_list, seed, network);
            e.iv_file = result_file_name(ResultKind::iv, seed, network);
            e.broken_file = result_file_name(ResultKind::broken_list, seed, network);
            record.networks.push_back(e);
        }
        std::string error;
        std::size_t size = 0;
        if (records && !record.write(error, size))
            std::fprintf(stderr, "%s: %s\n", record.path.c_str(), error.c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::string files_arg = "10000,100000";
    int threads = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("files=", 0) == 0)
            files_arg = a.substr(6);
        else if (a.rfind("threads=", 0) == 0)
            threads = std::stoi(a.substr(8));
    }
    if (threads != 1) {
        std::fprintf(stderr, "ivcat is serial: threads=1 only\n");
        return 2;
    }
    std::printf("%10s %8s %8s %10s %12s\n", "files", "records", "threads", "seconds", "files/s");
    for (const long files : counts_from(files_arg)) {
        for (const bool records : {false, true}) {
            // mkdtemp replaces the X's in place, so from here on pattern holds the folder's real
            // name. A fresh folder for each case keeps one case's records out of the next.
            std::string pattern = (fs::temp_directory_path() / "ivcat-bench-XXXXXX").string();
            if (!mkdtemp(pattern.data()))
                return 1;
            write_study(pattern, files, records);
            IvcatOptions options;
            options.folders = {pattern};
            options.output = pattern + "/ivcat.txt";
            std::ostringstream err;
            // The clock starts after the study is written, so only the join is timed.
            const auto start = std::chrono::steady_clock::now();
            const int status = run_ivcat(options, err);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (status != 0) {
                std::fprintf(stderr, "ivcat failed: %s", err.str().c_str());
                return 1;
            }
            std::printf("%10ld %8s %8d %10.3f %12.0f\n", files, records ? "yes" : "no", threads, seconds,
                        files / seconds);
            // Shows each row as soon as it is measured, even when the output goes to a file or a
            // pipe.
            std::fflush(stdout);
            fs::remove_all(pattern);
        }
    }
    return 0;
}
