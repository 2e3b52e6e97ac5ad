// Reading what ivcat needs from a latbreak run record, and refusing what is not one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ivtally/run_record.h"
#include "tests/support/scratch_folder.h"

namespace {

// Checks how a run record's start time and other fields are read, and what makes a record refused.
// The time table goes straight to parse_utc_time. The record tests write JSON to a scratch folder
// and hand its path to read_run_record, which fills a RunRecord and an error text.
class TimeCase {
public:
    const char* text;
    bool valid;
    // Compared only for valid rows; the 0 in a refused row is a filler.
    std::int64_t seconds;
};

TEST(RunRecord, UtcTimes)
{
    // The second time is 9853 days and 01:02:03 after the first: 946684800 + 851299200 + 3723 =
    // 1797987723.
    const TimeCase cases[] = {
        {"2000-01-01T00:00:00Z", true, 946684800},
        {"2026-12-23T01:02:03Z", true, 1797987723},
        {"2026-12-23T01:02:03", false, 0},
        {"2026-12-23T01:02:03+01:00", false, 0},
        {"2026-12-23T01:02:03Zjunk", false, 0},
        {"yesterday", false, 0},
        {"", false, 0},
    };
    for (const TimeCase& c : cases) {
        std::int64_t seconds = 0;
        EXPECT_EQ(parse_utc_time(c.text, seconds), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

class RecordCase {
public:
    const char* name;
    std::string json;
    bool valid;
};

// The seed is a JSON number but is expected back as text, and the second network has no iv_lines,
// which must read as -1.
const std::string good =
    "{\"program\": \"latbreak\", \"combined_seed\": 1001, \"started\": \"2000-01-01T00:00:00Z\", "
    "\"options\": {\"steps\": 5, \"type\": \"s\", \"weik\": 4.0, \"precr\": 0}, \"networks\": ["
    "{\"index\": 0, \"status\": \"lost conduction at iter 9\", \"iv_lines\": 11}, "
    "{\"index\": 1, \"status\": \"running\"}]}";

TEST(RunRecord, ReadsStatusLinesLatticeAndStart)
{
    harness::TempDir dir;
    harness::write_file(dir / "r.json", good);
    RunRecord r;
    std::string error;
    ASSERT_TRUE(read_run_record(dir / "r.json", r, error)) << error;
    EXPECT_EQ(r.combined_seed, "1001");
    EXPECT_EQ(r.lattice, "steps=5 type=\"s\" weik=4.0 precr=0");
    EXPECT_EQ(r.started, 946684800);
    // Stops on a wrong count, since the lines below index both networks.
    ASSERT_EQ(r.networks.size(), 2u);
    EXPECT_EQ(r.networks[0].status, "lost conduction at iter 9");
    EXPECT_EQ(r.networks[0].iv_lines, 11);
    EXPECT_EQ(r.networks[1].status, "running");
    EXPECT_EQ(r.networks[1].iv_lines, -1);
    EXPECT_TRUE(finished_status(r.networks[0].status));
    EXPECT_FALSE(finished_status(r.networks[1].status));
}

// The last row is accepted: the start and the lattice options may be absent. StartNotUtc differs
// from it only by its "started" entry, so a start that is present must parse.
const RecordCase bad_records[] = {
    {"NotJson", "{\"program\": \"latbreak\", ", false},
    {"NotAnObject", "[1, 2]", false},
    {"OtherProgram", "{\"program\": \"other\", \"combined_seed\": 1, \"options\": {}, \"networks\": []}", false},
    {"NoSeed", "{\"program\": \"latbreak\", \"options\": {}, \"networks\": []}", false},
    {"NetworkWithoutStatus",
     "{\"program\": \"latbreak\", \"combined_seed\": 1, \"options\": {}, \"networks\": [{\"index\": 0}]}", false},
    {"StartNotUtc",
     "{\"program\": \"latbreak\", \"combined_seed\": 1, \"started\": \"noon\", \"options\": {}, \"networks\": []}",
     false},
    {"LatticeOptionsMissing", "{\"program\": \"latbreak\", \"combined_seed\": 1, \"options\": {}, \"networks\": []}",
     true},
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RunRecordBad : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RunRecordBad, RefusedWithAReason)
{
    harness::TempDir dir;
    harness::write_file(dir / "r.json", GetParam().json);
    RunRecord r;
    std::string error;
    EXPECT_EQ(read_run_record(dir / "r.json", r, error), GetParam().valid);
    // The error must be empty exactly when the record is accepted, so a refusal without a reason
    // fails too.
    EXPECT_EQ(error.empty(), GetParam().valid) << error;
    if (GetParam().valid) {
        EXPECT_EQ(r.lattice, "steps=? type=? weik=? precr=?");
    }
}

// Names become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Records, RunRecordBad, ::testing::ValuesIn(bad_records),
                         [](const ::testing::TestParamInfo<RecordCase>& c) { return c.param.name; });

}  // namespace
