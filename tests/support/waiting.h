#pragma once
// Small helpers for tests that watch other threads, processes or windows.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace fotaro::testing {

// Polls a condition until it holds or the limit passes; true when it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// Everything a shell command writes to standard output.
inline std::string command_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// The output without its trailing line ends.
inline std::string command_line(const std::string& command) {
    std::string output = command_output(command);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// Polls (bounded) until the X window looks the same in `looks` screenshots in
// a row (some 100 ms apart): what it was setting up (a dialog loading a
// folder, a bar that opened) is drawn. False when it never settles, or there
// is no such window.
inline bool window_settles(const std::string& window_id, int looks = 4,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string nothing = command_output("printf '' | md5sum");
    std::string last;
    int same = 0;
    return eventually(
        [&] {
            const std::string now =
                command_output("timeout 5 import -window " + window_id + " rgb:- 2>/dev/null | md5sum");
            same = now == last && now != nothing ? same + 1 : 1;
            last = now;
            return same >= looks;
        },
        limit);
}

}  // namespace fotaro::testing
