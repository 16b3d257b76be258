#include "update_sim.h"

#include "core/outbound_http.h"
#include "support/fotaro_process.h"
#include "support/temp_dir.h"
#include "update/canonical_json.h"
#include "update/manifest.h"
#include "update/manifest_signature.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <regex>

namespace fotaro::update_sim {
namespace {

using fotaro::testing::write_bytes;

// The output of a shell command.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    pclose(pipe);
    return output;
}

HttpResponse get(const Simulator& simulator, const std::string& path, HttpHeaders headers = {}) {
    SessionOptions options;
    options.use_system_proxy = false;
    options.ca_file = simulator.ca_file().string();
    options.max_retries = 0;
    return HttpSession(options).get(simulator.base_url() + path, std::chrono::seconds(10), std::move(headers));
}

TEST(UpdateSimProgram, ServesAPublishedReleaseToCurl) {
    testing::TempDir folder;
    write_bytes(folder / "fotaro-3.18", std::string(100000, 'n'));
    testing::FotaroOptions options;
    options.home = folder.path();
    options.runtime_dir = folder.path();
    options.binary = UPDATE_SIM_BINARY;
    options.args = {"--folder", (folder / "sim").string(), "--publish", (folder / "fotaro-3.18").string(), "--version",
                    "3.18"};
    testing::FotaroProcess program(options);
    ASSERT_TRUE(program.wait_for_output("full: ")) << program.output();
    std::smatch found;
    const std::string output = program.output();
    ASSERT_TRUE(std::regex_search(
        output, found, std::regex(R"(port: (\d+)\nca: (\S+)\npublic-key: (\S+)\nbase-url: \S+\nmanifest: (\S+)\n)")));
    const std::string curl = "curl -sS --cacert " + found[2].str() + " ";
    const std::string manifest = run(curl + found[4].str());
    const std::string signature = run(curl + found[4].str().replace(found[4].str().size() - 4, 4, "sig"));
    const std::string key = testing::read_text(found[3].str());
    EXPECT_NO_THROW(update::verify_manifest_signature(manifest, signature, key));
    const update::UpdateManifest parsed = update::parse_manifest(update::decode_manifest_json(manifest));
    EXPECT_EQ(parsed.version(), "3.18");
    EXPECT_EQ(run(curl + parsed.full().url()), std::string(100000, 'n'));
    program.terminate();
    EXPECT_EQ(program.wait_for_exit(std::chrono::seconds(10)), 0);
}

TEST(UpdateSimProgram, InjectsTheFaultsOfItsCommandLine) {
    testing::TempDir folder;
    write_bytes(folder / "fotaro-3.18", std::string(1000, 'n'));
    std::filesystem::create_directories(folder / "site");
    write_bytes(folder / "site" / "index.html", "<p>3.18</p>");
    testing::FotaroOptions options;
    options.home = folder.path();
    options.runtime_dir = folder.path();
    options.binary = UPDATE_SIM_BINARY;
    options.args = {"--folder",          (folder / "sim").string(),
                    "--publish",         (folder / "fotaro-3.18").string(),
                    "--version",         "3.18",
                    "--signature-fault", "length_65",
                    "--publish-static",  (folder / "site").string(),
                    "--static-version",  "3.18",
                    "--fault",           std::string(STATIC_MANIFEST_PATH) + "=status,status=503,times=2",
                    "--fault",           "/releases/fotaro/v3.18/static/index.html=extra_bytes,bytes=3,times=-1"};
    testing::FotaroProcess program(options);
    ASSERT_TRUE(program.wait_for_output("static-files: ")) << program.output();
    std::smatch found;
    const std::string output = program.output();
    ASSERT_TRUE(std::regex_search(output, found,
                                  std::regex(R"(ca: (\S+)\n[\s\S]*static-manifest: (\S+)\nstatic-files: (\S+)\n)")))
        << output;
    const std::string curl = "curl -sS --cacert " + found[1].str() + " ";
    std::vector<std::string> statuses;
    for (int i = 0; i < 3; ++i) statuses.push_back(run(curl + "-o /dev/null -w '%{http_code}' " + found[2].str()));
    EXPECT_EQ(statuses, (std::vector<std::string>{"503", "503", "200"}));
    EXPECT_EQ(run(curl + found[2].str().replace(found[2].str().size() - 4, 4, "sig")).size(), 64u);
    EXPECT_EQ(run(curl + found[3].str() + "/index.html"), "<p>3.18</p>XXX");
    EXPECT_EQ(run(curl + found[3].str() + "/index.html"), "<p>3.18</p>XXX");
    const std::string full_signature =
        std::regex_replace(found[2].str(), std::regex("/updates/fotaro/manifest.json$"), FULL_SIGNATURE_PATH);
    EXPECT_EQ(run(curl + full_signature).size(), 65u);
    program.terminate();
    EXPECT_EQ(program.wait_for_exit(std::chrono::seconds(10)), 0);
}

TEST(UpdateSimProgram, RefusesMalformedFaultsBeforeServing) {
    const std::string binary = UPDATE_SIM_BINARY;
    const std::string refused = run(binary + " --fault /a=teapot 2>&1; echo \"exit $?\"");
    EXPECT_EQ(refused.rfind("update_sim: unknown fault kind: teapot\nusage: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("exit 2"), std::string::npos) << refused;
    EXPECT_NE(run(binary + " --signature-fault length_65 2>&1; echo \"exit $?\"").find("exit 2"), std::string::npos);
    EXPECT_NE(run(binary + " --publish-static /tmp 2>&1; echo \"exit $?\"").find("exit 2"), std::string::npos);
}

TEST(UpdateSim, AnswersRangesItselfAndLogsRequests) {
    Simulator simulator;
    simulator.put_file("/file", "0123456789");
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    } cases[] = {
        {"", 200, "", "0123456789"},
        {"bytes=4-", 206, "bytes 4-9/10", "456789"},
        {"bytes=2-3", 206, "bytes 2-3/10", "23"},
        {"bytes=10-", 416, "bytes */10", ""},
    };
    for (const Case& c : cases) {
        HttpResponse response =
            get(simulator, "/file", c.range.empty() ? HttpHeaders{} : HttpHeaders{{"Range", c.range}});
        EXPECT_EQ(response.status(), c.status) << c.range;
        EXPECT_EQ(response.header("Content-Range").value_or(""), c.content_range) << c.range;
        if (c.status < 300) {
            EXPECT_EQ(response.read(100), c.body) << c.range;
        }
    }
    const auto log = simulator.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].path, "/file");
    EXPECT_EQ(log[1].range, "bytes=4-");
    EXPECT_EQ(log[1].host, "127.0.0.1:" + std::to_string(simulator.port()));
}

TEST(UpdateSim, FaultsApplyOnceOrEveryTime) {
    Simulator simulator;
    simulator.put_file("/file", "0123456789");
    simulator.add_fault({.path = "/file", .kind = FaultKind::status, .status = 503, .times = 2});
    simulator.add_fault({.path = "/file", .kind = FaultKind::extra_bytes, .bytes = 3, .times = -1});
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) statuses.push_back(get(simulator, "/file").status());
    EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 200}));
    EXPECT_EQ(get(simulator, "/file").read(100), "0123456789XXX");
}

TEST(UpdateSim, PublishesAPatchThatXdelta3Decodes) {
    testing::TempDir folder;
    const std::string base(200000, 'b');
    std::string next = base;
    next.replace(1000, 5, "3.18!");
    write_bytes(folder / "base", base);
    write_bytes(folder / "next", next);
    Simulator simulator;
    const PublishedRelease release = simulator.publish_full({"3.18", folder / "next", folder / "base", "3.17"});
    ASSERT_FALSE(release.patch_url.empty());
    const std::string patch_path = release.patch_url.substr(simulator.base_url().size());
    write_bytes(folder / "patch", get(simulator, patch_path).read(1 << 20));
    EXPECT_EQ(run("/usr/bin/xdelta3 -d -f -s " + (folder / "base").string() + " " + (folder / "patch").string() + " " +
                  (folder / "out").string() + " && cat " + (folder / "out").string()),
              next);
    const update::UpdateManifest manifest = update::parse_manifest(update::decode_manifest_json(release.manifest));
    ASSERT_NE(manifest.find_patch("3.17"), nullptr);
    EXPECT_EQ(manifest.find_patch("3.17")->base_sha256(), sha256_hex(base));

    simulator.publish_full({"3.19", folder / "next"});
    simulator.replay_manifest("3.18");
    EXPECT_EQ(get(simulator, FULL_MANIFEST_PATH).read(1 << 20), release.manifest);
    simulator.corrupt_signature(SignatureFault::length_65);
    EXPECT_EQ(get(simulator, FULL_SIGNATURE_PATH).read(100).size(), 65u);
}

TEST(UpdateSim, PublishesAStaticReleaseSignedOverItsCanonicalForm) {
    testing::TempDir folder;
    std::filesystem::create_directories(folder / "site" / "js");
    write_bytes(folder / "site" / "index.html", "<p>3.18</p>");
    write_bytes(folder / "site" / "js" / "app.js", std::string(3000, 'j'));
    Simulator simulator;
    const PublishedStatic published = simulator.publish_static(folder / "site", "3.18", "新版");
    const std::string served = get(simulator, STATIC_MANIFEST_PATH).read(1 << 20);
    EXPECT_EQ(served, published.manifest);
    const std::string canonical = update::canonical_manifest_bytes(update::decode_manifest_json(served));
    EXPECT_NO_THROW(update::verify_manifest_signature(canonical, get(simulator, STATIC_SIGNATURE_PATH).read(100),
                                                      simulator.public_key_text()));
    const auto manifest = nlohmann::json::parse(served);
    const auto& files = manifest["layers"]["static"]["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1]["path"], "js/app.js");
    EXPECT_EQ(files[1]["size"], 3000);
    EXPECT_EQ(manifest["layers"]["static"]["subdirs"]["js"]["count"], 1);
    EXPECT_EQ(manifest["layers"]["static"]["subdirs"]["js"]["size_kb"], 3);
    const std::string file_path = published.files_url.substr(simulator.base_url().size()) + "/js/app.js";
    EXPECT_EQ(get(simulator, file_path).read(1 << 20), std::string(3000, 'j'));
}

}  // namespace
}  // namespace fotaro::update_sim
