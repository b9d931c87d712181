// The folders a test run finds beside the sources. Kept out of every other compile line, so that
// two checkouts of the tree compile to the same objects and share the compiler cache.
#include "common/testing/test_support.hpp"

namespace qel::testing {

std::string source_dir() {
    return QEL_SOURCE_PATH;
}

} // namespace qel::testing
