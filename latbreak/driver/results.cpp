/*
 * Turns a run's lists and records into text files, and compares edge-list files with the text they
 * should hold. One formatter makes the edge list in chunks, which go either to a file or to a
 * comparison with a plain or gzip file, so both work from the same bytes. A ResultFile keeps its
 * first failure, drops what is written after it and reports it at close. RecordFiles holds up to
 * two of them and carries a checksum along with each line. The elapsed time takes another path: a
 * temporary file, renamed once it is closed whole.
 */
#include "latbreak/driver/results.h"

#include "common/gzip_file.h"
#include "common/output_file.h"
#include "common/regular_file.h"
#include "common/run_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace latbreak {

using common::create_temporary_beside;
using common::elapsed_time_name;
using common::fnv1a64;
using common::open_output_nofollow;

namespace {

template <typename Int>
char* format_int(char* p, Int v)
{
    // The caller must have 24 bytes free at p. A 64-bit integer needs at most 20 with its sign, so
    // to_chars cannot run out of room; no terminating zero is written.
    return std::to_chars(p, p + 24, v).ptr;
}

}  // namespace

ResultFile::ResultFile(const std::string& path, std::ostream& report_)
    : ResultFile(open_output_nofollow(path), path, report_)
{
}

// The other constructor ends here too. A null stream becomes a failure at once, so errno must
// still hold the reason from the open.
ResultFile::ResultFile(std::FILE* opened, const std::string& name_, std::ostream& report_)
    : name(name_), report(report_), file(opened)
{
    if (!file)
        fail();
}

void ResultFile::write(const char* data, std::size_t size)
{
    // After a failure the data is dropped silently; the caller learns of it from close.
    if (file && !failed && std::fwrite(data, 1, size, file) != size)
        fail();
}

void ResultFile::flush()
{
    if (file && !failed && std::fflush(file) != 0)
        fail();
}

// May be called again: the second call finds no file and the report already made, and just repeats
// the result. The destructor relies on this after an explicit close.
bool ResultFile::close()
{
    if (file) {
        // fclose writes out what is still buffered, so a full disk may show only here. An earlier
        // failure keeps its own reason.
        if (std::fclose(file) != 0 && !failed)
            fail();
        file = nullptr;
    }
    if (failed && !reported) {
        reported = true;
        report << "latbreak: result file " << name << " was not written: " << std::strerror(error) << std::endl;
    }
    return !failed;
}

void ResultFile::fail()
{
    failed = true;
    error = errno;
}

char* format_g17(char* p, double v)
{
    // to_chars in general format with precision 17 is exactly %.17g, including the
    // exponent form, trailing-zero removal, "inf" and "nan".
    return std::to_chars(p, p + 32, v, std::chars_format::general, 17).ptr;
}

void edge_list_chunks(const std::vector<unsigned>& pairs, const std::vector<double>& values,
                      const std::function<void(const char*, std::size_t)>& emit)
{
    // An odd last entry has no partner and is left out: 5 entries give 2 lines.
    const unsigned lines = static_cast<unsigned>(pairs.size() / 2);
    std::vector<char> buffer(1 << 20);
    // Each line starts below `end`, and even the full bounds given to to_chars fit behind it: 24 +
    // 1 + 24 + 1 + 32 + 1 = 83 bytes.
    char* const end = buffer.data() + buffer.size() - 96;  // room for one whole line
    char* p = buffer.data();
    for (unsigned e = 0; e < lines; ++e) {
        p = format_int(p, pairs[2 * std::size_t(e)]);
        *p++ = ' ';
        p = format_int(p, pairs[2 * std::size_t(e) + 1]);
        *p++ = ' ';
        // A value list shorter than the pair list is never read past its end.
        if (e < values.size())
            p = format_g17(p, values[e]);
        *p++ = '\n';
        if (p >= end) {
            emit(buffer.data(), static_cast<std::size_t>(p - buffer.data()));
            p = buffer.data();
        }
    }
    // This also runs with nothing left over, so emit must accept a size of 0; an empty pair list
    // gives one such call.
    emit(buffer.data(), static_cast<std::size_t>(p - buffer.data()));
}

bool export_sel(const char* name, std::vector<unsigned>& pairs, std::vector<double>& values)
{
    return export_sel(name, pairs, values, std::cerr);
}

bool export_sel(const char* name, std::vector<unsigned>& pairs, std::vector<double>& values, std::ostream& report)
{
    ResultFile out(name, report);
    edge_list_chunks(pairs, values, [&](const char* data, std::size_t size) { out.write(data, size); });
    return out.close();
}

namespace {

// How the text compares with what `read` gives (read(buffer, n): the next up to n bytes,
// fewer only at the end, -1 on a failure): reads no more than the text and one byte.
EdgeListState compare_edge_list(const std::vector<unsigned>& pairs, const std::vector<double>& values,
                                const std::function<long(char*, std::size_t)>& read)
{
    bool same = true;
    bool ended = false;  // the file ended where the text goes on
    bool failed = false;
    std::vector<char> got_text;
    edge_list_chunks(pairs, values, [&](const char* data, std::size_t size) {
        // The formatter cannot be stopped from here, so once the outcome is known the remaining
        // chunks are made but no longer read against.
        if (!same || ended || failed)
            return;
        got_text.resize(size);
        const long got = read(got_text.data(), size);
        failed = got < 0;
        const std::size_t n = failed ? 0 : static_cast<std::size_t>(got);
        // Only the bytes that came are compared. If 60 of a chunk's 100 bytes come and match,
        // `same` stays true and `ended` is set, which makes the file cut_short; a mismatch within
        // the 60 makes it different.
        same = std::equal(got_text.begin(), got_text.begin() + static_cast<std::ptrdiff_t>(n), data);
        ended = n < size;
    });
    char extra = 0;
    // A file that matches the whole text may still go on, and one more byte tells.
    const long more = same && !ended && !failed ? read(&extra, 1) : 0;
    // Tested first, because a failed read also leaves `same` true and `ended` set and would pass
    // for a short file.
    if (failed || more < 0)
        return EdgeListState::damaged;
    if (!same || more > 0)
        return EdgeListState::different;
    return ended ? EdgeListState::cut_short : EdgeListState::same;
}

}  // namespace

EdgeListState edge_list_state(const std::string& path, const std::vector<unsigned>& pairs,
                              const std::vector<double>& values)
{
    struct stat st {};
    // lstat looks at a link itself, so even a link to nothing is not_regular rather than missing.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? EdgeListState::missing : EdgeListState::not_regular;
    if (!S_ISREG(st.st_mode))
        return EdgeListState::not_regular;
    // The path may have changed since lstat: O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the
    // open from waiting on a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (!f) {
        if (fd >= 0)
            close(fd);
        return EdgeListState::not_regular;
    }
    // A read error counts as the file's end, as before: the text is written again.
    const EdgeListState state = compare_edge_list(pairs, values, [&](char* data, std::size_t size) {
        return static_cast<long>(std::fread(data, 1, size, f));
    });
    std::fclose(f);
    return state;
}

EdgeListState compressed_edge_list_state(const std::string& path, const std::vector<unsigned>& pairs,
                                         const std::vector<double>& values, std::string& problem)
{
    common::GzipReader gz(path);
    if (gz.opened() == common::ReadResult::cannot_open && gz.error_number() == ENOENT)
        return EdgeListState::missing;
    // ELOOP is what an open that refuses symbolic links gives for one, so it counts as not regular
    // and not as damage.
    if (gz.opened() == common::ReadResult::not_regular ||
        (gz.opened() == common::ReadResult::cannot_open && gz.error_number() == ELOOP))
        return EdgeListState::not_regular;
    if (gz.opened() != common::ReadResult::ok) {
        problem = common::read_problem(gz.opened(), gz.error_number(), 0, 0);
        return EdgeListState::damaged;
    }
    const EdgeListState state =
        compare_edge_list(pairs, values, [&](char* data, std::size_t size) { return gz.read(data, size); });
    problem = gz.problem();
    return state == EdgeListState::cut_short ? EdgeListState::different : state;
}

namespace {

// Appends to a regular file that exists; a symbolic link there is refused, not followed.
std::FILE* open_append_nofollow(const std::string& path)
{
    // Without O_CREAT a missing earlier file is an error, which the ResultFile made from the null
    // stream then records.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::FILE* f = fdopen(fd, "ab");
    if (!f)
        close(fd);
    return f;
}

std::unique_ptr<ResultFile> open_record_file(const std::string& name, bool append, std::ostream& report)
{
    return append ? std::make_unique<ResultFile>(open_append_nofollow(name), name, report)
                  : std::make_unique<ResultFile>(name, report);
}

}  // namespace

// Members are initialised in the order the class declares them: the checksums, the broken-edge
// file, the IV file. Without store_iv the last stays null, which add and close test for.
RecordFiles::RecordFiles(const std::string& iv_name, const std::string& broken_name, bool store_iv, Start start,
                         std::ostream& report, std::uint64_t iv_from, std::uint64_t broken_from)
    : iv_checksum(iv_from),
      broken_checksum(broken_from),
      broken_file(open_record_file(broken_name, start == after_earlier, report)),
      iv_file(store_iv ? open_record_file(iv_name, start == after_earlier, report) : nullptr)
{
}

void RecordFiles::add(const Record& record)
{
    // Two numbers of up to 32 bytes, a space and a newline take 66 bytes at most.
    char line[80];
    // The IV line is flushed before the broken edge of the same record, so a run killed in between
    // leaves the IV file one line ahead.
    if (iv_file) {
        char* p = format_g17(line, record.voltage);
        *p++ = ' ';
        p = format_g17(p, record.current);
        *p++ = '\n';
        iv_file->write(line, static_cast<std::size_t>(p - line));
        iv_file->flush();
        iv_checksum = fnv1a64(line, static_cast<std::size_t>(p - line), iv_checksum);
    }
    if (record.kind == Record::breaking) {
        char* p = format_int(line, record.edge);
        *p++ = '\n';
        broken_file->write(line, static_cast<std::size_t>(p - line));
        broken_file->flush();
        broken_checksum = fnv1a64(line, static_cast<std::size_t>(p - line), broken_checksum);
    }
}

bool RecordFiles::close()
{
    // Both files are closed whatever the first one gives; joining the two calls with && could
    // leave one unreported here.
    const bool iv_whole = iv_file ? iv_file->close() : true;
    return broken_file->close() && iv_whole;
}

bool writeElapsedTime(long start, long end)
{
    return writeElapsedTime(start, end, std::cout, std::cerr);
}

bool writeElapsedTime(long start, long end, std::ostream& out)
{
    return writeElapsedTime(start, end, out, std::cerr);
}

bool writeElapsedTime(long start, long end, std::ostream& out, std::ostream& report)
{
    // The integer division comes first and drops the fraction: a difference of 2,999,999 gives 2.
    const double dt = static_cast<double>((end - start) / 1000000);
    char text[64];
    const int n = std::snprintf(text, sizeof text, "delta t: %g\n", dt);

    // Every rank writes this file under the same name; a private temporary renamed over
    // it keeps the file one whole line whichever rank finishes last.
    // The temporary is created afresh (never an existing file or a planted link).
    const std::string final_name = elapsed_time_name;
    std::string temporary;
    bool ok;
    {
        ResultFile file(create_temporary_beside(final_name, temporary), final_name, report);
        file.write(text, static_cast<std::size_t>(n));
        ok = file.close();
    }
    // The rename waits for a good close, so a failed write leaves an earlier file of this name as
    // it was.
    if (ok && std::rename(temporary.c_str(), final_name.c_str()) != 0) {
        report << "latbreak: result file " << final_name << " was not written: " << std::strerror(errno)
                  << std::endl;
        ok = false;
    }
    if (!ok && !temporary.empty())
        std::remove(temporary.c_str());

    // The console text comes out even when the file failed.
    print_elapsed_time(start, end, out);
    return ok;
}

void print_elapsed_time(long start, long end, std::ostream& out)
{
    out << "\nelapsed time " << static_cast<double>((end - start) / 1000000) << std::flush;
}

}  // namespace latbreak
