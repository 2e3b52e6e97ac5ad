// Scratch folders for tests, and whole-file reads and writes.
#pragma once

#include <map>
#include <string>

namespace harness {

// A fresh folder under the system's temporary folder, removed with everything in it (its
// permissions restored first, for tests that take them away).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "latbreak-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

    std::string path;  // empty when the folder could not be made
};

// Replaces the file at path with content (binary); false when it cannot be written.
bool write_file(const std::string& path, const std::string& content);

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Whether anything, even a dangling symbolic link, has this name.
bool exists(const std::string& path);

// Every regular file of a folder by name, with its contents.
std::map<std::string, std::string> files_in(const std::string& dir);
inline std::map<std::string, std::string> files_in(const TempDir& dir) { return files_in(dir.path); }

}  // namespace harness
