/*
 * Holds the process's one set of limits, built on first use.
 */
#include "desktop/timing.hpp"

namespace desktop {

Timing& timing() {
    static Timing t;
    return t;
}

}  // namespace desktop
