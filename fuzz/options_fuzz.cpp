// Fuzzes the option reader: the input, split at NUL bytes, is the argument list; every
// option of both programs is read from it with its own type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/options.h"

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

    unsigned long seed = 1;
    unsigned steps = 4, niter = 1, networks = 1, precr = 0, Nx = 512;
    char type = 's';
    double weik = 4.0;
    bool storeiv = true;
    std::string solver = "incremental";
    get_from_command_line(argc, argv.data(), "seed", seed);
    get_from_command_line(argc, argv.data(), "steps", steps);
    get_from_command_line(argc, argv.data(), "type", type);
    get_from_command_line(argc, argv.data(), "weik", weik);
    get_from_command_line(argc, argv.data(), "niter", niter);
    get_from_command_line(argc, argv.data(), "networks", networks);
    get_from_command_line(argc, argv.data(), "storeiv", storeiv);
    get_from_command_line(argc, argv.data(), "precr", precr);
    get_from_command_line(argc, argv.data(), "solver", solver);
    get_from_command_line(argc, argv.data(), "Nx", Nx);
    return 0;
}
