/*
 * Makes a uniquely named folder that lasts as long as its TempDir object, and moves whole files
 * between disk and strings.
 */
#include "tests/support/scratch_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace harness {

TempDir::TempDir(const std::string& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp fills in the X's in place, so pattern holds the real name only on success.
    if (mkdtemp(pattern.data()))
        path = pattern;
}

TempDir::~TempDir()
{
    if (path.empty())
        return;
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    // The walk opens a folder only on the increment after visiting it, so rights added here come
    // in time. Links are skipped because permissions would change their targets.
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

bool write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a late write error still reaches the state returned.
    out.close();
    return static_cast<bool>(out);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::map<std::string, std::string> files_in(const std::string& dir)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    // A folder that cannot be opened gives an empty map; subfolders are not entered.
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file())
            out[entry.path().filename().string()] = read_file(entry.path().string());
    return out;
}

}  // namespace harness
