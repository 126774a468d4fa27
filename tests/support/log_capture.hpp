// Captures the program's log lines (every level of every target) for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace test_support {

// Registers itself as the log's sink, with its own address as the context, and stores a copy of
// each line it is handed. The mutex lets lines arrive on one thread while another reads; the
// readers work on a snapshot from lines(). Copying is off because the sink holds this object's
// address.
class LogCapture {
public:
    LogCapture() {
        common::log::init_with("trace", false);
        common::log::set_sink(&LogCapture::sink, this);
    }
    // Leaves no sink set rather than putting back an earlier one, so captures do not nest.
    ~LogCapture() { common::log::set_sink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines()) s += l;
        return s;
    }
    void clear() {
        std::lock_guard lk(mu_);
        lines_.clear();
    }
    // Counts lines, not occurrences: a line holding the needle twice adds one.
    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    static void sink(std::string_view line, void* self) {
        auto* me = static_cast<LogCapture*>(self);
        std::lock_guard lk(me->mu_);
        me->lines_.emplace_back(line);
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace test_support
