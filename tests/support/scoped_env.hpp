// Test helper: sets or removes environment variables for one scope and restores them after.
// Only for tests that run one at a time inside their program (GoogleTest's default).
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace tolvane::test {

class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
        for (const auto& [k, v] : changes)
            set(k, v);
    }
    ~ScopedEnv() {
        for (const auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // A value sets the variable, std::nullopt removes it.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tolvane::test
