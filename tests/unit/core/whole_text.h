#pragma once
// Death tests match standard error by regular expression; this one matches
// exactly `text` as the whole of it.
#include <cstring>
#include <string>

inline std::string whole(const std::string& text) {
    std::string re = "^";
    for (char c : text) {
        if (strchr(".+?*()[]{}|^$\\", c)) re += '\\';
        re += c;
    }
    return re + "$";
}
