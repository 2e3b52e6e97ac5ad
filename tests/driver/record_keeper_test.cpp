// The run record's keeper: what reaches the file while the heartbeat rewrites it, after
// a stop signal, once another run holds the lock, and when the file cannot be written.
#include "latbreak/driver/record_keeper.h"

#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/run_lock.h"
#include "latbreak/driver/heartbeat.h"
#include "latbreak/driver/stop_signal.h"
#include "tests/support/scratch_folder.h"

namespace {

using common::NetworkEntry;
using common::NetworkStatus;
using latbreak::RecordKeeper;
using Held = RecordKeeper::Held;

nlohmann::json on_disk(const std::string& path) { return nlohmann::json::parse(harness::read_file(path)); }

// A record of one running network at `path`, written.
void start(RecordKeeper& keeper, const std::string& path)
{
    keeper.update([&](Held& held) {
        held.record.path = path;
        NetworkEntry entry;
        entry.status.status = NetworkStatus::running;
        held.record.networks.push_back(entry);
        held.write(RecordKeeper::at_once);
    });
}

// The stop signal as the signal thread sets it, taken back when the test ends.
class StopSignalled {
public:
    StopSignalled() { latbreak::stop_signal = SIGTERM; }
    ~StopSignalled() { latbreak::stop_signal = 0; }
};

// The main thread's changes and the heartbeat's beats interleave without one lost: the
// main thread changes the record until it has seen five beats, and the last write holds
// every change and every beat.
TEST(RecordKeeper, ChangesAndBeatsAllReachTheFile)
{
    harness::TempDir dir;
    std::ostringstream err;
    RecordKeeper keeper(err);
    const std::string path = dir / "run_seed1000.json";
    start(keeper, path);
    common::RunLock lock;
    std::string holder, error;
    const std::string lock_path = dir / ".run_seed1000.lock";
    ASSERT_EQ(lock.acquire(lock_path, "pid 1 on this host", holder, error), common::RunLock::acquired) << error;
    keeper.update([&](Held& held) {
        held.record.lock_inode = lock.inode;
        held.record.heartbeat_seconds = 0.01;
    });
    unsigned long breaks = 0, beats = 0;
    {
        latbreak::Heartbeat heartbeat(keeper, lock, latbreak::HeartbeatSettings{lock_path, "pid 1 on this host", 0.01},
                                      err);
        bool beating = true;
        while (beating && beats < 5) {
            keeper.update([&](Held& held) {
                ++held.record.networks[0].broken;
                ++breaks;
                beats = held.record.heartbeat;
                beating = held.record.heartbeat_seconds > 0;  // 0: no thread for it, nothing to wait for
                held.write();
            });
            std::this_thread::yield();  // the mutex is not fair: let the beat take it
        }
    }
    keeper.update([&](Held& held) { beats = held.record.heartbeat; });
    keeper.write(RecordKeeper::at_once);
    const nlohmann::json r = on_disk(path);
    EXPECT_GE(beats, 5u) << err.str();
    EXPECT_EQ(r["heartbeat"], beats);
    EXPECT_EQ(r["networks"][0]["broken"], breaks);
    EXPECT_FALSE(keeper.lost());
    EXPECT_EQ(err.str(), "");
}

// After a signal the file holds the last written state with its running networks
// interrupted: never a change not yet written (the main thread may be half-way through
// one), and no later write puts "running" back.
TEST(RecordKeeper, SignalWritesTheLastWrittenStateInterrupted)
{
    harness::TempDir dir;
    std::ostringstream err;
    RecordKeeper keeper(err);
    const std::string path = dir / "run_seed1000.json";
    start(keeper, path);
    keeper.update([](Held& held) { held.record.networks[0].broken = 7; });  // not written
    {
        const StopSignalled signalled;
        keeper.signalled();
        nlohmann::json r = on_disk(path);
        EXPECT_EQ(r["networks"][0]["status"], "interrupted");
        EXPECT_EQ(r["networks"][0]["broken"], 0);
        keeper.write(RecordKeeper::at_once);
        r = on_disk(path);
        EXPECT_EQ(r["networks"][0]["status"], "interrupted");
        EXPECT_EQ(r["networks"][0]["broken"], 7);
    }
    EXPECT_EQ(err.str(), "");
}

// Changes of state are written at most at about 4 MB/s: right after a large record one
// waits, while a beat, the start and the end go at once.
TEST(RecordKeeper, ChangeRightAfterALargeWriteWaitsABeatDoesNot)
{
    harness::TempDir dir;
    std::ostringstream err;
    RecordKeeper keeper(err);
    const std::string path = dir / "run_seed1000.json";
    start(keeper, path);
    keeper.update([](Held& held) {
        // 4 MB: the next change waits 1 s from the start of this write, which takes some
        // tens of milliseconds.
        held.record.arguments.push_back(std::string(4u << 20, 'a'));
        held.write(RecordKeeper::at_once);
    });
    keeper.update([](Held& held) {
        held.record.networks[0].broken = 1;
        held.write();
    });
    EXPECT_EQ(on_disk(path)["networks"][0]["broken"], 0);
    keeper.write(RecordKeeper::at_once);
    EXPECT_EQ(on_disk(path)["networks"][0]["broken"], 1);
}

// Once another run holds the lock, the record at the path is its: nothing is written over
// it, by a change, a beat or the signal thread.
TEST(RecordKeeper, NothingIsWrittenOnceUsurped)
{
    harness::TempDir dir;
    std::ostringstream err;
    RecordKeeper keeper(err);
    const std::string path = dir / "run_seed1000.json";
    start(keeper, path);
    ASSERT_TRUE(harness::write_file(path, "the other run's record\n"));
    keeper.update([](Held& held) { held.usurp(); });
    EXPECT_TRUE(keeper.usurped());
    keeper.update([](Held& held) {
        ++held.record.heartbeat;
        held.write(RecordKeeper::at_once);
    });
    {
        const StopSignalled signalled;
        keeper.signalled();
    }
    EXPECT_EQ(harness::read_file(path), "the other run's record\n");
    EXPECT_FALSE(keeper.lost());
}

// A record that cannot be written is said once, however often the run tries.
TEST(RecordKeeper, FailedWriteIsSaidOnce)
{
    harness::TempDir dir;
    std::ostringstream err;
    RecordKeeper keeper(err);
    const std::string path = dir.file("gone/run_seed1000.json");
    start(keeper, path);
    keeper.write(RecordKeeper::at_once);
    keeper.signalled();
    EXPECT_TRUE(keeper.lost());
    const std::string said = "latbreak: run record " + path + " was not written: ";
    EXPECT_EQ(err.str().rfind(said, 0), 0u) << err.str();
    EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << err.str();
}

}  // namespace
