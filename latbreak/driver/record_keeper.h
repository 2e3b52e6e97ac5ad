// The run record while the run lives, and the driver's locking rule.
//
// The record is rewritten on every change of state and every few seconds while a network
// runs. A failed write is reported once and makes the exit status 1; the run goes on.
//
// The record grows by one entry per network and is rewritten whole, so a rank that runs
// thousands of small networks would rewrite megabytes per network. Changes of state are
// therefore written at most as often as keeps the rewriting below about 4 MB/s (for a
// record of a few kilobytes, at once); the start and the end always are.
//
// Locking, for every unit of the driver (three threads touch the record: the main thread,
// the heartbeat and the signal thread):
// - The record's lock guards the record, the mark that another run holds the lock file
//   now, and when the file was last written. It is held only for the call of the function
//   given to `update`, which may change the record, write it, write on standard error (a
//   notice, the progress line), and (the breaking loop's record callback) add a record to
//   its network's result files, so that no line is added once the files are another
//   run's. It never builds a lattice, solves, waits, or calls `update` again: the lock is
//   a plain mutex and taking it twice deadlocks. It stays inside this class; no lock is
//   held across a call into another unit or handed to one.
// - The file's lock guards the last published state, the file itself and whether a write
//   failed. It is taken inside the record's lock by every write, and alone by `signalled`
//   and `lost`.
// - Lock order: the stop hook's lock (stop_signal.cpp) or the record's, then the file's,
//   then standard error's (rank_lines.h). The heartbeat's own lock guards its stop flag
//   only and is never held while another is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>

#include "common/run_record.h"

namespace latbreak {

class RecordKeeper {
public:
    using Clock = std::chrono::steady_clock;

    // A change of state is written when due (above); the start, the end and a beat at once.
    enum When { when_due, at_once };

    // What update's function is handed, the record's lock held.
    class Held {
    public:
        common::RunRecord& record;

        // Another run holds the lock file now: the record and the files are its, and
        // nothing more is written.
        void usurp();
        bool usurped() const;
        // Since the file was last written.
        Clock::duration since_written() const;
        void write(When when = when_due);

    private:
        friend class RecordKeeper;
        explicit Held(RecordKeeper& keeper_) : record(keeper_.record), keeper(keeper_) {}
        RecordKeeper& keeper;
    };

    // A failed write is reported on `err`.
    explicit RecordKeeper(std::ostream& err_) : err(err_) {}
    RecordKeeper(const RecordKeeper&) = delete;
    RecordKeeper& operator=(const RecordKeeper&) = delete;

    // Calls fn(Held&) under the record's lock.
    template <class Fn>
    void update(Fn&& fn)
    {
        std::lock_guard<std::mutex> hold(mutex);
        Held held(*this);
        fn(held);
    }

    void write(When when = when_due)
    {
        update([when](Held& held) { held.write(when); });
    }

    // On the signal thread: the last written state, its running networks "interrupted",
    // at once (the main thread may be inside an analysis, and KILL may follow soon). It
    // takes only the file's lock, never the record's.
    void signalled();

    bool usurped() const { return usurped_; }
    // Whether a write of the record failed.
    bool lost();

private:
    // Every write of the file goes through `published` under `file`, and every write after
    // a stop signal marks the running networks interrupted, so no older "running" state can
    // be renamed over it.
    void write_published();

    std::ostream& err;
    std::mutex mutex;  // the record's lock
    common::RunRecord record;
    std::atomic<bool> usurped_{false};
    Clock::time_point written;

    std::mutex file;  // the file's lock
    common::RunRecord published;
    std::size_t last_size = 0;  // of the last write
    bool lost_ = false;
};

}  // namespace latbreak
