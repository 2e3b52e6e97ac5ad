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

#include "ivtally/ivcat.h"

namespace fs = std::filesystem;

namespace {

std::vector<long> counts_from(const std::string& text)
{
    std::vector<long> counts;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        counts.push_back(std::stol(item));
    return counts;
}

void write_study(const std::string& dir, long files, bool records)
{
    const long per_seed = 100;
    for (long s = 0; s * per_seed < files; ++s) {
        const long seed = 1000 + s;
        std::string networks;
        for (long n = 0; n < per_seed && s * per_seed + n < files; ++n) {
            std::ofstream(dir + "/iv_seed" + std::to_string(seed) + "_" + std::to_string(n))
                << "0 0\n0.0" << n % 10 + 1 << " " << seed % 97 << "\n0 0\n";
            networks += (n ? ", " : "") + std::string("{\"index\": ") + std::to_string(n) +
                        ", \"status\": \"lost conduction at iter 1\", \"iv_lines\": 3}";
        }
        if (records)
            std::ofstream(dir + "/run_seed" + std::to_string(seed) + ".json")
                << "{\"program\": \"latbreak\", \"combined_seed\": " << seed
                << ", \"started\": \"2000-01-01T00:00:00Z\", \"options\": {\"steps\": 5, \"type\": \"s\", "
                   "\"weik\": 4.0, \"precr\": 0}, \"networks\": ["
                << networks << "]}\n";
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
            std::string pattern = (fs::temp_directory_path() / "ivcat-bench-XXXXXX").string();
            if (!mkdtemp(pattern.data()))
                return 1;
            write_study(pattern, files, records);
            IvcatOptions options;
            options.folders = {pattern};
            options.output = pattern + "/ivcat.txt";
            std::ostringstream err;
            const auto start = std::chrono::steady_clock::now();
            const int status = run_ivcat(options, err);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (status != 0) {
                std::fprintf(stderr, "ivcat failed: %s", err.str().c_str());
                return 1;
            }
            std::printf("%10ld %8s %8d %10.3f %12.0f\n", files, records ? "yes" : "no", threads, seconds,
                        files / seconds);
            std::fflush(stdout);
            fs::remove_all(pattern);
        }
    }
    return 0;
}
