// ivcat's list of joined curves and its queries: the figures of every curve are ivtally's own,
// the list names every curve chosen or left out, --selection and --figures-of say the same as
// the list, and the check still reads the lists of format 1.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "ivtally/catalogue_check.h"
#include "ivtally/iv_storage.h"
#include "ivtally/out_iv.h"
#include "ivtally/toughness_counter.h"
#include "tests/support/ivcat_run.h"
#include "tests/support/program_run.h"
#include "tests/support/scratch_folder.h"

using namespace ivtally;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

class FiguresCase {
public:
    const char* name;
    std::string lines;  // one IV file
    bool closed;        // ends with the closing zero record
};

// Each curve both as ivcat joins it (closed by the zero record) and in the --all reading.
const FiguresCase figures_cases[] = {
    {"WorkedExample", "0 0\n1 1\n2 1\n1.5 3\n3 0.5\n0 0\n", true},
    {"StartsAtCurrentOne", "0 1\n1 1\n", false},
    {"NeverRises", "0 0\n0 3\n0 0\n", true},
    {"OnlyTheZeroRecord", "0 0\n", false},
    {"BeyondFloatPrecision", "0 0\n0.30000000000000004 1.0000000000000002\n0.3 1.5\n0 0\n", true},
    {"BelowFloatRange", "0 0\n1e-50 1e-45\n2e-50 3e-46\n0 0\n", true},
    {"DipsAndRisesAgain", "0 0\n1 2\n0.5 4\n0.25 1\n2 3\n1 5\n3 1\n0 0\n", true},
};

void PrintTo(const FiguresCase& c, std::ostream* os) { *os << c.name; }

json read_json(const std::string& path) { return json::parse(harness::read_file(path)); }

// The numbers as ivcat writes them; "inf" and friends are not in these cases.
double number(const json& j) { return j.get<double>(); }

class JoinedFigures : public ::testing::TestWithParam<FiguresCase> {};

TEST_P(JoinedFigures, AreIvtallysOwn)
{
    const FiguresCase& c = GetParam();
    harness::TempDir dir;
    harness::write_file(dir / "iv_seed1000_0", c.lines);
    const harness::RunResult r = ivcat_in(dir.path, {"--all", "--figures"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json list = read_json(dir / "ivcat.txt.joined.json");
    ASSERT_EQ(list["curves"].size(), 1u);
    const json& f = list["curves"][0]["figures"];

    // ivtally's reading of the catalogue and its envelope of the stored floats.
    IVstorage store;
    std::ostringstream quiet;
    ASSERT_TRUE(store.import_iv_from_ivcat_to_storage(dir / "ivcat.txt", quiet));
    ToughnessCounter counter(store, 512);
    counter.accumulate_strength();
    ASSERT_EQ(counter.strengths.size(), 1u);
    EXPECT_EQ(number(f["strength"]), counter.strengths[0]);
    EXPECT_EQ(number(f["toughness"]), counter.toughnesses[0]);
    std::vector<OutData> points;
    for (std::size_t i = 0; i < store.currents.size(); ++i)
        points.emplace_back(store.currents[i], store.voltages[i], static_cast<double>(i));
    const std::vector<OutData> env = OutIV(1).exctract_envelope(points);
    ASSERT_EQ(f["envelope"].size(), env.size());
    std::size_t peak = 0;
    for (std::size_t j = 0; j < env.size(); ++j) {
        EXPECT_EQ(number(f["envelope"][j][0]), env[j].voltage) << j;
        EXPECT_EQ(number(f["envelope"][j][1]), env[j].current) << j;
        EXPECT_EQ(f["envelope"][j][2].get<double>(), env[j].index) << j;
        if (j > 0 && env[j].current > env[peak].current)
            peak = j;
    }
    EXPECT_EQ(number(f["peak_voltage"]), env[peak].voltage);
    EXPECT_EQ(f["peak_index"].get<double>(), env[peak].index);
    // The rises: the points taken from the curve itself, not the crossings or the two ends.
    std::vector<std::size_t> rises;
    double best = 0;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (points[i].voltage > best) {
            rises.push_back(i);
            best = points[i].voltage;
        }
    EXPECT_EQ(f["rises"].get<std::vector<std::size_t>>(), rises);
    EXPECT_EQ(f["closed"], c.closed);

    // --figures-of gives the same of the catalogue; --double the same but from the values as written.
    const harness::RunResult of = ivcat_in(dir.path, {"--figures-of", "ivcat.txt"});
    ASSERT_EQ(of.status, 0) << of.err;
    const json asked = json::parse(of.out);
    ASSERT_EQ(asked["curves"].size(), 1u);
    EXPECT_EQ(asked["curves"][0]["figures"], f);
    EXPECT_EQ(asked["curves"][0]["lines"], list["curves"][0]["lines"]);
    const harness::RunResult dbl = ivcat_in(dir.path, {"--figures-of", "ivcat.txt", "--double", "--points"});
    ASSERT_EQ(dbl.status, 0) << dbl.err;
    const json d = json::parse(dbl.out)["curves"][0];
    EXPECT_EQ(d["points"].size(), store.voltages.size());
    EXPECT_EQ(d["figures"] == f, std::string(c.name) != "BeyondFloatPrecision" && std::string(c.name) != "BelowFloatRange");
    if (std::string(c.name) == "BelowFloatRange") {
        EXPECT_EQ(number(f["strength"]), 0.0);  // single precision holds none of it
        EXPECT_GT(number(d["figures"]["strength"]), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, JoinedFigures, ::testing::ValuesIn(figures_cases),
                         [](const ::testing::TestParamInfo<FiguresCase>& c) { return c.param.name; });

// A folder with a record: one curve chosen, one left out by the record before it is read, one
// without a record among recorded seeds (a stray).
class ListedFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::write_file(dir / "iv_seed1000_0", finished);
        harness::write_file(dir / "iv_seed1000_1", "0 0\n0.5 1\n");
        harness::write_file(dir / "iv_seed2000_0", finished);
        harness::write_file(
            dir / "run_seed1000.json",
            "{\"program\": \"latbreak\", \"combined_seed\": 1000, \"started\": \"2000-01-01T00:00:00Z\", "
            "\"ended\": null, \"options\": {\"steps\": 3, \"type\": \"n\", \"weik\": 2.5, \"precr\": 1}, "
            "\"networks\": [{\"index\": 0, \"status\": \"lost conduction at iter 2\", \"iv_lines\": 4}, "
            "{\"index\": 1, \"status\": \"niter reached\", \"iv_lines\": 2}]}\n");
    }

    harness::TempDir dir;
};

TEST_F(ListedFolder, EveryCurveWithItsReasonLatticeAndChecksum)
{
    const harness::RunResult r = ivcat_in(dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const json list = read_json(dir / "ivcat.txt.joined.json");
    EXPECT_EQ(list["format"], 2);
    EXPECT_EQ(list["figures"], false);
    const std::string catalogue = harness::read_file(dir / "ivcat.txt");
    EXPECT_EQ(list["catalogue_bytes"], catalogue.size());
    EXPECT_EQ(list["catalogue_fnv1a64"], common::fnv1a64_text(common::fnv1a64(catalogue.data(), catalogue.size())));
    const json lattice = {{"steps", 3}, {"type", "n"}, {"weik", 2.5}, {"precr", 1}};
    const auto checksum = [&](const char* name) {
        const std::string text = harness::read_file(dir / name);
        return common::fnv1a64_text(common::fnv1a64(text.data(), text.size()));
    };
    ASSERT_EQ(list["curves"].size(), 1u);
    const json& chosen = list["curves"][0];
    EXPECT_EQ(chosen["file"], "iv_seed1000_0");
    EXPECT_EQ(chosen["record"], "run_seed1000.json");
    EXPECT_EQ(chosen["lattice"], lattice);
    EXPECT_EQ(chosen["lines"], 4);
    EXPECT_EQ(chosen["fnv1a64"], checksum("iv_seed1000_0"));
    EXPECT_FALSE(chosen.contains("figures"));
    ASSERT_EQ(list["left_out_curves"].size(), 2u);
    const json& niter = list["left_out_curves"][0];
    EXPECT_EQ(niter["file"], "iv_seed1000_1");
    EXPECT_EQ(niter["reason"], "niter reached");
    EXPECT_EQ(niter["lattice"], lattice);
    EXPECT_EQ(niter["fnv1a64"], checksum("iv_seed1000_1"));
    EXPECT_EQ(niter["lines"], 2);
    const json& stray = list["left_out_curves"][1];
    EXPECT_EQ(stray["file"], "iv_seed2000_0");
    EXPECT_EQ(stray["reason"], "no run record of its seed");
    EXPECT_TRUE(stray["lattice"].is_null());
    EXPECT_TRUE(stray["record"].is_null());
    EXPECT_EQ(list["left_out"], json({{"niter reached", 1}, {"no run record of its seed", 1}}));
    EXPECT_EQ(list["lattices"], json({{"steps=3 type=\"n\" weik=2.5 precr=1", 1}}));

    // --selection: the same list on standard output, no catalogue written, the same report.
    fs::remove(dir / "ivcat.txt");
    const harness::RunResult s = ivcat_in(dir.path, {"--selection"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_FALSE(harness::exists(dir / "ivcat.txt"));
    json selected = json::parse(s.out);
    EXPECT_TRUE(selected["catalogue_bytes"].is_null());
    EXPECT_TRUE(selected["catalogue_fnv1a64"].is_null());
    json written = list;
    for (json* j : {&selected, &written}) {
        j->erase("catalogue_bytes");
        j->erase("catalogue_fnv1a64");
    }
    EXPECT_EQ(selected, written);
    EXPECT_EQ(s.err, "ivcat: left out 1 curve (niter reached): iv_seed1000_1\n"
                     "ivcat: left out 1 curve (no run record of its seed): iv_seed2000_0\n");
}

TEST_F(ListedFolder, CheckReadsListsOfFormatOne)
{
    // An earlier build's list: no lattices, paths, checksums or left-out curves.
    ASSERT_EQ(ivcat_in(dir.path).status, 0);
    json list = read_json(dir / "ivcat.txt.joined.json");
    list["format"] = 1;
    for (const char* key : {"figures", "lattices", "left_out_curves"})
        list.erase(key);
    for (json& c : list["curves"])
        for (const char* key : {"path", "folder_index", "lattice", "fnv1a64"})
            c.erase(key);
    harness::write_file(dir / "ivcat.txt.joined.json", list.dump(1) + "\n");
    const std::string cat = dir / "ivcat.txt";
    std::ostringstream unchanged;
    check_catalogue(cat, unchanged);
    EXPECT_EQ(unchanged.str(), "");
    harness::write_file(dir / "iv_seed1000_2", finished);
    harness::write_file(dir / "run_seed1000.json", "{}");  // judged by the lines now: two finished
    std::ostringstream changed;
    check_catalogue(cat, changed);
    EXPECT_EQ(changed.str(), cat + " joined 1 curve; the folders now hold 2 finished ones: run ivcat again\n");
    // ivcat --check says what the check says.
    const harness::RunResult r = ivcat_in(dir.path, {"--check", "ivcat.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ivcat.txt joined 1 curve; the folders now hold 2 finished ones: run ivcat again\n");
    // A list of a format no build writes cannot be read.
    list["format"] = 3;
    harness::write_file(dir / "ivcat.txt.joined.json", list.dump(1) + "\n");
    std::ostringstream unknown;
    check_catalogue(cat, unknown);
    EXPECT_EQ(unknown.str(), cat + ": its list of joined curves " + cat +
                                 ".joined.json cannot be read; cannot check it against its folders\n");
}

TEST(JoinedListQueries, FiguresOfAMissingCatalogueSayWhatIvtallySays)
{
    harness::TempDir dir;
    const harness::RunResult r = ivcat_in(dir.path, {"--figures-of", "ivcat.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "file not found\nivcat.txt\n");
    EXPECT_EQ(ivcat_in(dir.path, {"--check"}).status, 2);
}

}  // namespace
