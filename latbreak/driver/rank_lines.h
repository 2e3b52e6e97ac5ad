// With several ranks, every line the program writes on standard error names its rank
// ("latbreak: rank 3: network 1: ..."), so a job's merged standard error says where each
// came from. The rank goes in where the lines are written out, whoever made them.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace latbreak {

// A stream buffer in front of another that inserts "rank R: " after the "latbreak: " that
// starts a line. Lines are passed on whole (a flush passes on a part line as it is).
class RankLines : public std::streambuf {
public:
    RankLines(std::streambuf* target, int rank);
    ~RankLines() override;

    // Puts a RankLines for `rank` in front of stream's buffer until the returned holder is
    // destroyed; with one rank, nothing changes.
    class Installed {
    public:
        Installed(std::ostream& stream, int rank, int ranks);
        ~Installed();
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;

    private:
        std::ostream& stream;
        std::streambuf* previous = nullptr;
        std::unique_ptr<RankLines> lines;
    };

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void pass_on();

    std::streambuf* target;
    std::string prefix;
    std::string line;       // the part of the current line not yet passed on
    bool line_started = false;  // part of this line was passed on already
    std::mutex mutex;       // the signal thread may report on standard error too
};

}  // namespace latbreak
