// The run files' one owner: the record read back as written, what is not one refused, the
// status words and the file names read back as they are written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/network_status.h"
#include "common/run_files.h"
#include "common/run_record.h"
#include "tests/support/scratch_folder.h"

using namespace common;

namespace {

// One text for the time parser; seconds counts from the Unix epoch and means something only when
// valid is true.
class TimeCase {
public:
    const char* text;
    bool valid;
    std::int64_t seconds;
};

// Only the full form ending in Z is accepted. A missing Z, a numeric offset and trailing text are
// each refused, even where the time before them is well formed.
TEST(RunRecord, UtcTimes)
{
    const TimeCase cases[] = {
        {"2000-01-01T00:00:00Z", true, 946684800},
        {"2026-12-23T01:02:03Z", true, 1797987723},
        {"2026-12-23T01:02:03", false, 0},
        {"2026-12-23T01:02:03+01:00", false, 0},
        {"2026-12-23T01:02:03Zjunk", false, 0},
        {"yesterday", false, 0},
        {"", false, 0},
    };
    // The parsed value is compared only for accepted texts, so this test sets no rule for what a
    // refusal leaves in seconds.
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

// Deliberately incomplete: network 1 has no iv_lines, and fields such as the host are absent. A
// record like this must still be read, with the gaps noted rather than refused.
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
    EXPECT_EQ(r.combined_seed, 1001u);
    // The type keeps its quotes and 4.0 its decimal point, so the lattice text looks like the JSON
    // values it came from.
    EXPECT_EQ(lattice_text(r), "steps=5 type=\"s\" weik=4.0 precr=0");
    // Here "started" is a single string, which becomes a list of one start.
    ASSERT_EQ(r.starts.size(), 1u);
    EXPECT_EQ(r.starts[0], "2000-01-01T00:00:00Z");
    ASSERT_EQ(r.networks.size(), 2u);
    EXPECT_EQ(status_text(r.networks[0].status), "lost conduction at iter 9");
    EXPECT_EQ(r.networks[0].status.status, NetworkStatus::lost_conduction);
    EXPECT_EQ(r.networks[0].status.iteration, 9u);
    EXPECT_EQ(r.networks[0].iv_lines, 11u);
    // The missing list is what tells an absent count from one recorded as 0; the number alone
    // can't show the difference.
    EXPECT_FALSE(lacks(r.networks[0].missing, "iv_lines"));
    EXPECT_EQ(r.networks[1].status.status, NetworkStatus::running);
    EXPECT_TRUE(lacks(r.networks[1].missing, "iv_lines"));
}

// Each refused record breaks one requirement: valid JSON, an object at the top, the right program,
// a seed, a status for each network, a start in UTC form. The last entry marks the other side of
// the border: an empty options object is accepted.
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

// The return value and the error text must agree: a refusal gives a reason, and an accepted record
// leaves the error empty.
TEST_P(RunRecordBad, RefusedWithAReason)
{
    harness::TempDir dir;
    harness::write_file(dir / "r.json", GetParam().json);
    RunRecord r;
    std::string error;
    EXPECT_EQ(read_run_record(dir / "r.json", r, error), GetParam().valid);
    EXPECT_EQ(error.empty(), GetParam().valid) << error;
    if (GetParam().valid) {
        // Options the record does not hold show as "?", not as their defaults, which would claim a
        // lattice nobody recorded.
        EXPECT_EQ(lattice_text(r), "steps=? type=? weik=? precr=?");
    }
}

INSTANTIATE_TEST_SUITE_P(Records, RunRecordBad, ::testing::ValuesIn(bad_records),
                         [](const ::testing::TestParamInfo<RecordCase>& c) { return c.param.name; });

// Every status latbreak writes reads back as itself; other text is unknown and kept.
TEST(NetworkStatus, WordsReadBackAsWritten)
{
    // The iteration is set only for lost conduction. The kept text is the reason after "failed: ",
    // or the whole input when the status is unknown.
    class Case {
    public:
        std::string text;
        NetworkStatus status;
        unsigned long iteration;
        std::string kept;
    };
    // A text counts as a known status only if it would be written back identically. "07" read as 7
    // would come back as "7", so it is unknown and kept whole; the same goes for "3x", a trailing
    // blank, and "failed" without a reason.
    const Case cases[] = {
        {"running", NetworkStatus::running, 0, ""},
        {"lost conduction at iter 0", NetworkStatus::lost_conduction, 0, ""},
        {"lost conduction at iter 5503", NetworkStatus::lost_conduction, 5503, ""},
        {"niter reached", NetworkStatus::niter_reached, 0, ""},
        {"failed: matrix not positive definite", NetworkStatus::failed, 0, "matrix not positive definite"},
        {"out of memory", NetworkStatus::out_of_memory, 0, ""},
        {"interrupted", NetworkStatus::interrupted, 0, ""},
        {"lost conduction at iter", NetworkStatus::unknown, 0, "lost conduction at iter"},
        {"lost conduction at iter 07", NetworkStatus::unknown, 0, "lost conduction at iter 07"},
        {"lost conduction at iter 3x", NetworkStatus::unknown, 0, "lost conduction at iter 3x"},
        {"running ", NetworkStatus::unknown, 0, "running "},
        {"failed", NetworkStatus::unknown, 0, "failed"},
        {"", NetworkStatus::unknown, 0, ""},
    };
    for (const Case& c : cases) {
        const NetworkState s = parse_status(c.text);
        EXPECT_EQ(s.status, c.status) << c.text;
        EXPECT_EQ(s.iteration, c.iteration) << c.text;
        EXPECT_EQ(s.text, c.kept) << c.text;
        // The round trip holds for unknown texts too, so rewriting a record does not lose a status
        // this build does not know.
        EXPECT_EQ(status_text(s), c.text);
    }
}

TEST(RunFiles, NamesAndTheirParser)
{
    EXPECT_EQ(run_record_name(1000ul), "run_seed1000.json");
    EXPECT_EQ(run_lock_name(1000ul), ".run_seed1000.lock");
    // The string form keeps the seed's digits as given; going through a number would turn 0042
    // into 42 and name a different lock.
    EXPECT_EQ(run_lock_name(std::string("0042")), ".run_seed0042.lock");
    class Case {
    public:
        ResultKind kind;
        std::string name;
    };
    const Case cases[] = {{ResultKind::edge_list, "edgelist_0_seed7002_0"},
                          {ResultKind::iv, "iv_seed7002_0"},
                          {ResultKind::broken_list, "brokenlist_sorted_seed7002_0"}};
    for (const Case& c : cases) {
        EXPECT_EQ(result_file_name(c.kind, 7002, 0), c.name);
        // Starts as edge_list, so the iv and broken_list cases show that the parser really sets
        // the kind.
        ResultKind kind = ResultKind::edge_list;
        std::string seed, network;
        ASSERT_TRUE(parse_result_file_name(c.name, kind, seed, network)) << c.name;
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(seed, "7002");
        EXPECT_EQ(network, "0");
    }
    // Near misses of the valid names: no network, no seed, a seed that is not digits, a suffix, an
    // extra field, another leading number in the edge list name, and the run record's own name.
    for (const char* bad : {"iv_seed7002", "iv_seed_0", "iv_seed7002_", "iv_seed7002_0.bak", "iv_seedx_0",
                            "edgelist_1_seed7002_0", "run_seed7002.json", "iv_seed7002_0_1"}) {
        ResultKind kind;
        std::string seed, network;
        EXPECT_FALSE(parse_result_file_name(bad, kind, seed, network)) << bad;
    }
    // The colons of the start time become dashes in the folder name; the rest of the text stays.
    EXPECT_EQ(superseded_subfolder("2026-12-24T21:30:00Z"), "2026-12-24T21-30-00Z");
}

// What latbreak writes reads back field for field, and writes again to the same bytes.
TEST(RunRecord, WrittenRecordReadsBackToTheSameText)
{
    harness::TempDir dir;
    RunRecord r;
    r.path = dir / "run_seed1001.json";
    r.version = "v";
    r.isa = "x86-64";
    r.host = "h";
    r.rank = 1;
    r.ranks = 2;
    r.combined_seed = 1001;
    // The starts and builds go in pairs, one build for each start, so the two lists must stay the
    // same length.
    r.starts = {"2026-12-24T21:30:00Z", "2026-12-25T08:00:00Z"};
    r.builds = {BuildId{"", ""}, BuildId{"v", "x86-64"}};  // the first start's build unknown
    r.heartbeat = 7;
    r.heartbeat_seconds = 0.25;
    r.lock_device = 2049;
    r.lock_inode = 123456;
    r.arguments = {"steps=3", "niter=100000"};
    r.options.steps = 3;
    r.options.weik = 0.5;
    r.threads = 2;
    NetworkEntry e;
    e.index = 0;
    e.nodes = 72;
    e.links = 128;
    e.status = parse_status("lost conduction at iter 40");
    e.broken = 40;
    e.iv_lines = 42;
    e.last_voltage = 0.25;
    // Checksums must survive with all 64 bits. The first has a leading zero hex digit and needs
    // more bits than a double holds exactly; the second is above the signed 64-bit maximum. A
    // detour through either type would change one of them.
    e.iv_checksum = 0x0123456789abcdefULL;
    e.broken_checksum = 0xfedcba9876543210ULL;
    e.threads_used = 3;
    e.edgelist_file = result_file_name(ResultKind::edge_list, 1001, 0);
    e.iv_file = result_file_name(ResultKind::iv, 1001, 0);
    e.broken_file = result_file_name(ResultKind::broken_list, 1001, 0);
    // The second network is a copy in which only the index and status change, so a known status
    // and a failure with a reason are both written.
    r.networks = {e, e};
    r.networks[1].index = 1;
    r.networks[1].status = parse_status("failed: no current");
    std::string error;
    std::size_t size = 0;
    // The record goes to its own path, which must be set before this call, and size returns the
    // number of bytes written.
    ASSERT_TRUE(r.write(error, size)) << error;
    EXPECT_EQ(size, r.json().size());
    EXPECT_EQ(harness::read_file(r.path), r.json());
    RunRecord back;
    ASSERT_TRUE(read_run_record(r.path, back, error)) << error;
    // Nothing missing means the writer put out each field the reader looks for; one left out would
    // otherwise come back quietly as its default.
    EXPECT_TRUE(back.missing.empty());
    EXPECT_TRUE(back.networks[0].missing.empty());
    // Comparing the two texts covers each written field at once, without listing them here.
    EXPECT_EQ(back.json(), r.json());
    // Only steps and weik were set above; the type "s" and precr 0 are the defaults, written out
    // like the others.
    EXPECT_EQ(lattice_text(back), "steps=3 type=\"s\" weik=0.5 precr=0");
}

}  // namespace
