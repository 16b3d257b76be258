#pragma once
// An HttpFrame with the given routes, listening on a free port of 127.0.0.1 in
// this process, and a client for it. Tests of every subsystem's routes use it.
#include "core/http_frame.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>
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

// The base of tests that run routes: a fresh home with the log set up there,
// kept off the standard error stream.
class RouteTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    ScopedHome home;
};

// The JSON body of an answer.
json body_of(const httplib::Result& result);

}  // namespace fotaro::testing
