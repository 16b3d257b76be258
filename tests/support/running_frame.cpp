#include "support/running_frame.h"

#include "core/logging.h"

#include <gtest/gtest.h>

#include <chrono>

namespace fotaro::testing {

RunningFrame::RunningFrame(const std::function<void(HttpFrame&)>& routes) {
    if (routes) routes(frame_);
    EXPECT_TRUE(frame_.bind(0));
    thread_ = std::thread([this] { frame_.listen(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", frame_.port());
    client_->set_read_timeout(30, 0);  // a relay to a dead server spends its retries first
    // Any answer (even 404) means the frame is listening.
    for (int i = 0; i < 100 && !client_->Get("/"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

RunningFrame::~RunningFrame() {
    frame_.stop();
    thread_.join();
}

void RouteTest::SetUp() {
    setup_logging();
    logger().set_stderr_enabled(false);
}

void RouteTest::TearDown() { logger().set_stderr_enabled(true); }

json body_of(const httplib::Result& result) { return json::parse(result->body); }

}  // namespace fotaro::testing
