// Runs the latbreak programs in fresh temporary folders and reads back what they wrote.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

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

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "latbreak-test-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (fs::path(path) / name).string(); }

    std::string path;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class RunResult {
public:
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `command` through the shell inside `dir`; standard output and error are kept apart.
inline RunResult run_in(const TempDir& dir, const std::string& command)
{
    const std::string out = dir.path + "/../" + fs::path(dir.path).filename().string() + ".out";
    const std::string err = out + ".err";
    const std::string line = "cd '" + dir.path + "' && " + command + " >'" + out + "' 2>'" + err + "'";
    RunResult r;
    const int raw = std::system(line.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

// Every regular file of a folder by name, with its contents.
inline std::map<std::string, std::string> files_in(const TempDir& dir)
{
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir.path))
        if (entry.is_regular_file())
            out[entry.path().filename().string()] = read_file(entry.path().string());
    return out;
}
