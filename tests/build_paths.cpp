// Where the build put the program under test; compiled alone with the build's paths (see
// CMakeLists.txt), so that the test sources themselves carry no absolute path.
#include "tests/process.hpp"

namespace qel::testing {

std::string dispatch_executable() {
    return QEL_DISPATCH_EXECUTABLE_PATH;
}

std::string plant_simulator_executable() {
    return QEL_PLANT_SIMULATOR_PATH;
}

} // namespace qel::testing
