// The run record while the run lives: its writes, throttled, and the signal thread's last one.
#include "latbreak/driver/record_keeper.h"

#include "latbreak/driver/stop_signal.h"

namespace latbreak {

using common::NetworkEntry;
using common::NetworkStatus;
using common::RunRecord;

void RecordKeeper::Held::usurp() { keeper.usurped_ = true; }

bool RecordKeeper::Held::usurped() const { return keeper.usurped_; }

RecordKeeper::Clock::duration RecordKeeper::Held::since_written() const { return Clock::now() - keeper.written; }

void RecordKeeper::Held::write(When when)
{
    if (keeper.usurped_)
        return;
    std::lock_guard<std::mutex> file(keeper.file);
    const Clock::time_point now = Clock::now();
    // The wait grows with the file: after a write of 2,000,000 bytes it is 0.5 s, after one of
    // 4000 bytes 1 ms.
    const std::chrono::duration<double> interval(static_cast<double>(keeper.last_size) / 4e6);
    // A default time point means nothing was written yet, so the first write goes out even when
    // only due. A write skipped here is not queued; the change stays in the record until a later
    // call writes it.
    if (when == when_due && keeper.written != Clock::time_point() && now - keeper.written < interval)
        return;
    keeper.written = now;
    keeper.published = record;
    keeper.write_published();
}

void RecordKeeper::signalled()
{
    std::lock_guard<std::mutex> hold(file);
    if (!usurped_)
        write_published();
}

bool RecordKeeper::lost()
{
    std::lock_guard<std::mutex> hold(file);
    return lost_;
}

void RecordKeeper::write_published()
{
    // The marking is done on a copy, so `published` keeps the statuses it was given.
    RunRecord copy = published;
    if (stop_signal)
        for (NetworkEntry& e : copy.networks)
            if (e.status.status == NetworkStatus::running)
                e.status.status = NetworkStatus::interrupted;
    std::string error;
    std::size_t size = 0;
    const bool ok = copy.write(error, size);
    last_size = size;
    // lost_ is not cleared by a later good write, so one failure counts for the whole run.
    if (!ok && !lost_) {
        lost_ = true;
        err << "latbreak: run record " << published.path << " was not written: " << error << std::endl;
    }
}

}  // namespace latbreak
