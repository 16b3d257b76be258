#include "update/updater_core/handover_files.h"

#include <gtest/gtest.h>

#include <functional>

namespace fotaro::updater {
namespace {

const std::string ID = "0123456789abcdef0123456789abcdef";
const std::string SHA = std::string(63, 'a') + "F";

UpdateJob sample_job() { return {"/app/候选.exe", SHA, "/app/fotaro", 4242, "/store/full/run", ID, "3.18"}; }

TEST(HandoverFiles, JobBytesAreTheOnesBothSidesAgreedOn) {
    const std::string text = handover_file_text(sample_job());
    EXPECT_EQ(text, R"({"candidate":"/app/候选.exe","expected_sha256":")" + SHA +
                        R"(","installed_exe":"/app/fotaro","mode":"replace","parent_pid":4242,)"
                        R"("temp_dir":"/store/full/run","update_id":")" +
                        ID + R"(","version":"3.18"})");
    const UpdateJob read = nlohmann::json::parse(text).get<UpdateJob>();
    EXPECT_EQ(read.candidate, "/app/候选.exe");
    EXPECT_EQ(read.expected_sha256, SHA);
    EXPECT_EQ(read.installed_exe, "/app/fotaro");
    EXPECT_EQ(read.parent_pid, 4242);
    EXPECT_EQ(read.temp_dir, "/store/full/run");
    EXPECT_EQ(read.update_id, ID);
    EXPECT_EQ(read.version, "3.18");
}

TEST(HandoverFiles, JobNamesTheFirstBrokenRule) {
    struct Case {
        std::function<void(nlohmann::json&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](nlohmann::json& j) { j = nlohmann::json::array(); }, "job file is not a JSON object"},
        {[](nlohmann::json& j) { j.erase("mode"); }, "job key is missing: mode"},
        {[](nlohmann::json& j) { j["mode"] = "patch"; }, "job mode must be \"replace\""},
        {[](nlohmann::json& j) { j["candidate"] = 1; }, "job key must be text: candidate"},
        {[](nlohmann::json& j) { j["candidate"] = "candidate.exe"; }, "job path must be absolute: candidate"},
        {[](nlohmann::json& j) { j["expected_sha256"] = "abc"; }, "job expected_sha256 is not a SHA-256 digest"},
        {[](nlohmann::json& j) { j["parent_pid"] = "12"; }, "job key must be an integer: parent_pid"},
        {[](nlohmann::json& j) { j["parent_pid"] = 0; }, "job key is not a process id: parent_pid"},
        {[](nlohmann::json& j) { j["parent_pid"] = 1LL << 40; }, "job key is not a process id: parent_pid"},
        {[](nlohmann::json& j) { j.erase("temp_dir"); }, "job key is missing: temp_dir"},
        {[](nlohmann::json& j) { j["update_id"] = ID.substr(0, 31) + "A"; },
         "job update_id is not 32 lower-case hex digits"},
        {[](nlohmann::json& j) { j["version"] = 3.18; }, "job key must be text: version"},
    };
    for (const Case& c : cases) {
        nlohmann::json job = sample_job();
        c.change(job);
        try {
            (void)job.get<UpdateJob>();
            ADD_FAILURE() << "accepted: " << job.dump();
        } catch (const JobRefused& refused) {
            EXPECT_EQ(refused.what(), c.message) << job.dump();
        }
    }
}

TEST(HandoverFiles, HealthBytesAndLenientReading) {
    EXPECT_EQ(handover_file_text(HealthAck{true, 7, ID, "3.17.0"}),
              R"({"healthy":true,"pid":7,"update_id":")" + ID + R"(","version":"3.17.0"})");

    struct Case {
        std::string text;
        HealthAck expected;
    };
    const std::vector<Case> cases = {
        {R"({"healthy":true,"pid":7,"update_id":"a","version":"3.17"})", {true, 7, "a", "3.17"}},
        {R"({"healthy":1,"pid":"7","update_id":5,"version":3.17})", {}},
        {R"({"healthy":false})", {}},
        {R"({"version":"3.17","extra":[1]})", {false, std::nullopt, std::nullopt, "3.17"}},
        {R"([true])", {}},
        {R"("healthy")", {}},
    };
    for (const Case& c : cases) {
        const HealthAck read = nlohmann::json::parse(c.text).get<HealthAck>();
        EXPECT_EQ(read.healthy, c.expected.healthy) << c.text;
        EXPECT_EQ(read.pid, c.expected.pid) << c.text;
        EXPECT_EQ(read.update_id, c.expected.update_id) << c.text;
        EXPECT_EQ(read.version, c.expected.version) << c.text;
    }
}

}  // namespace
}  // namespace fotaro::updater
