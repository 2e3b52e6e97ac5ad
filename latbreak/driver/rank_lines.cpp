#include "latbreak/driver/rank_lines.h"

namespace latbreak {

namespace {

const std::string program = "latbreak: ";

}  // namespace

RankLines::RankLines(std::streambuf* target_, int rank) : target(target_), prefix("rank " + std::to_string(rank) + ": ")
{
}

RankLines::~RankLines()
{
    sync();
}

void RankLines::pass_on()
{
    if (!line_started && line.compare(0, program.size(), program) == 0)
        line.insert(program.size(), prefix);
    target->sputn(line.data(), static_cast<std::streamsize>(line.size()));
    line_started = line.empty() ? line_started : line.back() != '\n';
    line.clear();
}

int RankLines::overflow(int c)
{
    if (c == traits_type::eof())
        return traits_type::not_eof(c);
    const char ch = static_cast<char>(c);
    xsputn(&ch, 1);
    return c;
}

std::streamsize RankLines::xsputn(const char* s, std::streamsize n)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (std::streamsize i = 0; i < n; ++i) {
        line += s[i];
        // A line too short to be told from the start of "latbreak: " waits for more.
        if (s[i] == '\n')
            pass_on();
    }
    return n;
}

int RankLines::sync()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A part line that might still become "latbreak: " is kept until it can be told.
    if (!line.empty() && (line_started || line.size() >= program.size() || program.compare(0, line.size(), line) != 0))
        pass_on();
    return target->pubsync();
}

RankLines::Installed::Installed(std::ostream& stream_, int rank, int ranks) : stream(stream_)
{
    if (ranks <= 1)
        return;
    lines = std::make_unique<RankLines>(stream.rdbuf(), rank);
    previous = stream.rdbuf(lines.get());
}

RankLines::Installed::~Installed()
{
    if (!lines)
        return;
    stream.flush();
    stream.rdbuf(previous);
}

}  // namespace latbreak
