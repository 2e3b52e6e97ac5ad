// The run record's JSON writer and reader, and the atomic replacement of a file.
#include "common/regular_file.h"
#include "common/run_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "common/output_file.h"

namespace common {

using nlohmann::json;

// The longest text this makes is 20 characters plus the terminator, so the buffer of 32 cannot
// overflow. parse_utc_time reads the same form back, and the record's reader refuses a start time
// that it cannot read.
std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

bool parse_utc_time(const std::string& text, std::int64_t& seconds)
{
    std::tm t{};
    char zone = 0;
    char rest = 0;
    // Seven conversions mean six numbers and one zone letter. "2026-12-23T01:02:03Z" gives 7;
    // without the Z it gives 6, and with a character after the Z `rest` is filled too and the
    // count is 8, so both are refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec, &zone, &rest) != 7 ||
        zone != 'Z')
        return false;
    // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm
    // then reads the fields as UTC, where mktime would apply the local time zone.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    seconds = static_cast<std::int64_t>(timegm(&t));
    return true;
}

namespace {

// One option's value as the record writes it: the letter of type as a string of one.
template <class T>
json option_json(const T& value)
{
    // The library stores a bare char as an integer, so 's' would come out as 115. As a string of
    // one it is written "s", which is what the reader expects of a char option.
    if constexpr (std::is_same_v<T, char>)
        return std::string(1, value);
    else
        return value;
}

// for_each_option hands over each option with its own C++ type, so the generic lambda is
// instantiated per type and option_json picks the form. The reader walks the same schema, so names
// and types agree on both sides.
json options_json(const OptionValues& o)
{
    json j = json::object();
    for_each_option(o, [&](const OptionInfo& option, const auto& value) { j[option.name] = option_json(value); });
    return j;
}

// A braced list whose elements are all pairs starting with a string becomes a JSON object, here
// and for the nested "files". The status and both checksums are written as text and go back
// through parse_status and parse_fnv1a64_text, so a change of form must be made on both sides.
json network_json(const NetworkEntry& n)
{
    return {{"index", n.index},
            {"nodes", n.nodes},
            {"links", n.links},
            {"status", status_text(n.status)},
            {"broken", n.broken},
            {"iv_lines", n.iv_lines},
            {"last_voltage", n.last_voltage},
            {"cpu_seconds", n.cpu_seconds},
            {"wall_seconds", n.wall_seconds},
            {"rate", n.rate},
            {"refactorisations", n.refactorisations},
            {"updated", n.updated},
            {"files", {{"edgelist", n.edgelist_file}, {"iv", n.iv_file}, {"broken", n.broken_file}}},
            {"iv_fnv1a64", fnv1a64_text(n.iv_checksum)},
            {"broken_fnv1a64", fnv1a64_text(n.broken_checksum)},
            {"threads_used", n.threads_used}};
}

// Reads j[name] into value when it is there and of value's type; otherwise names it in missing.
template <class T>
void take(const json& j, const char* name, T& value, std::vector<std::string>& missing, const std::string& prefix = "")
{
    const auto it = j.find(name);
    bool ok = it != j.end();
    if (ok) {
        // bool must be tested before the unsigned case, because std::is_unsigned_v<bool> is true
        // and a JSON true or false would then be refused as no number.
        if constexpr (std::is_same_v<T, bool>)
            ok = it->is_boolean();
        else if constexpr (std::is_same_v<T, std::string>)
            ok = it->is_string();
        else if constexpr (std::is_floating_point_v<T>)
            ok = it->is_number() || it->is_null();  // NaN is written as null
        else if constexpr (std::is_unsigned_v<T>)
            ok = it->is_number_unsigned();
        else
            ok = it->is_number_integer();
    }
    // The value keeps its default and the field is listed under its full name: prefix "lock." and
    // name "inode" give "lock.inode". Callers that ask lacks() must use that same full name.
    if (!ok) {
        missing.push_back(prefix + name);
        return;
    }
    // get<double>() on a null throws, so null is turned into NaN here. Infinities are also written
    // as null by the library and therefore come back as NaN.
    if constexpr (std::is_floating_point_v<T>)
        value = it->is_null() ? std::nan("") : it->template get<T>();
    else
        value = it->template get<T>();
}


}  // namespace

std::string RunRecord::json() const
{
    // Inside the members of RunRecord the name `json` means this method, which hides the alias at
    // the top of the file, so the library's type is spelled in full.
    nlohmann::json j;
    j["program"] = "latbreak";
    j["version"] = version;
    j["isa"] = isa;
    j["host"] = host;
    j["pid"] = pid;
    j["process_start"] = process_start;
    j["rank"] = rank;
    j["ranks"] = ranks;
    j["combined_seed"] = combined_seed;
    // The first start is repeated under its own key; the reader turns to "started" only when
    // "starts" is not an array.
    j["started"] = starts.empty() ? nlohmann::json(nullptr) : nlohmann::json(starts.front());
    j["starts"] = starts;
    j["builds"] = nlohmann::json::array();
    // The copy is cut or padded to one build per start, since this method is const and `builds`
    // may differ in length. With 3 starts and 1 known build, the last two entries are written with
    // null for version and isa, which read back as empty strings.
    std::vector<BuildId> one_per_start = builds;
    one_per_start.resize(starts.size());
    for (const BuildId& b : one_per_start)
        j["builds"].push_back({{"version", b.version.empty() ? nlohmann::json() : nlohmann::json(b.version)},
                               {"isa", b.isa.empty() ? nlohmann::json() : nlohmann::json(b.isa)}});
    j["ended"] = ended.empty() ? nlohmann::json(nullptr) : nlohmann::json(ended);
    j["arguments"] = arguments;
    j["options"] = options_json(options);
    j["threads"] = threads;
    j["heartbeat"] = heartbeat;
    j["heartbeat_seconds"] = heartbeat_seconds;
    // Inode 0 stands for no lock and is written as null. The reader skips anything but an object
    // here, so both numbers stay 0 and neither is named in `missing`.
    j["lock"] = lock_inode ? nlohmann::json({{"device", lock_device}, {"inode", lock_inode}}) : nlohmann::json();
    j["networks"] = nlohmann::json::array();
    for (const NetworkEntry& n : networks)
        j["networks"].push_back(network_json(n));
    // Invalid UTF-8 in an argument is replaced rather than failing the record.
    return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// `size` is set before the file is touched, so it holds the length of the text even when the write
// fails.
bool RunRecord::write(std::string& error, std::size_t& size) const
{
    const std::string text = json();
    size = text.size();
    return write_replacing(path, text, error);
}

bool write_replacing(const std::string& path, const std::string& text, std::string& error)
{
    std::string temporary;
    // The temporary file sits beside the target because rename replaces a file atomically only
    // within one file system.
    std::FILE* f = create_temporary_beside(path, temporary);
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // errno is kept at each failure because the later fclose and remove may overwrite it before
    // the message is made.
    int saved = errno;
    // fclose runs whether or not the write succeeded, so the stream is always released. Buffered
    // bytes may reach the disk only here, so a full disk can first show at this point; `&& ok`
    // keeps an earlier error from being replaced by a later one.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // The rename comes only after a complete write and close. After any failure up to here the old
    // file at `path` is untouched and the temporary one is removed below.
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        std::remove(temporary.c_str());
        error = std::strerror(saved);
    }
    return ok;
}

bool lacks(const std::vector<std::string>& missing, const char* name)
{
    for (const std::string& m : missing)
        if (m == name)
            return true;
    return false;
}

std::string lattice_text(const RunRecord& r)
{
    std::string text;
    for_each_option(r.options, [&](const OptionInfo& option, const auto& value) {
        // This return leaves the lambda for one option only; the walk goes on with the next.
        if (option.kind != OptionKind::lattice)
            return;
        // The key must match the "options." prefix the reader puts into `missing`. Without this
        // test a lacking option would show its default and could pass for a lattice really made
        // with that value.
        const bool lacking = lacks(r.missing, (std::string("options.") + option.name).c_str());
        text += (text.empty() ? "" : " ") + std::string(option.name) + "=" +
                (lacking ? std::string("?") : option_json(value).dump());
    });
    return text;
}

namespace {
// Declared ahead so that read_run_record can call it; the unnamed namespace further down is the
// same one.
bool parse_run_record(const nlohmann::json& j, const std::string& path, RunRecord& record, std::string& error);
}

bool read_run_record(const std::string& path, RunRecord& record, std::string& error)
{
    // Whatever a planted record holds, it is refused in words: a line beyond any latbreak
    // writes before it is read whole, a record beyond this process's memory while parsed.
    try {
        std::string text;
        if (!read_whole(path, text, error, json_line_limit))
            return false;
        // With exceptions off, bad syntax yields a discarded value, which parse_run_record refuses
        // as "not JSON".
        const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        // The swap frees the text's buffer before the record is built; clear() could keep the
        // capacity, and text and record would then occupy memory together.
        std::string().swap(text);
        return parse_run_record(j, path, record, error);
    } catch (const std::bad_alloc&) {
        // Drops whatever was filled in before memory ran out, so the caller gets an empty record
        // and not half of one.
        record = RunRecord();
        error = "too large for the memory this process may have; not read";
        return false;
    }
}

namespace {

// Fields are held to two standards. Those fetched with at() or a bare get() throw when absent or
// of the wrong type, and the record is refused; those fetched with take() keep their default and
// are named in `missing`. After a refusal `record` may be partly filled, so use it only when this
// returns true.
bool parse_run_record(const nlohmann::json& j, const std::string& path, RunRecord& record, std::string& error)
{
    if (j.is_discarded() || !j.is_object()) {
        error = "not JSON";
        return false;
    }
    // Starts afresh because starts, builds, arguments and networks are appended to below; a reused
    // record would keep its old entries.
    record = RunRecord();
    record.path = path;
    try {
        if (j.value("program", "") != "latbreak") {
            error = "not a latbreak run record";
            return false;
        }
        record.combined_seed = j.at("combined_seed").get<unsigned long>();
        std::vector<std::string>& missing = record.missing;
        take(j, "version", record.version, missing);
        take(j, "isa", record.isa, missing);
        take(j, "host", record.host, missing);
        take(j, "pid", record.pid, missing);
        take(j, "process_start", record.process_start, missing);
        take(j, "rank", record.rank, missing);
        take(j, "ranks", record.ranks, missing);
        take(j, "threads", record.threads, missing);
        if (const auto it = j.find("starts"); it != j.end() && it->is_array()) {
            // An entry that is no string throws, so a damaged start refuses the whole record.
            for (const nlohmann::json& s : *it)
                record.starts.push_back(s.get<std::string>());
        } else if (const auto first = j.find("started"); first != j.end() && first->is_string()) {
            record.starts.push_back(first->get<std::string>());
        } else {
            missing.push_back("starts");
        }
        for (const std::string& s : record.starts) {
            std::int64_t seconds = 0;
            if (!parse_utc_time(s, seconds)) {
                error = "start time " + nlohmann::json(s).dump() + " is not UTC ISO 8601";
                return false;
            }
        }
        // One build per start; starts of earlier builds' records stay unknown.
        if (const auto it = j.find("builds"); it != j.end() && it->is_array())
            for (const nlohmann::json& b : *it) {
                // An entry that is no object still adds an empty BuildId, so that the later builds
                // stay level with their starts.
                BuildId id;
                if (b.is_object()) {
                    id.version = b.value("version", nlohmann::json()).is_string() ? b["version"].get<std::string>() : "";
                    id.isa = b.value("isa", nlohmann::json()).is_string() ? b["isa"].get<std::string>() : "";
                }
                record.builds.push_back(id);
            }
        // Surplus builds are dropped and absent ones added empty, so builds[i] exists for every
        // starts[i].
        record.builds.resize(record.starts.size());
        take(j, "heartbeat", record.heartbeat, missing);
        take(j, "heartbeat_seconds", record.heartbeat_seconds, missing);
        if (const auto it = j.find("lock"); it != j.end() && it->is_object()) {
            take(*it, "device", record.lock_device, missing, "lock.");
            take(*it, "inode", record.lock_inode, missing, "lock.");
        }
        if (const auto it = j.find("ended"); it != j.end() && it->is_string())
            record.ended = it->get<std::string>();
        if (const auto it = j.find("arguments"); it != j.end() && it->is_array())
            for (const nlohmann::json& a : *it)
                record.arguments.push_back(a.is_string() ? a.get<std::string>() : a.dump());
        const nlohmann::json& options = j.at("options");
        if (!options.is_object()) {
            error = "not a run record (options is no object)";
            return false;
        }
        for_each_option(record.options, [&](const OptionInfo& option, auto& value) {
            using T = std::decay_t<decltype(value)>;
            const char* const name = option.name;
            if constexpr (std::is_same_v<T, char>) {
                std::string s;
                take(options, name, s, missing, "options.");
                // An empty `s` has two causes: take() refused the field and has already named it,
                // or the record holds "". Only the second is added here, so the name appears once.
                if (!s.empty())
                    value = s[0];
                else if (!lacks(missing, (std::string("options.") + name).c_str()))
                    missing.push_back(std::string("options.") + name);
            } else {
                take(options, name, value, missing, "options.");
            }
        });
        // Absent fields of a network go into the entry's own list, not the record's, but an absent
        // index or status throws and refuses the whole record.
        for (const nlohmann::json& n : j.at("networks")) {
            NetworkEntry e;
            e.index = n.at("index").get<int>();
            e.status = parse_status(n.at("status").get<std::string>());
            take(n, "nodes", e.nodes, e.missing);
            take(n, "links", e.links, e.missing);
            take(n, "broken", e.broken, e.missing);
            take(n, "iv_lines", e.iv_lines, e.missing);
            take(n, "last_voltage", e.last_voltage, e.missing);
            take(n, "cpu_seconds", e.cpu_seconds, e.missing);
            take(n, "wall_seconds", e.wall_seconds, e.missing);
            take(n, "rate", e.rate, e.missing);
            take(n, "refactorisations", e.refactorisations, e.missing);
            take(n, "updated", e.updated, e.missing);
            const auto files = n.find("files");
            // `none` is a named object because `f` may refer to it through the three reads below.
            // Without a "files" object each of those reads then lists its name, such as
            // "files.iv".
            const nlohmann::json none = nlohmann::json::object();
            const nlohmann::json& f = files != n.end() && files->is_object() ? *files : none;
            take(f, "edgelist", e.edgelist_file, e.missing, "files.");
            take(f, "iv", e.iv_file, e.missing, "files.");
            take(f, "broken", e.broken_file, e.missing, "files.");
            take(n, "threads_used", e.threads_used, e.missing);
            std::string hex;
            take(n, "iv_fnv1a64", hex, e.missing);
            // A checksum that is there but cannot be parsed is listed like an absent one; the
            // lacks() test keeps it from being listed twice.
            if (!lacks(e.missing, "iv_fnv1a64") && !parse_fnv1a64_text(hex, e.iv_checksum))
                e.missing.push_back("iv_fnv1a64");
            hex.clear();
            take(n, "broken_fnv1a64", hex, e.missing);
            if (!lacks(e.missing, "broken_fnv1a64") && !parse_fnv1a64_text(hex, e.broken_checksum))
                e.missing.push_back("broken_fnv1a64");
            record.networks.push_back(e);
        }
    } catch (const nlohmann::json::exception& e) {
        // Only the library's own exceptions end here. std::bad_alloc passes through to
        // read_run_record, which has its own answer for it.
        error = std::string("not a run record (") + e.what() + ")";
        return false;
    }
    return true;
}

}  // namespace

}  // namespace common
