// Fuzzes the option reader: the input, split at NUL bytes, is the argument list; every
// option of both programs is read from it with its own type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/options.h"
#include "latbreak/options.h"

using namespace common;
using namespace latbreak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> args(1, "latbreak");
    args.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back().push_back(static_cast<char>(data[i]));
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    read_options(argc, argv.data());
    unsigned Nx = 512;
    get_from_command_line(argc, argv.data(), "Nx", Nx);
    return 0;
}
