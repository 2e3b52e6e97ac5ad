// A catalogue read twice, by ivtally's fast reader and by the string-stream reader it is
// checked against, for the tests that compare the two.
#pragma once

#include <sstream>
#include <string>

#include "ivtally/iv_storage.h"

namespace ivtally {

class BothReads {
public:
    IVstorage fast;
    IVstorage slow;
    std::string report;  // what the two readers reported, in that order
};

inline void read_both(const std::string& path, BothReads& reads)
{
    std::ostringstream report;
    reads.fast.import_iv_from_ivcat_to_storage(path, report);
    import_iv_with_string_streams(reads.slow, path, report);
    reads.report = report.str();
}

}  // namespace ivtally
