// The dispatch server: builds the application and runs it.
#include "qeldispatch/app/startup.hpp"

int main(int argc, char** argv) {
    return qeldispatch::app::run(std::vector<std::string>(argv + 1, argv + argc));
}
