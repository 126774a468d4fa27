// Process entry: the web-view environment fixes, then the start-up.
#include "shell/run.hpp"

int main() {
    shell::fix_environment();
    shell::run();
}
