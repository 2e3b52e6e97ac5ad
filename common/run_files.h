// The names of the files a run of latbreak leaves in its folder, their parser, and the
// move of an earlier run's files aside. Every program that builds or recognises one of
// these names does it here, so the writer and its readers cannot drift apart.
//
// Per combined seed S and network n (S and n are runs of decimal digits):
//   run_seed<S>.json                the run record (run_record.h)
//   .run_seed<S>.lock               the run's lock (run_lock.h)
//   edgelist_0_seed<S>_<n>          the edge list with thresholds
//   iv_seed<S>_<n>                  the current-voltage record
//   brokenlist_sorted_seed<S>_<n>   the broken edges in order
//   edgelist_0_seed<S>_<n>.gz       the edge list gzip-compressed, in its place once the
//                                   network is finished (scripts/study compact); the record
//                                   still names the plain file, which this stands for
// and per folder elapsed_time.txt and superseded/ (earlier runs' files, one subfolder each).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace common {

enum class ResultKind { edge_list, iv, broken_list };

extern const char* const elapsed_time_name;  // "elapsed_time.txt"
extern const char* const superseded_name;    // "superseded"

std::string run_record_name(unsigned long combined_seed);
std::string run_record_name(const std::string& seed_digits);
std::string run_lock_name(unsigned long combined_seed);
std::string run_lock_name(const std::string& seed_digits);

std::string result_file_name(ResultKind kind, unsigned long combined_seed, int network);
// The compressed form of a result file's name: name + ".gz".
std::string compressed_name(const std::string& name);

// True when name is exactly a run record's name; its digit run goes to seed.
bool parse_run_record_name(const std::string& name, std::string& seed);

// True when name is exactly one result file name; its kind and digit runs go out.
bool parse_result_file_name(const std::string& name, ResultKind& kind, std::string& seed, std::string& network);

// The names of the regular result files of combined seed S in folder (not the record), the
// compressed edge lists included, sorted.
std::vector<std::string> result_files_of_seed(const std::string& folder, unsigned long combined_seed);

// The subfolder name for files of a run first started at `start` (UTC, 2026-12-24T21:30:00Z):
// the same with '-' for ':', which some file systems refuse.
std::string superseded_subfolder(const std::string& start);

// Moves the record and every result file of seed S out of the working directory into the
// folder superseded/<name>/ (name, or name-1, name-2, ... if that already holds files of
// seed S; the ranks of one run share it). `moved` counts
// the files, `into` is the folder ("superseded/<name>"); nothing is made when there is
// nothing to move. False with the reason in `error` when a folder cannot be made or a file
// cannot be moved (the files moved so far stay moved; nothing is ever deleted), or when a
// symbolic link stands at superseded or at the folder in it (named in `error`): no file
// is ever moved through a link, so none leaves the working directory.
bool supersede_result_files(unsigned long combined_seed, const std::string& name, std::size_t& moved,
                            std::string& into, std::string& error);

}  // namespace common
