// The user's input on one window, spent by the first thing a page does with it: one click or key press lets
// the page do one thing that needs the user (open an address elsewhere, print), however often its scripts
// ask and however long the engine keeps counting their timers as the user's doing.
#pragma once

#include <chrono>
#include <utility>

namespace host {

class UserGesture {
public:
    using Clock = std::chrono::steady_clock;

    // A pointer button or a key went down on the window's view.
    void pressed(Clock::time_point now) {
        armed_ = true;
        at_ = now;
    }
    // It came up again: a gesture not yet spent counts from here (a long press ends in a click).
    void released(Clock::time_point now) {
        if (armed_) at_ = now;
    }
    // An action that the engine says the user started: true for the first one after an input, false after.
    bool claim() { return std::exchange(armed_, false); }
    // An action that the engine does not mark (printing): true for the first one within `span` of an input.
    bool claim_recent(Clock::time_point now, Clock::duration span) {
        if (!armed_ || now - at_ > span) return false;
        armed_ = false;
        return true;
    }

private:
    bool armed_ = false;
    Clock::time_point at_{};
};

}  // namespace host
