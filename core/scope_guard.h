#pragma once
// Runs a clean-up when the scope ends, on every return path, unless dismissed:
//     scope_guard restore{[&] { tcsetattr(fd, TCSANOW, &saved); }};
#include <utility>

template <typename Action>
class scope_guard {
public:
    explicit scope_guard(Action action) : action_(std::move(action)) {}
    scope_guard(const scope_guard&) = delete;
    scope_guard& operator=(const scope_guard&) = delete;
    ~scope_guard() {
        if (armed_) action_();
    }
    void dismiss() { armed_ = false; }

private:
    Action action_;
    bool armed_ = true;
};
