// Captures the daemon's log lines for the life of the object (one capture at a time).
#pragma once

#include "log/log.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::test {

class LogCapture {
  public:
    LogCapture() {
        log::set_capture([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { log::set_capture({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The captured lines at WARN or above.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            if (l.find(" WARN ") != std::string::npos || l.find(" ERROR ") != std::string::npos)
                out.push_back(l);
        }
        return out;
    }
    // How many captured lines contain `needle`.
    std::size_t count(std::string_view needle) {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    // What follows `prefix` in each captured line that contains it, in order.
    std::vector<std::string> after(std::string_view prefix) {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (auto at = l.find(prefix); at != std::string::npos)
                out.push_back(l.substr(at + prefix.size()));
        }
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tolvane::test
