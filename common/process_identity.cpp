// The writer of a run record, looked up in /proc.
#include "common/process_identity.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/regular_file.h"

namespace common {

std::string host_name()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "unknown";
    return name;
}

bool process_start_time(long pid, unsigned long long& ticks)
{
    if (pid <= 0)
        return false;
    std::string text, error;
    if (!read_whole("/proc/" + std::to_string(pid) + "/stat", text, error, 4096))
        return false;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the fields are
    // counted from the last ')'; the state is field 3, the start time field 22.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    const char* p = text.c_str() + close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (*p == ' ')
            ++p;
        if (!*p)
            return false;
        if (field == 3 && (*p == 'Z' || *p == 'X'))
            return false;  // ended, not yet waited for
        if (field == 22) {
            char* end = nullptr;
            ticks = std::strtoull(p, &end, 10);
            return end != p;
        }
        while (*p && *p != ' ')
            ++p;
    }
    return false;
}

Writer record_writer(const RunRecord& record)
{
    unsigned long long mine = 0;
    if (record.pid <= 0 || record.process_start == 0 || record.host != host_name() ||
        !process_start_time(static_cast<long>(getpid()), mine))
        return Writer::unknown;
    unsigned long long ticks = 0;
    return process_start_time(record.pid, ticks) && ticks == record.process_start ? Writer::alive : Writer::gone;
}

}  // namespace common
