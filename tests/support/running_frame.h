#pragma once
// An HttpFrame with the given routes, listening on a free port of 127.0.0.1 in
// this process, and a client for it. Tests of every subsystem's routes use it.
#include "core/http_frame.h"

#include <httplib.h>

#include <functional>
#include <memory>
#include <thread>

namespace fotaro::testing {

class RunningFrame {
public:
    explicit RunningFrame(const std::function<void(HttpFrame&)>& routes = {});
    ~RunningFrame();
    RunningFrame(const RunningFrame&) = delete;
    RunningFrame& operator=(const RunningFrame&) = delete;

    httplib::Client& client() { return *client_; }
    int port() const { return frame_.port(); }

private:
    HttpFrame frame_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

// The JSON body of an answer.
json body_of(const httplib::Result& result);

}  // namespace fotaro::testing
