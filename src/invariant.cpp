/*
 * Reports a broken invariant by logging the report and then throwing BrokenInvariant carrying it.
 */
#include "invariant.h"

#include "logging.h"

namespace invariant {

void broken(std::string_view report) {
    logging::write_line(report);
    throw BrokenInvariant(std::string(report));
}

}  // namespace invariant
