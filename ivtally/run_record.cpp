/*
 * Turns the JSON of a run record into a RunRecord and tests whether a run still holds its lock.
 * read_run_record checks the program name, then copies seed, lattice text, start time and
 * networks; a required field that is absent or of the wrong type throws, and the catch turns that
 * into the error text. The lock and status tests take plain strings and need no record read first.
 */
#include "ivtally/run_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// The text of one lattice option; "?" when the record lacks it.
std::string option_text(const json& options, const char* name)
{
    // dump keeps JSON's quotes, so the string s gives "s" in quotes while the number 5 gives a
    // bare 5.
    const auto it = options.find(name);
    return it == options.end() ? "?" : it->dump();
}

}  // namespace

bool parse_utc_time(const std::string& text, std::int64_t& seconds)
{
    std::tm t{};
    char zone = 0;
    char rest = 0;
    // Exactly 7 conversions means six numbers and the zone letter; an eighth means text follows
    // it.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec, &zone, &rest) != 7 ||
        zone != 'Z')
        return false;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    seconds = static_cast<std::int64_t>(timegm(&t));
    return true;
}

bool read_run_record(const std::string& path, RunRecord& record, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot be opened";
        return false;
    }
    json j = json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "not JSON";
        return false;
    }
    try {
        if (j.value("program", "") != "latbreak") {
            error = "not a latbreak run record";
            return false;
        }
        record.combined_seed = std::to_string(j.at("combined_seed").get<std::uint64_t>());
        const json& options = j.at("options");
        record.lattice = "steps=" + option_text(options, "steps") + " type=" + option_text(options, "type") +
                         " weik=" + option_text(options, "weik") + " precr=" + option_text(options, "precr");
        // An absent or non-string start leaves 0, while a string that does not parse rejects the
        // record.
        record.started = 0;
        if (const auto it = j.find("started"); it != j.end() && it->is_string() &&
                                               !parse_utc_time(it->get<std::string>(), record.started)) {
            error = "start time " + it->dump() + " is not UTC ISO 8601";
            return false;
        }
        record.networks.clear();
        for (const json& n : j.at("networks")) {
            RecordedNetwork network;
            network.status = n.at("status").get<std::string>();
            if (const auto it = n.find("iv_lines"); it != n.end() && it->is_number_unsigned())
                network.iv_lines = it->get<std::int64_t>();
            // If an index occurs twice, the later entry replaces the earlier.
            record.networks[n.at("index").get<std::uint64_t>()] = network;
        }
    } catch (const json::exception& e) {
        error = std::string("not a run record (") + e.what() + ")";
        return false;
    }
    return true;
}

bool run_holds_lock(const std::string& folder, const std::string& seed)
{
    const std::string path = folder + "/.run_seed" + seed + ".lock";
    // O_NONBLOCK keeps the open from waiting if the name is a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool held = false;
    // A shared lock is refused only while another holder has an exclusive one; other flock errors
    // count as not held.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0)
        flock(fd, LOCK_UN);
    else
        held = errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// Searching back from position 0 can match only there, which makes this a prefix test.
bool finished_status(const std::string& status) { return status.rfind("lost conduction", 0) == 0; }
