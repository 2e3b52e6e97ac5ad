// Result files of a run: edge list, current-voltage record, broken edges, elapsed time.
//
// Doubles are written exactly as printf's %.17g; every file is created or truncated.
// A file that cannot be created or fully written loses data while the run goes on, so
// each writer reports it on standard error (one line naming the file and the reason) and
// returns false; the driver turns that into a non-zero exit status.
#pragma once

#include <list>
#include <string>
#include <utility>
#include <vector>

// "edgelist_0_seed" S "_" n, and the like.
std::string result_file_name(const char* prefix, unsigned long seed, int network);

// One line "a b t" per pair of `pairs` (entries 2e, 2e+1) with t = values[e].
bool export_sel(const char* name, std::vector<unsigned>& pairs, std::vector<double>& values);

// "V I" per record, each line flushed.
bool write_iv_file(const std::string& name, const std::list<std::pair<double, double>>& iv);

// One edge index per line, each line flushed.
bool write_broken_file(const std::string& name, const std::list<unsigned>& broken);

// Whole seconds of processor time between two clock() readings, into "elapsed_time.txt"
// (written to a private file and renamed, so concurrent ranks never leave a torn line)
// and as the run's last text on standard output.
bool writeElapsedTime(long start, long end);

// Writes %.17g of v at p (at least 32 bytes of room) and returns the end.
char* format_g17(char* p, double v);
