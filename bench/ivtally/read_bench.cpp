// Catalogue reading speed and peak memory: the buffered from_chars reader beside the
// getline + std::istringstream reader, on the same generated catalogue in the same run.
//
// usage: ivtally_read_bench [points=10000000] [repeats=3]
// Each reading runs in a child process of its own, so that its peak memory (VmHWM, the
// resident peak, and VmPeak, the address-space peak) is its own.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "ivtally/iv_storage.h"

using namespace ivtally;

namespace {

// Travels through a pipe as raw bytes, so it may hold only plain values: a string or vector member
// would carry the child's pointers into the parent. The zero defaults are what a failed child
// reports.
class Reading {
public:
    double seconds = 0;
    double rss_mb = 0;
    double virtual_mb = 0;
    std::uint64_t points = 0;
    std::uint64_t curves = 0;
    std::uint64_t checksum = 0;
};

// Curves shaped like the simulator's: "0 0", then rising voltage with wandering current,
// every number at 17 significant digits.
std::uint64_t write_catalogue(const std::string& path, std::uint64_t points, std::uint64_t per_curve)
{
    // A fixed seed, so the same arguments give the same catalogue on every run.
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> step(0, 1);
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return 0;
    std::vector<char> out(1 << 20);
    std::size_t used = 0;
    // Appends v at used and moves used past it. It checks for no error, relying on the room the
    // loop keeps free.
    auto number = [&](double v) {
        used = static_cast<std::size_t>(
            std::to_chars(out.data() + used, out.data() + out.size(), v, std::chars_format::general, 17).ptr -
            out.data());
    };
    std::uint64_t bytes = 0;
    for (std::uint64_t p = 0; p < points; ++p) {
        // One point needs at most two 17-digit numbers, a space and a newline, or the 12 bytes of
        // a curve's heading, so 128 free bytes always suffice.
        if (out.size() - used < 128) {
            bytes += std::fwrite(out.data(), 1, used, f);
            used = 0;
        }
        const std::uint64_t k = p % per_curve;
        // The "0 0" line is itself point 0 of the curve, so the heading counts towards points.
        if (k == 0) {
            std::memcpy(out.data() + used, "# curve\n0 0\n", 12);
            used += 12;
            continue;
        }
        // The random part stays below the 0.01 spacing, so voltage always rises: k = 1 lies in
        // 0.010 to 0.011, k = 2 starts at 0.020.
        number(0.01 * static_cast<double>(k) + 0.001 * step(rng));
        out[used++] = ' ';
        number(30 + 10 * step(rng));
        out[used++] = '\n';
    }
    bytes += std::fwrite(out.data(), 1, used, f);
    std::fclose(f);
    return bytes;
}

// The key includes its colon, as in "VmHWM:"; atof skips the blanks after it and stops at the
// unit, so 2048 kB gives 2. Returns -1 when no line starts with the key.
double status_mb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(key), key) == 0)
            return std::atof(line.c_str() + std::strlen(key)) / 1024.0;  // kB
    return -1;
}

Reading read_once(const std::string& path, bool fast)
{
    Reading r;
    IVstorage s;
    const auto t0 = std::chrono::steady_clock::now();
    if (fast)
        s.import_iv_from_ivcat_to_storage(path);
    else
        import_iv_with_string_streams(s, path, std::cerr);
    const auto t1 = std::chrono::steady_clock::now();
    r.seconds = std::chrono::duration<double>(t1 - t0).count();
    // Read while the storage is still alive and before the checksum pass, so the peaks belong to
    // the reading.
    r.rss_mb = status_mb("VmHWM:");
    r.virtual_mb = status_mb("VmPeak:");
    r.points = s.currents.size();
    r.curves = s.curve_count;
    // Mixes the bit patterns, not the values, so a difference in the last bit of one float shows.
    // Multiplying before each mix makes the order of the points count too.
    for (std::size_t i = 0; i < s.currents.size(); ++i) {
        std::uint32_t a, b;
        std::memcpy(&a, &s.currents[i], 4);
        std::memcpy(&b, &s.voltages[i], 4);
        r.checksum = (r.checksum * 1000003u) ^ a ^ (std::uint64_t(b) << 32);
    }
    return r;
}

// One reading in a child process; its figures come back through a pipe.
Reading read_in_child(const std::string& path, bool fast)
{
    int fd[2];
    Reading r;
    if (pipe(fd) != 0) return r;
    // Empties the buffer before the fork, so the child inherits no pending text that could be
    // printed twice.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(fd[0]);
        const Reading c = read_once(path, fast);
        const ssize_t n = write(fd[1], &c, sizeof c);
        // _exit skips the parent's exit handlers and stream buffers, which the child has only as
        // copies.
        _exit(n == sizeof c ? 0 : 1);
    }
    // Without this the parent would itself hold the pipe open, and a child that died before
    // writing would leave the read below waiting forever instead of meeting end of file.
    close(fd[1]);
    if (read(fd[0], &r, sizeof r) != sizeof r) r = Reading();
    close(fd[0]);
    waitpid(child, nullptr, 0);
    return r;
}

// Sorts its own copy, leaving the caller's order alone. An even count gives the upper middle, so
// {1, 2, 3, 4} gives 3; v must not be empty, which main ensures with at least one repeat.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const std::uint64_t points = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    char dir[] = "/tmp/ivtally-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = std::string(dir) + "/ivcat.txt";
    const std::uint64_t bytes = write_catalogue(path, points, 1000);
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("catalogue: %llu points in curves of 1000, %.1f MB, in the page cache\n",
                static_cast<unsigned long long>(points), mb);

    // Index 0 is the fast reader, matching which == 0 in the loop below.
    const char* names[] = {"buffered + from_chars", "getline + istringstream"};
    std::vector<double> seconds[2];
    Reading last[2];
    for (int k = 0; k < repeats; ++k)
        for (int which = 0; which < 2; ++which) {  // interleaved, so both see the same machine state
            // Times are kept for every repeat, but memory, counts and checksum only from the last
            // one.
            last[which] = read_in_child(path, which == 0);
            seconds[which].push_back(last[which].seconds);
        }
    std::printf("%-26s %10s %10s %12s %12s %14s\n", "reader", "best MB/s", "median MB/s", "points",
                "peak RSS MB", "peak virt MB");
    for (int which = 0; which < 2; ++which)
        std::printf("%-26s %10.1f %10.1f %12llu %12.1f %14.1f\n", names[which],
                    mb / *std::min_element(seconds[which].begin(), seconds[which].end()),
                    mb / median(seconds[which]), static_cast<unsigned long long>(last[which].points),
                    last[which].rss_mb, last[which].virtual_mb);
    // The slower reader's median over the faster one's: 3 s against 0.5 s prints 6.0x. A mismatch
    // prints NO but leaves the exit status at 0.
    std::printf("speed ratio (median): %.1fx; same stored floats: %s\n",
                median(seconds[1]) / median(seconds[0]),
                last[0].checksum == last[1].checksum && last[0].points == last[1].points &&
                        last[0].curves == last[1].curves
                    ? "yes"
                    : "NO");
    std::filesystem::remove_all(dir);
    return 0;
}
