/*
 * Turns a curve selection into the JSON list kept beside a catalogue, reads such a list back, and
 * works out curve figures from a file's text or from a catalogue. Text and catalogue points both
 * pass through figures_of_points, so rounding to single precision is decided in one place. The
 * list is tied together by position: a file's folder number indexes the header's folders, and the
 * k-th figures belong to the k-th joined curve.
 */
#include "ivtally/joined_list.h"

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <system_error>

#include "common/checksum.h"
#include "common/iv_line.h"
#include "common/run_files.h"
#include "ivtally/iv_storage.h"

namespace ivtally {

namespace fs = std::filesystem;

std::string joined_list_name(const std::string& catalogue) { return catalogue + ".joined.json"; }

// Works on the path text alone, so links are not resolved and the folder need not exist:
// "/d/runs/a" seen from "/d/out" gives "../runs/a". Where no relative path can be formed the
// absolute one is returned.
std::string relative_to(const std::string& folder, const std::string& base)
{
    std::error_code ec;
    const fs::path a = fs::absolute(folder, ec).lexically_normal();
    const fs::path b = fs::absolute(base, ec).lexically_normal();
    const fs::path r = a.lexically_relative(b);
    return r.empty() ? a.string() : r.string();
}

TextFigures figures_of_points(const double* currents, const double* voltages, std::size_t n, bool in_double)
{
    TextFigures out;
    IVContent content;
    content.lines = n;
    // n > 0 has to be tested first: for an empty curve n - 1 would wrap round and index far
    // outside the lists.
    content.ends_with_zero = n > 0 && voltages[n - 1] == 0 && currents[n - 1] == 0;
    out.closed = closed_by_zero_record(content);
    // The choice can change the figures: 1.00000001 and 1.00000002 differ as doubles but both
    // become 1 as floats.
    if (in_double) {
        out.curve = curve_figures(currents, voltages, n, true);
    } else {
        // The values as the catalogue's reader stores them: each number rounded to a float.
        const std::vector<float> i(currents, currents + n), v(voltages, voltages + n);
        out.curve = curve_figures(i.data(), v.data(), n, true);
    }
    return out;
}

TextFigures figures_of_text(const char* text, const IVContent& content)
{
    std::vector<double> currents, voltages;
    const char* const end = text + content.bytes;
    // Stops at content.bytes or at the first line that is not a pair of numbers, whichever comes
    // first. A last line without a line end is still read, because nl then stops at end.
    for (const char* line = text; line < end;) {
        const char* nl = line;
        while (nl != end && *nl != '\n')
            ++nl;
        double voltage = 0, current = 0;
        if (!common::read_iv_pair(line, nl, voltage, current))
            break;
        currents.push_back(current);
        voltages.push_back(voltage);
        line = nl + 1;
    }
    // Single precision, so the figures agree with those of the catalogue's values as ivtally
    // stores them.
    return figures_of_points(currents.data(), voltages.data(), currents.size(), false);
}

namespace {

using nlohmann::json;

// The lattice of a record: the four options, those it has.
json lattice_json(const common::RunRecord& r)
{
    json j = json::object();
    const auto put = [&](const char* name, json value) {
        // An option the record lacks is left out, so that whatever value the field holds is not
        // mistaken for a recorded one.
        if (!common::lacks(r.missing, (std::string("options.") + name).c_str()))
            j[name] = std::move(value);
    };
    put("steps", r.options.steps);
    // Wrapped in a string because the JSON library would write a bare char as a number.
    put("type", std::string(1, r.options.type));
    put("weik", r.options.weik);
    put("precr", r.options.precr);
    return j;
}

json curve_json(const JoinedListHeader& header, const IVFile& f, const JudgedCurve& c)
{
    // json() is null: a curve that was not read shows null for bytes, lines and hash, which
    // differs from an empty file's 0. The folder lookup needs header.folders in the order the
    // files were listed by.
    json j = {{"folder", header.folders[f.folder]},
              {"folder_index", f.folder},
              {"path", f.path},
              {"file", f.name},
              {"seed", f.seed},
              {"network", f.network},
              {"record", c.recorded ? json(common::run_record_name(f.seed)) : json()},
              {"lattice", c.record ? lattice_json(*c.record) : json()},
              {"bytes", c.read ? json(c.bytes) : json()},
              {"lines", c.read ? json(c.lines) : json()},
              {"fnv1a64", c.read ? json(common::fnv1a64_text(c.checksum)) : json()}};
    if (c.reason != Reason::none)
        j["reason"] = reason_label(c.reason);
    return j;
}

// JSON has no infinities and no not-a-number: those go as the strings "inf", "-inf", "nan".
json number(double x)
{
    if (std::isfinite(x))
        return x;
    // The not-a-number test must come first: nan > 0 is false, so it would otherwise end as
    // "-inf". Left as a double, such a value would be written as null.
    return std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf";
}

json figures_json(const CurveFigures& f)
{
    json envelope = json::array();
    for (const OutData& p : f.envelope)
        envelope.push_back({number(p.voltage), number(p.current), static_cast<std::size_t>(p.index)});
    return {{"strength", number(f.strength)},
            {"toughness", number(f.toughness)},
            {"peak_voltage", number(f.peak.voltage)},
            {"peak_index", static_cast<std::size_t>(f.peak.index)},
            {"rises", f.rises},
            {"envelope", envelope}};
}

}  // namespace

std::string joined_list_text(const JoinedListHeader& header, const std::vector<IVFile>& files,
                             const CurveSelection& selection, const std::vector<TextFigures>& figures)
{
    // Reasons without curves are absent from the object, not listed with 0.
    json left_counts = json::object();
    for (std::size_t r = 0; r < reason_count; ++r)
        if (!selection.left_out[r].empty())
            left_counts[reason_label(static_cast<Reason>(r))] = selection.left_out[r].size();
    json list = {{"program", "ivcat"},
                 {"format", joined_list_format},
                 {"figures", !figures.empty()},
                 {"catalogue_bytes", header.catalogue ? json(header.catalogue_bytes) : json()},
                 {"catalogue_fnv1a64", header.catalogue ? json(common::fnv1a64_text(header.catalogue_checksum)) : json()},
                 {"all", header.all},
                 {"mixed", header.mixed},
                 {"seeds", header.seeds.empty() ? json() : json(header.seeds)},
                 {"folders", header.folders},
                 {"lattices", selection.lattices},
                 {"curves", json::array()},
                 {"left_out", left_counts},
                 {"left_out_curves", json::array()}};
    for (std::size_t k = 0; k < selection.joined.size(); ++k) {
        const JudgedCurve& c = selection.joined[k];
        json j = curve_json(header, files[c.file], c);
        // figures is empty when none were asked for, and the curves then have no "figures" key.
        if (k < figures.size()) {
            j["figures"] = figures_json(figures[k].curve);
            j["figures"]["closed"] = figures[k].closed;
        }
        list["curves"].push_back(std::move(j));
    }
    for (const JudgedCurve& c : selection.passed)
        list["left_out_curves"].push_back(curve_json(header, files[c.file], c));
    // Names on disk need not be valid UTF-8, and the default handler would throw on them. Here bad
    // bytes become the replacement character, so such a name in the list differs from the one on
    // disk.
    return list.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool catalogue_figures(const std::string& path, bool in_double, bool points, std::ostream& out, std::ostream& err)
{
    std::uint64_t curve_count = 0;
    std::vector<double> currents, voltages;
    std::vector<std::uint64_t> starts;
    if (!import_catalogue(path, curve_count, currents, voltages, starts, err))
        return false;
    json list = {{"program", "ivcat"},
                 {"format", joined_list_format},
                 {"figures_of", path},
                 {"double", in_double},
                 {"curves", json::array()}};
    // The last entry of starts is the end of the data, not a curve: 0, 3, 5 gives one curve of 3
    // points from 0 and one of 2 points from 3. A file without '#' has a single entry and gives no
    // curve.
    for (std::uint64_t c = 0; c + 1 < starts.size(); ++c) {
        const std::size_t first = starts[c], n = starts[c + 1] - first;
        const TextFigures f = figures_of_points(currents.data() + first, voltages.data() + first, n, in_double);
        json figures = figures_json(f.curve);
        figures["closed"] = f.closed;
        json curve = {{"lines", n}, {"figures", std::move(figures)}};
        if (points) {
            json& values = curve["points"] = json::array();
            for (std::size_t k = first; k < first + n; ++k)
                values.push_back({number(voltages[k]), number(currents[k])});
        }
        list["curves"].push_back(std::move(curve));
    }
    out << list.dump(1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
    // Tested after the flush, so output that could not be written makes the result false.
    return static_cast<bool>(out);
}

bool read_joined_list(const std::string& text, JoinedList& out)
{
    // With exceptions switched off, malformed text gives a discarded value, which is not an object
    // and is turned away below. Missing keys and wrong types throw instead and reach the catch.
    const json list = json::parse(text, nullptr, false);
    try {
        if (!list.is_object() || list.at("program") != "ivcat" || (list.at("format") != 1 && list.at("format") != 2))
            return false;
        JoinedList r;
        const json& bytes = list.at("catalogue_bytes");
        const json& hash = list.at("catalogue_fnv1a64");
        // A null size marks a list printed without a catalogue, as --selection does; size and hash
        // then stay at their defaults.
        r.header.catalogue = !bytes.is_null();
        if (r.header.catalogue) {
            r.header.catalogue_bytes = bytes.get<std::size_t>();
            r.catalogue_fnv1a64 = hash.get<std::string>();
        }
        r.header.all = list.at("all").get<bool>();
        r.header.mixed = list.at("mixed").get<bool>();
        // Lists of earlier builds have no seeds: every seed was joined.
        if (const auto seeds = list.find("seeds"); seeds != list.end() && !seeds->is_null())
            r.header.seeds = seeds->get<std::vector<std::string>>();
        r.header.folders = list.at("folders").get<std::vector<std::string>>();
        for (const json& c : list.at("curves")) {
            // A joined curve must have its size and line count: null in either throws, and the
            // whole list is refused.
            ListedCurve l{c.at("folder").get<std::string>(), c.at("file").get<std::string>(),
                          c.at("bytes").get<std::size_t>(), c.at("lines").get<std::size_t>()};
            // An absent or null hash is accepted and leaves the checksum unknown, but one that
            // cannot be parsed makes the list invalid.
            if (const auto h = c.find("fnv1a64"); h != c.end() && !h->is_null()) {
                const std::string digits = h->get<std::string>();
                l.checksum_known = common::parse_fnv1a64_text(digits, l.checksum);
                if (!l.checksum_known)
                    return false;
            }
            r.curves.push_back(std::move(l));
        }
        // Assigned only once everything has been read, so on false the caller's list is unchanged.
        out = std::move(r);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace ivtally
