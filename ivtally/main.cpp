// ivtally: strength and toughness statistics of the current-voltage curves in "ivcat.txt",
// written to "strength".
#include <iostream>

#include "common/options.h"
#include "ivtally/iv_storage.h"
#include "ivtally/toughness_counter.h"

int main(int argc, char** argv)
{
    unsigned Nx = 512;
    get_from_command_line(argc, argv, "Nx", Nx);
    std::cout << "Nx=" << Nx << std::endl;

    IVstorage storage;
    storage.import_iv_from_ivcat_to_storage("ivcat.txt");
    ToughnessCounter counter(storage, Nx);
    counter.accumulate_strength();
    // A catalogue that is missing still gives a (not-a-number) result and status 0; a result
    // that cannot be written is lost and says so.
    return counter.export_strength("strength") ? 0 : 1;
}
