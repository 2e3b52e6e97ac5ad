// ivcat: joins the simulator's IV files into the catalogue "ivcat.txt" that ivtally reads.
#include <iostream>
#include <string>
#include <vector>

#include "ivtally/ivcat.h"
#include "latbreak_version.h"

int main(int argc, char** argv)
{
    // Looked for before any parsing, so --version wins wherever it stands, even beside an unknown
    // option.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--version") {
            std::cout << "ivcat " << LATBREAK_VERSION << std::endl;
            return 0;
        }
    ivtally::IvcatOptions options;
    std::string error;
    if (!ivtally::parse_ivcat_arguments(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::cerr << "ivcat: " << error << "\n" << ivtally::ivcat_usage;
        // A wrong command line gives 2, which sets it apart from the 1 that run_ivcat returns when
        // the work itself fails.
        return 2;
    }
    if (options.help) {
        std::cout << ivtally::ivcat_usage;
        return 0;
    }
    return ivtally::run_ivcat(options, std::cerr);
}
