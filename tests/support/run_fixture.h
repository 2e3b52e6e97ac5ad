// Runs the latbreak program in fresh temporary folders and reads back what it wrote,
// through the shared harness (no shell: paths with blanks are safe).
#pragma once

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

namespace fs = std::filesystem;

using harness::files_in;
using harness::read_file;
using harness::RunOptions;
using harness::RunResult;
using harness::TempDir;

// Sanitized builds run the slowest cases on smaller lattices: what they check, memory and
// undefined behaviour, the small cases exercise alike.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif

inline const std::string latbreak_binary = PROJECT_BINARY_DIR "/latbreak/latbreak";
inline const std::string latbreak_avx2_binary = PROJECT_BINARY_DIR "/latbreak/latbreak-avx2";
inline const std::string mpirun = PROJECT_SOURCE_DIR "/scripts/mpirun";

inline std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream split(text);
    for (std::string w; split >> w;)
        words.push_back(w);
    return words;
}

// `program` with the blank-separated arguments `args`, in `dir`.
inline RunResult run_command(const TempDir& dir, const std::string& args, const std::string& program = latbreak_binary,
                              const RunOptions& options = RunOptions())
{
    std::vector<std::string> argv = {program};
    for (std::string& w : words_of(args))
        argv.push_back(w);
    return harness::run_program(dir.path, argv, options);
}

// The same under the MPI launcher with `ranks` ranks.
inline RunResult run_ranks(const TempDir& dir, int ranks, const std::string& args)
{
    std::vector<std::string> argv = {mpirun, "-np", std::to_string(ranks), latbreak_binary};
    for (std::string& w : words_of(args))
        argv.push_back(w);
    return harness::run_program(dir.path, argv);
}

// `text` as one word for sh, whatever it holds.
inline std::string shell_quoted(const std::string& text)
{
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A shell script run in `dir` (for runs that must be killed or limited mid-way).
inline RunResult run_script(const TempDir& dir, const std::string& script)
{
    return harness::run_program(dir.path, {"sh", "-c", script});
}

// The run's result files by name, without what differs from run to run by design: the
// elapsed time and the run record (its times); the lock file holds a pid.
inline std::map<std::string, std::string> result_files(const TempDir& dir)
{
    std::map<std::string, std::string> files = files_in(dir);
    for (auto it = files.begin(); it != files.end();) {
        const std::string& name = it->first;
        const bool varies = name == "elapsed_time.txt" || name.rfind("run_seed", 0) == 0 ||
                            name.rfind(".run_seed", 0) == 0;
        it = varies ? files.erase(it) : std::next(it);
    }
    return files;
}

// The names of the files that differ between two folders' maps (a text too long to print).
inline std::string differing(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b)
{
    std::string names;
    for (const auto& [name, text] : a)
        if (!b.count(name) || b.at(name) != text)
            names += " " + name;
    for (const auto& [name, text] : b)
        if (!a.count(name))
            names += " " + name + "(new)";
    return names;
}

// Largest difference of two IV files over the curve's scale (per column); +inf when their
// lengths differ or a line cannot be read.
inline double iv_scale_difference(const std::string& a, const std::string& b)
{
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    };
    const std::vector<std::string> la = lines(a), lb = lines(b);
    if (la.size() != lb.size())
        return INFINITY;
    double scale[2] = {0, 0}, worst[2] = {0, 0};
    for (std::size_t k = 0; k < la.size(); ++k) {
        std::istringstream sa(la[k]), sb(lb[k]);
        double x[2], y[2];
        if (!(sa >> x[0] >> x[1]) || !(sb >> y[0] >> y[1]))
            return INFINITY;
        for (int c = 0; c < 2; ++c) {
            scale[c] = std::fmax(scale[c], std::fabs(x[c]));
            worst[c] = std::fmax(worst[c], std::fabs(x[c] - y[c]));
        }
    }
    return std::fmax(scale[0] > 0 ? worst[0] / scale[0] : worst[0], scale[1] > 0 ? worst[1] / scale[1] : worst[1]);
}

// The resumed folder's result files against the whole run's: byte for byte but the IV
// files, which agree to 1e-12 of the curve's scale (a fresh factorisation on resume).
inline void expect_same_files(const TempDir& whole, const TempDir& resumed, const std::string& what)
{
    const auto expected = result_files(whole);
    const auto got = result_files(resumed);
    ASSERT_EQ(got.size(), expected.size()) << what << ":" << differing(expected, got);
    for (const auto& [name, text] : expected) {
        ASSERT_EQ(got.count(name), 1u) << what << ": " << name;
        if (name.rfind("iv_seed", 0) == 0)
            EXPECT_LE(iv_scale_difference(got.at(name), text), 1e-12) << what << ": " << name;
        else
            EXPECT_TRUE(got.at(name) == text) << what << ": " << name << " differs";
    }
}
