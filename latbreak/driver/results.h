// Result files of a run: edge list, current-voltage record, broken edges, elapsed time.
//
// Doubles are written exactly as printf's %.17g; every file is created or truncated.
// A file that cannot be created or fully written loses data while the run goes on, so
// each writer reports it on standard error (one line naming the file and the reason) and
// returns false; the driver turns that into a non-zero exit status.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "latbreak/solver/rfm.h"

namespace latbreak {

// A result file written through the C library's buffer. Remembers the first failure with
// its reason, so that a full disk or a closed folder never passes for a written file; the
// report goes to the stream given at construction.
class ResultFile {
public:
    // Creates or truncates `path`; a symbolic link planted there is refused, not followed.
    ResultFile(const std::string& path, std::ostream& report);
    // Takes over a stream opened elsewhere (null: it failed, with errno set), reported as `name`.
    ResultFile(std::FILE* opened, const std::string& name, std::ostream& report);
    ResultFile(const ResultFile&) = delete;
    ResultFile& operator=(const ResultFile&) = delete;
    ~ResultFile() { close(); }

    void write(const char* data, std::size_t size);
    void flush();
    // Closes the file and reports the first failure; true when whole.
    bool close();

    std::string name;  // as reported

private:
    void fail();

    std::ostream& report;
    std::FILE* file = nullptr;
    bool failed = false;
    bool reported = false;
    int error = 0;
};

// The IV file (optional) and the broken-edge file of one network, written while the run
// goes on: each record is a whole line, flushed as soon as it is made, so a run that is
// killed leaves every record made so far. Content as writing the lists after the run.
class RecordFiles {
public:
    // Where the files begin.
    enum Start {
        created,        // empty (made or truncated)
        after_earlier,  // at the end of the files of an earlier run (they must exist)
    };

    // A file that is not whole is reported on `report`. After an earlier run, its files'
    // checksums so far are `iv_from` and `broken_from`.
    RecordFiles(const std::string& iv_name, const std::string& broken_name, bool store_iv, Start start,
                std::ostream& report, std::uint64_t iv_from = common::fnv1a64_start,
                std::uint64_t broken_from = common::fnv1a64_start);

    // Appends one record: its IV line, and for a break its broken-edge line.
    void add(const Record& record);
    // True when both files are whole.
    bool close();

    // FNV-1a 64 of every line handed to each file so far (the run record keeps them).
    std::uint64_t iv_checksum;
    std::uint64_t broken_checksum;

private:
    std::unique_ptr<ResultFile> broken_file;
    std::unique_ptr<ResultFile> iv_file;
};

// One line "a b t" per pair of `pairs` (entries 2e, 2e+1) with t = values[e]; a file not
// written whole is reported on `report` (standard error in the first form).
bool export_sel(const char* name, std::vector<unsigned>& pairs, std::vector<double>& values);
bool export_sel(const char* name, std::vector<unsigned>& pairs, std::vector<double>& values, std::ostream& report);
// The same text, handed over in pieces of about a megabyte.
void edge_list_chunks(const std::vector<unsigned>& pairs, const std::vector<double>& values,
                      const std::function<void(const char*, std::size_t)>& emit);

// How an edge-list file stands against the text the options give.
enum class EdgeListState {
    same,
    compressed,   // missing, and its .gz (scripts/study compact) holds the text: it stands for it
    missing,
    cut_short,    // a prefix of the text (killed while it was written, a full disk): written again
    different,    // another run's
    not_regular,  // a link, folder, FIFO...: never written through
    damaged,      // a .gz that is no whole gzip stream
};
EdgeListState edge_list_state(const std::string& path, const std::vector<unsigned>& pairs,
                              const std::vector<double>& values);
// The same for the gzip file at path, decompressed: same, missing, different (also a whole
// stream of a prefix: compact writes the .gz whole or not at all), not_regular or damaged
// (with zlib's words in `problem`). Inflates no more than the text and one byte.
EdgeListState compressed_edge_list_state(const std::string& path, const std::vector<unsigned>& pairs,
                                         const std::vector<double>& values, std::string& problem);

// Whole seconds of processor time between two clock() readings, into elapsed_time_name
// (written to a private file and renamed, so concurrent ranks never leave a torn line)
// and as the run's last text on standard output (or on `out`). A file not written is
// reported on `report` (standard error in the first two forms).
bool writeElapsedTime(long start, long end);
bool writeElapsedTime(long start, long end, std::ostream& out);
bool writeElapsedTime(long start, long end, std::ostream& out, std::ostream& report);
// Only the console text, for a rank that can write no file.
void print_elapsed_time(long start, long end, std::ostream& out);

// Writes %.17g of v at p (at least 32 bytes of room) and returns the end.
char* format_g17(char* p, double v);

}  // namespace latbreak
