/*
 * Joins many IV files into one catalogue and a JSON list that describes it. run_ivcat first serves
 * the two queries and --selection, which return without touching the output. Otherwise it streams
 * each chosen curve into a temporary file, keeping a running size and hash, and judges lattices,
 * curve count and write errors only after the last curve. A refusal at that point deletes the
 * temporary. On success the list is written first and the rename of the temporary comes last.
 */
#include "ivtally/ivcat.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <ostream>
#include <system_error>

#include "common/checksum.h"
#include "common/output_file.h"
#include "common/regular_file.h"
#include "ivtally/catalogue_check.h"
#include "ivtally/joined_list.h"

namespace ivtally {

using common::create_temporary_beside;
using common::fnv1a64;
using common::fnv1a64_start;
using common::write_replacing;

namespace fs = std::filesystem;

namespace {

// A folder name with a line break must not split the curve-start line.
std::string one_line(std::string s)
{
    // Without this the rest of the name would stand on a line of its own, and a reader that ends
    // at the first line it cannot parse could stop there.
    for (char& c : s)
        if (c == '\n' || c == '\r')
            c = '?';
    return s;
}

std::string plural(std::size_t n, const char* one, const char* many)
{
    // A count of 0 takes the second form: "0 curves", "1 curve", "2 curves".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

const char* const ivcat_usage =
    "usage: ivcat [--force] [--all] [--mixed] [--figures] [--selection] [--seeds S,...] [-o FILE] [DIR...]\n"
    "       ivcat --figures-of CATALOGUE [--double] [--points] | --check CATALOGUE | --help | --version\n"
    "Joins the IV files iv_seed<S>_<n> of the folders DIR (default: the working directory)\n"
    "into the catalogue FILE (default: ivcat.txt), one curve per file, ordered by S and n.\n"
    "Only finished curves are joined, each network once, all of one lattice; what is left\n"
    "out is counted on standard error.\n"
    "  -o, --output FILE  the catalogue to write\n"
    "  --force            replace FILE if it exists\n"
    "  --all              join every curve, finished or not, duplicates too\n"
    "  --mixed            join curves of different lattices (steps, type, weik, precr)\n"
    "  --seeds S,...      join only curves of these combined seeds (S of iv_seed<S>_<n>)\n"
    "  --figures          add each curve's strength, toughness, peak and envelope to the\n"
    "                     list FILE.joined.json beside the catalogue\n"
    "  --selection        write no catalogue: print the list of the curves chosen and left\n"
    "                     out (JSON, as FILE.joined.json) on standard output\n"
    "  --figures-of CAT   print the figures of every curve of the catalogue CAT (JSON);\n"
    "                     --double: from its values in double precision, not ivtally's single;\n"
    "                     --points: with the points as read\n"
    "  --check CAT        say on standard error whether CAT still shows what its folders hold\n"
    "  -h, --help         this text\n"
    "  --version          the version\n";


// Works through the arguments from left to right and writes into options as it goes. On false, the
// options read before the bad argument stay set, so the caller should not use them.
bool parse_ivcat_arguments(const std::vector<std::string>& args, IvcatOptions& options,
                           std::string& error)
{
    bool only_folders = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty string and a lone "-" count as folders, and after "--" so does a name such as
        // "-x". The empty test has to come before a[0] is looked at.
        if (only_folders || a.empty() || a[0] != '-' || a == "-") {
            options.folders.push_back(a);
        } else if (a == "--") {
            only_folders = true;
        } else if (a == "--force" || a == "-f") {
            options.force = true;
        } else if (a == "--all") {
            options.all = true;
        } else if (a == "--mixed") {
            options.mixed = true;
        } else if (a == "--figures") {
            options.figures = true;
        } else if (a == "--selection") {
            options.selection = true;
        } else if (a == "-h" || a == "--help") {
            options.help = true;
        } else if (a == "--double") {
            options.in_double = true;
        } else if (a == "--points") {
            options.points = true;
        } else if (a == "--figures-of" || a == "--check") {
            // The bound is tested first because args[i + 1] does not exist for the last argument.
            // The ++i below then consumes the value, so the loop does not take it for a folder.
            if (i + 1 == args.size() || args[i + 1].empty()) {
                error = a + " needs a catalogue";
                return false;
            }
            (a == "--check" ? options.check : options.figures_of) = args[++i];
        } else if (a == "--seeds") {
            // A missing value becomes an empty list, which skips the splitting loop and ends in
            // the same message as a malformed one.
            const std::string list = i + 1 < args.size() ? args[i + 1] : std::string();
            std::vector<std::string> seeds;
            // The <= lets a trailing comma produce an empty last item: "1000," gives "1000" with
            // from = 5, then an empty string at position 5, and from = 6 ends the loop.
            for (std::size_t from = 0; !list.empty() && from <= list.size();) {
                const std::size_t comma = std::min(list.find(',', from), list.size());
                seeds.push_back(list.substr(from, comma - from));
                from = comma + 1;
            }
            for (const std::string& seed : seeds)
                if (seed.empty() || seed.find_first_not_of("0123456789") != std::string::npos)
                    seeds.clear();
            if (seeds.empty()) {
                error = "--seeds needs combined seeds, digits separated by commas (1000,1001)";
                return false;
            }
            // A repeated --seeds adds to the earlier ones instead of replacing them.
            options.seeds.insert(options.seeds.end(), seeds.begin(), seeds.end());
            ++i;
        } else if (a == "-o" || a == "--output") {
            if (i + 1 == args.size() || args[i + 1].empty()) {
                error = a + " needs a file name";
                return false;
            }
            // The value is taken whatever it looks like: "-o --force" names a file "--force" and
            // does not set the option.
            options.output = args[++i];
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    return true;
}


namespace {

// The lines about what was left out, per reason; returns how many and "K reason, ..." for the
// summary.
std::size_t report_left_out(const CurveSelection& selection, std::string& counts, std::ostream& err)
{
    std::size_t left = 0;
    for (std::size_t r = 0; r < reason_count; ++r) {
        const std::vector<std::string>& names = selection.left_out[r];
        if (names.empty())
            continue;
        const char* label = reason_label(static_cast<Reason>(r));
        left += names.size();
        // Grows the caller's string, which must start empty; two reasons with 2 and 1 curves give
        // "2 <label>, 1 <label>".
        counts += (counts.empty() ? "" : ", ") + std::to_string(names.size()) + " " + label;
        err << "ivcat: left out " << plural(names.size(), "curve", "curves") << " (" << label << "):";
        // At most three names are shown per reason: five names print the first three and "and 2
        // more".
        for (std::size_t i = 0; i < names.size() && i < 3; ++i)
            err << (i ? ", " : " ") << names[i];
        if (names.size() > 3)
            err << " and " << names.size() - 3 << " more";
        err << "\n";
    }
    return left;
}

void note_unchecked_lattices(const CurveSelection& selection, bool mixed, std::ostream& err)
{
    // Speaks up only when some curves have a known lattice and others have no record. If no
    // lattice is known there is nothing to compare with, and under --mixed lattices are not
    // compared at all.
    if (!selection.lattices.empty() && selection.without_record > 0 && !mixed)
        err << "ivcat: " << plural(selection.without_record, "curve has", "curves have")
            << " no run record: their lattice is not checked\n";
}

JoinedListHeader list_header(const IvcatOptions& options, const std::vector<std::string>& folders,
                             const std::string& base)
{
    JoinedListHeader h;
    h.all = options.all;
    h.mixed = options.mixed;
    h.seeds = options.seeds;
    // Keeps the order of folders, because the list's entries look up their folder by its number.
    // The catalogue fields stay unset here; run_ivcat fills them in when there is a catalogue.
    for (const std::string& f : folders)
        h.folders.push_back(relative_to(f, base));
    return h;
}

using Join = std::function<void(const IVFile&, const std::string&, const IVContent&)>;

// The selection by the options; join (when given) and the figures (when asked) take each
// chosen curve.
void choose(const IvcatOptions& options, const std::vector<std::string>& folders, const std::vector<IVFile>& files,
            std::ostream& err, const Join& join, CurveSelection& selection, std::vector<TextFigures>& figures)
{
    // Only all and seeds reach the selection. mixed is judged by run_ivcat afterwards, when the
    // lattices of the chosen curves are known.
    SelectionRules rules;
    rules.all = options.all;
    rules.seeds = options.seeds;
    select_curves(folders, files, rules, err,
                  [&](const IVFile& file, const std::string& text, const IVContent& content) {
                      // print_selection passes nullptr, which makes an empty std::function;
                      // calling that would throw std::bad_function_call.
                      if (join)
                          join(file, text, content);
                      // One entry per chosen curve, in the order of the calls: joined_list_text
                      // pairs the k-th figures with the k-th joined curve, so skipping one here
                      // would shift all that follow.
                      if (options.figures)
                          figures.push_back(figures_of_text(text.data(), content));
                  },
                  selection);
}

// --selection: the list on out, the report on err, no catalogue.
int print_selection(const IvcatOptions& options, const std::vector<std::string>& folders,
                    const std::vector<IVFile>& files, std::ostream& out, std::ostream& err)
{
    CurveSelection selection;
    std::vector<TextFigures> figures;
    try {
        choose(options, folders, files, err, nullptr, selection, figures);
        std::string counts;
        report_left_out(selection, counts, err);
        note_unchecked_lattices(selection, options.mixed, err);
        read_passed(files, selection);
        // Folders are given relative to the working directory, since there is no catalogue file to
        // relate them to. The flush makes a failed write visible in the state of out, which the
        // return tests.
        out << joined_list_text(list_header(options, folders, "."), files, selection, figures) << std::flush;
    } catch (const std::bad_alloc&) {
        err << "ivcat: out of memory while choosing the curves\n";
        return 1;
    }
    // Curves left out for other reasons do not affect the status; only an unreadable input or a
    // failed write does.
    return out && selection.left_out[static_cast<std::size_t>(Reason::unreadable)].empty() ? 0 : 1;
}

}  // namespace

int run_ivcat(const IvcatOptions& options, std::ostream& err) { return run_ivcat(options, std::cout, err); }

int run_ivcat(const IvcatOptions& options, std::ostream& stdout_stream, std::ostream& err)
{
    // The queries come before the folders are listed, so they need no IV files. If both are given,
    // --figures-of wins over --check.
    if (!options.figures_of.empty())
        return catalogue_figures(options.figures_of, options.in_double, options.points, stdout_stream, err) ? 0 : 1;
    if (!options.check.empty()) {
        // The result is in the text written to err; the status is 0 whatever it says.
        check_catalogue(options.check, err);
        return 0;
    }
    std::vector<std::string> folders = options.folders;
    if (folders.empty())
        folders.push_back(".");

    std::vector<IVFile> files;
    if (!list_iv_files(folders, files, err))
        return 1;
    // Placed before the checks on the output, so an existing catalogue does not stand in the way
    // of --selection.
    if (options.selection)
        return print_selection(options, folders, files, stdout_stream, err);

    std::error_code ec;
    const fs::path output = options.output;
    struct stat out_st;
    // stat follows links, and device and inode identify the file itself, so an output that is
    // another name for an input is caught where comparing paths would miss it. If stat fails, for
    // example because the output does not exist yet, there is nothing to compare.
    if (stat(options.output.c_str(), &out_st) == 0)
        for (const IVFile& f : files)
            if (f.device == static_cast<std::uint64_t>(out_st.st_dev) && f.inode == static_cast<std::uint64_t>(out_st.st_ino)) {
                err << "ivcat: " << options.output << " is one of the IV files it would read\n";
                return 1;
            }
    // --force does not lift this refusal: it is meant for replacing a file, not a folder.
    if (fs::is_directory(output, ec)) {
        err << "ivcat: " << options.output << " is a folder\n";
        return 1;
    }
    // symlink_status looks at the name itself, so a link that points nowhere still counts as
    // occupying it.
    const auto occupied = [&output] {
        std::error_code e;
        return fs::symlink_status(output, e).type() != fs::file_type::not_found && !e;
    };
    // Asked early so that a refusal costs no reading, and asked again just before the list and
    // catalogue go into place.
    if (!options.force && occupied()) {
        err << "ivcat: " << options.output << " exists; pass --force to replace it\n";
        return 1;
    }

    // A fresh temporary beside the output: never an existing file, never through a link.
    std::string partial;
    std::FILE* out = create_temporary_beside(options.output, partial);
    if (!out) {
        err << "ivcat: cannot create a temporary file beside " << options.output << ": " << std::strerror(errno)
            << "\n";
        return 1;
    }
    // A buffer of 1 MiB (1 << 20 = 1048576 bytes). stdio uses it until the stream is closed, so it
    // must outlive the fclose calls below.
    std::unique_ptr<char[]> out_buffer(new char[1 << 20]);
    std::setvbuf(out, out_buffer.get(), _IOFBF, 1 << 20);
    bool write_failed = false;
    int write_errno = 0;  // the first failed write's reason
    // Must be called right after the failing call, before anything else can change errno. Later
    // failures keep the first reason.
    const auto note_failure = [&] {
        if (!write_failed)
            write_errno = errno;
        write_failed = true;
    };
    // Closes the stream too, so it may be used only before the fclose further down; the paths
    // after that remove the temporary by name alone.
    const auto discard = [&] {
        std::fclose(out);
        std::remove(partial.c_str());
    };

    std::uint64_t hash = fnv1a64_start;
    std::size_t written = 0;
    // Everything in the catalogue goes through here, so written and hash cover the whole file,
    // start lines included. Both advance even when fwrite falls short, which does no harm:
    // write_failed ends the run before they are used.
    const auto put = [&](const char* data, std::size_t size) {
        if (std::fwrite(data, 1, size, out) != size)
            note_failure();
        hash = fnv1a64(data, size, hash);
        written += size;
    };
    CurveSelection selection;
    std::vector<TextFigures> figures;
    // A file the records and limits let through may still not fit: then nothing is left behind.
    try {
        choose(options, folders, files, err,
               [&](const IVFile& file, const std::string& text, const IVContent& content) {
                   const std::string start = "# " + one_line(file.path) + "\n";
                   put(start.data(), start.size());
                   // Only the first content.bytes bytes are copied, not the whole text, so what
                   // follows the counted lines in the file stays out of the catalogue.
                   put(text.data(), content.bytes);
               },
               selection, figures);
    } catch (const std::bad_alloc&) {
        err << "ivcat: out of memory while joining the curves; " << options.output << " not written\n";
        discard();
        return 1;
    }
    const std::map<std::string, std::size_t>& lattices = selection.lattices;
    const std::size_t curves = selection.joined.size();
    // Writes are buffered, so a full disk may show only now. Flushing here records the failure
    // with its own errno, before the reports below produce output.
    if (std::fflush(out) != 0)
        note_failure();

    std::string counts;
    // Reported before the refusals below, so the user sees what was left out even when no
    // catalogue is written.
    const std::size_t left = report_left_out(selection, counts, err);
    const std::string from = " from " + plural(files.size(), "IV file", "IV files");
    // With 3 curves left out for two reasons this reads "; left out 3: 2 <label>, 1 <label>"; with
    // none it is empty and the summary ends after the output's name.
    const std::string summary_tail = left ? "; left out " + std::to_string(left) + ": " + counts : "";

    // Can be decided only now, because the lattices are collected while the curves are chosen. The
    // curves already joined are thrown away with the temporary.
    if (lattices.size() > 1 && !options.mixed) {
        err << "ivcat: the curves come from " << lattices.size() << " lattices:";
        for (const auto& [lattice, n] : lattices)
            err << " " << lattice << " (" << plural(n, "curve", "curves") << ");";
        err << " their strengths are not samples of one distribution. Join each lattice on its own, or pass "
               "--mixed; "
            << options.output << " not written\n";
        discard();
        return 1;
    }
    note_unchecked_lattices(selection, options.mixed, err);

    if (curves == 0) {
        err << "ivcat: no curve to join (" << plural(files.size(), "IV file", "IV files") << " found)"
            << summary_tail << "; " << options.output << " not written\n";
        discard();
        return 1;
    }
    // Closing can fail as well, and it has to happen before the rename so that the file is
    // complete. From here on discard must not be called, as it would close the stream twice.
    if (std::fclose(out) != 0)
        note_failure();
    if (write_failed) {
        // EIO stands in when the failed call left errno at 0, for which strerror would describe no
        // error.
        err << "ivcat: writing " << partial << " failed (" << std::strerror(write_errno ? write_errno : EIO) << "); "
            << options.output << " left as it was\n";
        std::remove(partial.c_str());
        return 1;
    }
    // The output was free at the first check, but joining takes time and another process may have
    // created it since. Without this the rename would replace that file silently.
    if (!options.force && occupied()) {
        err << "ivcat: " << options.output << " appeared meanwhile; pass --force to replace it\n";
        std::remove(partial.c_str());
        return 1;
    }

    // What was joined, for the readers' check of the catalogue against its folders; in
    // place before the catalogue, so a catalogue never stands beside an older list.
    JoinedListHeader header =
        list_header(options, folders, output.parent_path().empty() ? std::string(".") : output.parent_path().string());
    // With catalogue set, the list carries the size and hash of the finished file in place of
    // null. Its folders are relative to the catalogue's own folder, or to "." when the output is a
    // bare file name.
    header.catalogue = true;
    header.catalogue_bytes = written;
    header.catalogue_checksum = hash;
    read_passed(files, selection);
    std::string list_error;
    const std::string list_name = joined_list_name(options.output);
    if (!write_replacing(list_name, joined_list_text(header, files, selection, figures), list_error)) {
        err << "ivcat: cannot write " << list_name << ": " << list_error << "; " << options.output
            << " left as it was\n";
        std::remove(partial.c_str());
        return 1;
    }
    // The temporary lies in the output's folder, so this is a rename and not a copy, and it
    // replaces an existing file in one step: a reader finds the old catalogue or the whole new
    // one.
    fs::rename(partial, output, ec);
    if (ec) {
        err << "ivcat: cannot rename " << partial << " to " << options.output << ": " << ec.message() << "\n";
        std::remove(partial.c_str());
        return 1;
    }
    err << "ivcat: joined " << plural(curves, "curve", "curves") << from << " into " << options.output
        << summary_tail << "\n";
    // The status is 1 even though the catalogue was written when an input could not be read, so a
    // script can notice the missing curve.
    return selection.left_out[static_cast<std::size_t>(Reason::unreadable)].empty() ? 0 : 1;
}

}  // namespace ivtally
