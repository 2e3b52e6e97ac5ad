// Who wrote a run record: the host, the process's id and its start time, so that a reader
// on the same host knows at once whether the writer is still there, without watching its
// heartbeat. The start time tells a pid used again by another process from the writer.
#pragma once

#include <string>

#include "common/run_record.h"

namespace common {

// This machine's name (gethostname), "unknown" when it cannot be had.
std::string host_name();

// The start of process pid in clock ticks after boot: field 22 of /proc/<pid>/stat. False
// when there is no such process, it has ended (a zombie), or /proc cannot say.
bool process_start_time(long pid, unsigned long long& ticks);

enum class Writer {
    unknown,  // the record names no process (an earlier build), or another host, or no /proc
    alive,    // the process that wrote it runs
    gone,     // it is gone (or its pid belongs to another process now)
};

// Whether the process that wrote the record is still there, asked of this host's /proc.
Writer record_writer(const RunRecord& record);

}  // namespace common
