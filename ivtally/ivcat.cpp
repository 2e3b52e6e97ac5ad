#include "ivtally/ivcat.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <system_error>

#include "ivtally/iv_line.h"
#include "ivtally/line_reader.h"

namespace fs = std::filesystem;

namespace {

bool all_digits(const std::string& s, std::size_t from, std::size_t to)
{
    if (from >= to)
        return false;
    for (std::size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// <0, 0, >0 as the decimal numbers a and b compare; no overflow, leading zeros allowed.
int compare_numbers(const std::string& a, const std::string& b)
{
    const std::size_t za = std::min(a.find_first_not_of('0'), a.size());
    const std::size_t zb = std::min(b.find_first_not_of('0'), b.size());
    const std::size_t la = a.size() - za;
    const std::size_t lb = b.size() - zb;
    if (la != lb)
        return la < lb ? -1 : 1;
    return a.compare(za, la, b, zb, lb);
}

// A folder name with a line break must not split the curve-start line.
std::string one_line(std::string s)
{
    for (char& c : s)
        if (c == '\n' || c == '\r')
            c = '?';
    return s;
}

}  // namespace

const char* const ivcat_usage =
    "usage: ivcat [--force] [-o FILE] [DIR...]\n"
    "Joins the IV files iv_seed<S>_<n> of the folders DIR (default: the working directory)\n"
    "into the catalogue FILE (default: ivcat.txt), one curve per file, ordered by S and n.\n"
    "  -o, --output FILE  the catalogue to write\n"
    "  --force            replace FILE if it exists\n";

bool parse_iv_file_name(const std::string& name, std::string& seed, std::string& network)
{
    const std::string prefix = "iv_seed";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::size_t sep = name.find('_', prefix.size());
    if (sep == std::string::npos || !all_digits(name, prefix.size(), sep) ||
        !all_digits(name, sep + 1, name.size()))
        return false;
    seed = name.substr(prefix.size(), sep - prefix.size());
    network = name.substr(sep + 1);
    return true;
}

bool iv_file_before(const IVFile& a, const IVFile& b)
{
    if (const int c = compare_numbers(a.seed, b.seed))
        return c < 0;
    if (const int c = compare_numbers(a.network, b.network))
        return c < 0;
    if (a.folder != b.folder)
        return a.folder < b.folder;
    return a.path < b.path;
}

bool parse_ivcat_arguments(const std::vector<std::string>& args, IvcatOptions& options,
                           std::string& error)
{
    bool only_folders = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (only_folders || a.empty() || a[0] != '-' || a == "-") {
            options.folders.push_back(a);
        } else if (a == "--") {
            only_folders = true;
        } else if (a == "--force" || a == "-f") {
            options.force = true;
        } else if (a == "-h" || a == "--help") {
            options.help = true;
        } else if (a == "-o" || a == "--output") {
            if (i + 1 == args.size() || args[i + 1].empty()) {
                error = a + " needs a file name";
                return false;
            }
            options.output = args[++i];
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    return true;
}

std::size_t append_iv_file(const IVFile& file, std::ostream& out, std::ostream& err)
{
    LineReader in(file.path);
    if (!in.is_open()) {
        err << "ivcat: " << file.path << ": cannot be opened; skipped\n";
        return 0;
    }
    std::size_t lines = 0;
    const char* begin;
    const char* end;
    while (in.next(begin, end)) {
        double voltage;
        double current;
        if (!in.terminated) {
            err << "ivcat: " << file.path << ": last line has no line end (run cut off?); dropped\n";
            break;
        }
        if ((begin != end && *begin == '#') || !read_iv_pair(begin, end, voltage, current)) {
            err << "ivcat: " << file.path << ": line " << lines + 1
                << " is not a data line; it and the rest of the file left out\n";
            break;
        }
        if (lines == 0)
            out << "# " << one_line(file.path) << '\n';
        out.write(begin, end - begin);
        out << '\n';
        ++lines;
    }
    if (std::ferror(in.file))
        err << "ivcat: " << file.path << ": read error; the rest of the file left out\n";
    if (lines == 0)
        err << "ivcat: " << file.path << ": no complete data line; skipped\n";
    return lines;
}

int run_ivcat(const IvcatOptions& options, std::ostream& err)
{
    std::vector<std::string> folders = options.folders;
    if (folders.empty())
        folders.push_back(".");

    std::vector<IVFile> files;
    std::vector<fs::path> inputs;  // canonical, to skip a file met twice and to guard the output
    for (std::size_t f = 0; f < folders.size(); ++f) {
        std::error_code ec;
        fs::directory_iterator it(folders[f], ec);
        if (ec) {
            err << "ivcat: cannot read folder " << folders[f] << ": " << ec.message() << "\n";
            return 1;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            IVFile file;
            std::error_code entry_ec;
            if (!parse_iv_file_name(it->path().filename().string(), file.seed, file.network) ||
                !it->is_regular_file(entry_ec))
                continue;
            file.path = (fs::path(folders[f]) / it->path().filename()).lexically_normal().string();
            file.folder = f;
            const fs::path canonical = fs::weakly_canonical(file.path, entry_ec);
            if (std::find(inputs.begin(), inputs.end(), canonical) != inputs.end())
                continue;
            inputs.push_back(canonical);
            files.push_back(file);
        }
        if (ec) {
            err << "ivcat: cannot read folder " << folders[f] << ": " << ec.message() << "\n";
            return 1;
        }
    }
    std::sort(files.begin(), files.end(), iv_file_before);

    std::error_code ec;
    const fs::path output = options.output;
    if (std::find(inputs.begin(), inputs.end(), fs::weakly_canonical(output, ec)) != inputs.end()) {
        err << "ivcat: " << options.output << " is one of the IV files it would read\n";
        return 1;
    }
    if (fs::is_directory(output, ec)) {
        err << "ivcat: " << options.output << " is a folder\n";
        return 1;
    }
    if (!options.force && fs::exists(output, ec)) {
        err << "ivcat: " << options.output << " exists; pass --force to replace it\n";
        return 1;
    }

    const std::string partial = options.output + ".partial";
    std::ofstream out(partial, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) {
        err << "ivcat: cannot create " << partial << "\n";
        return 1;
    }
    std::size_t curves = 0;
    for (const IVFile& file : files)
        if (append_iv_file(file, out, err) > 0)
            ++curves;
    out.close();
    if (curves == 0) {
        err << "ivcat: no curve to join (" << files.size() << (files.size() == 1 ? " IV file" : " IV files")
            << " found); " << options.output << " not written\n";
        fs::remove(partial, ec);
        return 1;
    }
    if (!out) {
        err << "ivcat: writing " << partial << " failed; " << options.output << " left as it was\n";
        fs::remove(partial, ec);
        return 1;
    }
    if (!options.force && fs::exists(output, ec)) {
        err << "ivcat: " << options.output << " appeared meanwhile; pass --force to replace it\n";
        fs::remove(partial, ec);
        return 1;
    }
    fs::rename(partial, output, ec);
    if (ec) {
        err << "ivcat: cannot rename " << partial << " to " << options.output << ": " << ec.message()
            << "\n";
        fs::remove(partial, ec);
        return 1;
    }
    err << "ivcat: joined " << curves << (curves == 1 ? " curve" : " curves") << " from "
        << files.size() << (files.size() == 1 ? " IV file" : " IV files") << " into "
        << options.output << "\n";
    return 0;
}
