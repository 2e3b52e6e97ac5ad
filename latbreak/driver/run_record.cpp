// The run record's contents as JSON, and its atomic write.
#include "latbreak/driver/run_record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/output_file.h"
#include "latbreak/lattice/lattice.h"
#include "latbreak_version.h"

// Seed 7 on rank 3 combines to 7003 and gives run_seed7003.json, a relative name and thus in the
// working directory.
std::string run_record_name(unsigned long combined_seed)
{
    return "run_seed" + std::to_string(combined_seed) + ".json";
}

// Only steps can change: it is clamped as a signed int, so the record and the comparison on resume
// see the value after clamping.
Options effective_options(const Options& given)
{
    Options o = given;
    o.steps = static_cast<unsigned>(clamp_steps(static_cast<int>(given.steps)));
    return o;
}

// The text has 20 characters, well within the buffer, and gmtime_r fills a local struct, so
// threads calling this do not share a result.
std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string build_version()
{
    return LATBREAK_VERSION;
}

std::string build_isa()
{
    return LATBREAK_ISA;
}

std::string host_name()
{
    char name[256] = {};
    // One byte less than the zeroed buffer is offered, so a name cut short still ends in a null.
    if (gethostname(name, sizeof name - 1) != 0)
        return "unknown";
    return name;
}

namespace {

nlohmann::json options_json(const Options& o)
{
    nlohmann::json j = nlohmann::json::object();
    for_each_option(o, [&](const char* name, const auto& value, const char*) {
        using T = std::decay_t<decltype(value)>;
        // The JSON library would store a char as its number, 'a' as 97; a one-character string
        // keeps it readable.
        if constexpr (std::is_same_v<T, char>)
            j[name] = std::string(1, value);
        else
            j[name] = value;
    });
    return j;
}

nlohmann::json network_json(const NetworkEntry& n)
{
    return {{"index", n.index},
            {"nodes", n.nodes},
            {"links", n.links},
            {"status", n.status},
            {"broken", n.broken},
            {"iv_lines", n.iv_lines},
            {"last_voltage", n.last_voltage},
            {"cpu_seconds", n.cpu_seconds},
            {"wall_seconds", n.wall_seconds},
            {"rate", n.rate},
            {"refactorisations", n.refactorisations},
            {"updated", n.updated},
            {"files",
             {{"edgelist", n.edgelist_file}, {"iv", n.iv_file}, {"broken", n.broken_file}}}};
}

}  // namespace

// The library's default object sorts its keys, so the order of these assignments does not show in
// the file. A number that is not finite is written as null.
std::string RunRecord::json() const
{
    nlohmann::json j;
    j["program"] = "latbreak";
    j["version"] = version;
    j["isa"] = isa;
    j["host"] = host;
    j["rank"] = rank;
    j["ranks"] = ranks;
    j["combined_seed"] = combined_seed;
    j["started"] = starts.empty() ? nlohmann::json(nullptr) : nlohmann::json(starts.front());
    j["starts"] = starts;
    // Stays null until the run sets its end, so a record left by a killed run can be told from a
    // finished one.
    j["ended"] = ended.empty() ? nlohmann::json(nullptr) : nlohmann::json(ended);
    j["arguments"] = arguments;
    j["options"] = options_json(options);
    j["threads"] = threads;
    // Set explicitly so that a run without networks gives an empty array, not null.
    j["networks"] = nlohmann::json::array();
    for (const NetworkEntry& n : networks)
        j["networks"].push_back(network_json(n));
    // Invalid UTF-8 in an argument is replaced rather than failing the record.
    return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Writes a temporary file in full and renames it over path, so a reader finds either the old
// record or the new one, never a part. size is set before anything can fail.
bool RunRecord::write(std::string& error, std::size_t& size) const
{
    const std::string text = json();
    size = text.size();
    std::string temporary;
    std::FILE* f = create_temporary_beside(path, temporary);
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // errno is kept at once, because the fclose and remove that follow may change it before the
    // message is made.
    int saved = errno;
    // Buffered text may reach the disk only on closing, so a full disk can first show here. The
    // file is closed even after a short write, whose earlier error is then kept.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        // After a failure the temporary goes away and the previous record stays in place.
        std::remove(temporary.c_str());
        error = std::strerror(saved);
    }
    return ok;
}
