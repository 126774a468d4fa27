// Process entry: placeholder until the shell's start-up lands.
#include "common/log.hpp"

int main() {
    common::log::init();
    common::log::info("quorvel_manager_lib", "starting");
    return 0;
}
