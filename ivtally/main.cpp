// ivtally: strength and toughness statistics of the current-voltage curves in "ivcat.txt",
// written to "strength".
#include <iostream>
#include <new>
#include <string>

#include "latbreak_version.h"

#include "common/options.h"
#include "ivtally/catalogue_check.h"
#include "ivtally/iv_storage.h"
#include "ivtally/toughness_counter.h"

int main(int argc, char** argv)
{
    // Usage and version read and write nothing.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::cout << "usage: ivtally [Nx=N]\n"
                         "Reads the catalogue ivcat.txt (see ivcat) in the working directory and writes the mean\n"
                         "and deviation of the curves' strength and toughness to the file strength.\n"
                         "  Nx=N   echoed as Nx=N on standard output; no other effect (default 512)\n";
            return 0;
        }
        if (a == "--version") {
            std::cout << "ivtally " << LATBREAK_VERSION << std::endl;
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i)
        if (!common::names_option(argv[i], "Nx"))
            std::cerr << "ivtally: argument \"" << argv[i] << "\" names no option; ignored" << std::endl;

    unsigned Nx = 512;
    common::get_from_command_line(argc, argv, "Nx", Nx);
    std::cout << "Nx=" << Nx << std::endl;

    // Whether the catalogue still shows its folders: at most one line, never a failure.
    ivtally::check_catalogue("ivcat.txt", std::cerr);

    ivtally::IVstorage storage;  // takes the reservation only where it can
    try {
        // A catalogue that cannot be read still gives the (not-a-number) result, but the
        // run failed and says so; so does a result that cannot be written.
        const bool read = storage.import_iv_from_ivcat_to_storage("ivcat.txt", std::cerr);
        ivtally::ToughnessCounter counter(storage, Nx);
        counter.accumulate_strength();
        const bool written = counter.export_strength("strength", std::cerr);
        return read && written ? 0 : 1;
    } catch (const std::bad_alloc&) {
        // Statistics of the part that fitted would pass for the whole catalogue's.
        std::cerr << "ivtally: out of memory after " << storage.voltages.size()
                  << " points of ivcat.txt (8 bytes per point, twice that while a list grows past its "
                     "reservation); strength not written"
                  << std::endl;
        return 1;
    }
}
