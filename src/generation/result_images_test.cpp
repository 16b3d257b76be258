// Result images from the simulator's image host, with its faults, through the result cache.
#include "core/atomic_file.h"
#include "core/image_check.h"
#include "core/ip_address.h"
#include "core/png_writer.h"
#include "core/result_cache.h"
#include "core/storage.h"
#include "generation/rh_client.h"
#include "support/simulator_route_test.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fotaro::generation {
namespace {

namespace fs = std::filesystem;

// Result images from the simulator's image host, with its faults.
class SimulatedResults : public SimulatorRouteTest {
protected:
    SimulatedResults() : SimulatorRouteTest(KEY) {}
    void SetUp() override {
        SimulatorRouteTest::SetUp();
        std::vector<unsigned char> pixels(160 * 160 * 3, 0x80);
        const std::string upload = upload_to_rh(encode_png({pixels.data(), 160, 160, 3}), "me.png", KEY);
        task_id = create_rh_task(upload, {}, KEY).task_id;
    }
    void TearDown() override {
        set_result_timeout_for_tests(std::nullopt);
        SimulatorRouteTest::TearDown();
    }
    std::string image_url(int index) const {
        return "https://" + std::string(runninghub_sim::IMAGE_HOST) + ":" + std::to_string(simulator.port()) +
               "/images/" + task_id + "/" + std::to_string(index) + ".png";
    }

    static constexpr const char* KEY = "sk-result-cache-key-0001";
    std::string task_id;
    // The simulator's names, and one that leads into the local network.
    testing::ScopedOutboundPolicy intranet{
        testing::test_outbound_policy({{runninghub_sim::API_HOST, loopback()},
                                       {runninghub_sim::IMAGE_HOST, loopback()},
                                       {runninghub_sim::PRIVATE_HOST, {*parse_ip_address("10.0.0.1")}}},
                                      simulator.ca_file())};
};

TEST_F(SimulatedResults, CachesOnlyWhatArrivesWholeAndAcceptable) {
    namespace sim = runninghub_sim;
    struct Case {
        std::string name;
        sim::Fault fault;
        std::string log_part;  // empty: cached
        // Each read and the whole download; the endless answer needs time to
        // pass 64 MB, also in the slow sanitizer build.
        std::chrono::milliseconds timeout{300};
    };
    auto fault = [](sim::FaultKind kind, int status = 0, const std::string& message = "") {
        return sim::Fault{sim::Endpoint::image, kind, "", status, message, std::chrono::milliseconds(3000), 1};
    };
    const std::vector<Case> cases = {
        {"one redirect", fault(sim::FaultKind::redirect, 1), ""},
        {"three relative redirects", fault(sim::FaultKind::redirect, 3, "relative"), ""},
        {"four redirects", fault(sim::FaultKind::redirect, 4), "图片地址重定向次数过多"},
        {"a hop into the local network", fault(sim::FaultKind::private_hop), "不允许访问本机或内网地址"},
        {"404", fault(sim::FaultKind::http_status, 404), "404"},
        {"too small", fault(sim::FaultKind::too_small), "Failed to download"},
        {"not an image", fault(sim::FaultKind::not_image), "Failed to download"},
        {"cut short", fault(sim::FaultKind::cut_short), "Failed to download"},
        {"endless", fault(sim::FaultKind::oversized), "结果图片超过 64 MB", std::chrono::seconds(30)},
        {"stalled", fault(sim::FaultKind::stall_body), "Failed to download"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        set_result_timeout_for_tests(c.timeout);
        simulator.add_fault(c.fault);
        const std::string url = image_url(static_cast<int>(i));
        const std::string path = download_and_cache_image(url);
        EXPECT_EQ(path.empty(), !c.log_part.empty()) << c.name;
        EXPECT_EQ(fs::exists(cached_result_path(url)), c.log_part.empty()) << c.name;
        if (c.log_part.empty()) {
            EXPECT_NO_THROW(validate_image_bytes(read_file_bytes(path), MAX_RESULT_BYTES)) << c.name;
            continue;
        }
        const std::string log = read_file_bytes(storage_paths().log_file);
        const std::size_t line = log.rfind("Failed to download result image " + url + ": ");
        ASSERT_NE(line, std::string::npos) << c.name;
        EXPECT_NE(log.find(c.log_part, line), std::string::npos) << c.name << ": " << log.substr(line);
    }
    // Every fault was met once, and nothing was ever asked of the private address.
    simulator.clear_faults();
    EXPECT_FALSE(download_and_cache_image(image_url(99)).empty());
}

}  // namespace
}  // namespace fotaro::generation
