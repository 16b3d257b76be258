#include "update/update_manager.h"

#include "core/atomic_file.h"
#include "core/digest.h"
#include "support/expect_error.h"
#include "support/local_https_server.h"
#include "support/temp_dir.h"
#include "update/canonical_json.h"
#include "update_sim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>

namespace fotaro::update {
namespace {

namespace fs = std::filesystem;
namespace support = fotaro::testing;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

using fotaro::testing::write_bytes;

ordered_json file_entry(const std::string& path, const std::string& bytes) {
    return {{"path", path}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}, {"md5", md5_hex(bytes)}};
}

ordered_json manifest_with(const std::string& version, const std::vector<ordered_json>& files) {
    ordered_json manifest = {{"version", version}, {"notes", "说明"}};
    manifest["layers"]["static"]["files"] = files;
    return manifest;
}

// A simulator serving static manifests that the test writes, a store, and an
// installation folder whose updates/ the local source reads.
class StaticUpdate : public ::testing::Test {
public:
    StaticUpdate() : policy_(support::test_outbound_policy({}, simulator.ca_file())) {}

    // Serves the manifest and its signature (over the canonical bytes).
    void publish(const ordered_json& manifest) { publish_text(manifest.dump(2)); }
    void publish_text(const std::string& text) {
        simulator.put_file(update_sim::STATIC_MANIFEST_PATH, text);
        simulator.put_file(update_sim::STATIC_SIGNATURE_PATH, sign(text));
    }
    std::string sign(const std::string& text) const {
        return simulator.sign(canonical_manifest_bytes(decode_manifest_json(text)));
    }
    // Serves the file of `version` and answers its entry.
    ordered_json serve(const std::string& version, const std::string& path, const std::string& bytes) {
        simulator.put_file("/releases/fotaro/v" + version + "/static/" + path, bytes);
        return file_entry(path, bytes);
    }
    std::shared_ptr<IUpdateSource> http_source(const std::string& base = "") {
        return std::make_shared<HttpUpdateSource>(base.empty() ? simulator.base_url() : base, 15, "fotaro");
    }
    std::shared_ptr<IUpdateSource> sources(const std::string& base = "") {
        return std::make_shared<FallbackUpdateSource>(std::vector<std::shared_ptr<IUpdateSource>>{
            http_source(base), std::make_shared<LocalUpdateSource>(install.path())});
    }
    UpdateManager manager(const std::string& version = "3.17", const std::string& key = "") {
        return UpdateManager(version, sources(), key.empty() ? simulator.public_key_text() : key, store);
    }
    int release_requests() const {
        int count = 0;
        for (const auto& request : simulator.requests()) count += request.path.rfind("/releases/", 0) == 0;
        return count;
    }
    // A complete version folder (one that an apply finished).
    void stored_version(const std::string& version) {
        write_bytes(store / ("v" + version) / "manifest.json", "{}");
        fs::create_directories(store / ("v" + version) / "static");
    }

    update_sim::Simulator simulator;
    support::ScopedOutboundPolicy policy_;
    support::TempDir folder;
    support::TempDir install;
    fs::path store = folder / "update";
};

TEST(LooseVersionOrder, ComparesThreeNumericPieces) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    for (const Case& c : std::vector<Case>{{"3.18", "3.17", 1},
                                           {"3.17", "3.17.0", 0},
                                           {"v3.18-beta", "3.18", 0},
                                           {"3.17.2.9", "3.17.2", 0},
                                           {"3.9", "3.17", -1},
                                           {"", "0.0.0", 0},
                                           {"x.y", "0", 0},
                                           {"3.100000000000000000000", "3.99", 1}}) {
        const auto order = compare_loose_versions(c.a, c.b);
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
    }
}

TEST(SafeUpdatePath, RefusesPathsLeavingTheFolder) {
    for (const char* path : {"../x", "/x", "C:x", "a/./../b", "", "./", "a\\..\\b", "\\x"})
        EXPECT_THROW(safe_update_path(path), UnsafeUpdatePath) << path;
    EXPECT_EQ(safe_update_path("a//b"), "a/b");
    EXPECT_EQ(safe_update_path("./a"), "a");
    EXPECT_EQ(safe_update_path("js\\app.js"), "js/app.js");
}

TEST(SafeUpdateVersion, RefusesTextsThatAreNoFolderName) {
    for (const char* version : {"", "3.18/..", "a\\b", "C:", "..", "3.1\n8", "3..18"}) {
        try {
            check_update_version(version);
            ADD_FAILURE() << version;
        } catch (const UnsafeUpdatePath& error) {
            EXPECT_EQ(std::string(error.what()), "unsafe update version: " + std::string(version));
        }
    }
    EXPECT_NO_THROW(check_update_version("3.18-beta"));
}

TEST_F(StaticUpdate, WithoutAKeyNothingIsOfferedOrFetched) {
    publish(manifest_with("3.18", {serve("3.18", "a.js", "new")}));
    UpdateManager without_key("3.17", sources(), "", store);
    const StaticCheck check = without_key.check_update();
    EXPECT_FALSE(check.has_update);
    EXPECT_FALSE(check.manifest);
    EXPECT_EQ(check.error, "update public key missing");
    EXPECT_EQ(release_requests(), 0);
    EXPECT_EQ(without_key.get_static_override_dir(), std::nullopt);
}

TEST_F(StaticUpdate, OffersOnlyAVersionAboveTheActiveOne) {
    for (const auto& [version, offered] : std::vector<std::pair<std::string, bool>>{
             {"3.18", true}, {"3.17", false}, {"3.17.0", false}, {"3.9", false}}) {
        publish(manifest_with(version, std::vector<ordered_json>{}));
        fs::remove(store / ".highest_verified_version");  // each case on a store that verified nothing yet
        const StaticCheck check = manager().check_update();
        EXPECT_EQ(check.has_update, offered) << version;
        EXPECT_EQ(check.error, std::nullopt) << version;
        ASSERT_TRUE(check.manifest) << version;
        EXPECT_EQ(manifest_version(*check.manifest), version);
    }
}

TEST_F(StaticUpdate, AVersionThatIsNoFolderNameIsRefused) {
    publish(manifest_with("3.18/../../escape", {serve("3.18", "a.js", "a")}));
    UpdateManager updates = manager();
    const StaticCheck check = updates.check_update();
    EXPECT_FALSE(check.has_update);
    EXPECT_EQ(check.error, "unsafe update version: 3.18/../../escape");
    ordered_json manifest = manifest_with("..", {});
    EXPECT_THROW(updates.apply_update(decode_manifest_json(manifest.dump())), UnsafeUpdatePath);
    EXPECT_EQ(release_requests(), 0);
    EXPECT_FALSE(fs::exists(folder / "escape"));
}

TEST_F(StaticUpdate, AnActiveVersionBelowTheMinimumIsTold) {
    ordered_json manifest = manifest_with("3.21", std::vector<ordered_json>{});
    manifest["min_required"] = "3.20";
    publish(manifest);
    UpdateManager old = this->manager("3.18");
    const StaticCheck check = old.check_update();
    EXPECT_FALSE(check.has_update);
    EXPECT_EQ(check.error, "当前版本过低，不再支持热更新，请升级到 v3.20 及以上");
    EXPECT_EQ(old.get_status().message, *check.error);
}

TEST_F(StaticUpdate, BadOrMissingSignaturesAreRefusedAndChangeNothing) {
    publish(manifest_with("3.18", {serve("3.18", "a.js", "new")}));
    UpdateManager updates = manager();
    ASSERT_TRUE(updates.check_update().has_update);

    simulator.put_file(update_sim::STATIC_SIGNATURE_PATH, std::string(64, 'x'));
    StaticCheck check = updates.check_update();
    EXPECT_FALSE(check.has_update);
    EXPECT_EQ(check.error->rfind("static manifest signature invalid: ", 0), 0u) << *check.error;

    simulator.put_file(update_sim::STATIC_SIGNATURE_PATH, std::string(4097, 'x'));
    check = updates.check_update();
    EXPECT_EQ(check.error->rfind("本地未找到 updates/manifest.sig", 0), 0u) << *check.error;

    EXPECT_EQ(release_requests(), 0);
    EXPECT_EQ(updates.get_active_version(), "3.17");
    // Only the first, verified check left something: the version it verified.
    EXPECT_FALSE(fs::exists(store / "v3.18"));
    EXPECT_EQ(read_file_bytes(store / ".highest_verified_version"), "3.18");
}

TEST_F(StaticUpdate, AppliesServesAndKeepsTheManifestAsPublished) {
    ordered_json manifest =
        manifest_with("3.18", {serve("3.18", "js/app.js", "console.log(1)"), serve("3.18", "index.html", "<p>新</p>")});
    manifest["layers"]["static"]["subdirs"] = {{"js", {{"md5", "0"}, {"count", 1}, {"size_kb", 1}}}};
    manifest["build"] = 7;
    manifest["ratio"] = 0.5;
    // An integer beyond 64 bits, as the server may write one.
    std::string text = manifest.dump(2);
    text.replace(text.find("\"build\": 7"), 10, "\"build\": 123456789012345678901234");
    publish_text(text);
    UpdateManager updates = manager();
    const StaticCheck check = updates.check_update();
    ASSERT_TRUE(check.has_update);

    std::vector<std::pair<int, int>> reports;
    const StaticApply applied =
        updates.apply_update(*check.manifest, [&](int done, int total) { reports.emplace_back(done, total); });
    ASSERT_TRUE(applied.success);
    EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(read_file_bytes(store / "v3.18/static/js/app.js"), "console.log(1)");
    EXPECT_EQ(read_file_bytes(store / ".current_version"), "3.18");
    EXPECT_EQ(updates.get_active_version(), "3.18");
    EXPECT_EQ(updates.get_static_override_dir(), store / "v3.18/static");
    const StaticUpdateStatus status = updates.get_status();
    EXPECT_EQ(status.state, "ready");
    EXPECT_EQ(status.progress, 3);
    EXPECT_EQ(status.message, "v3.18 更新就绪");

    const std::string stored = read_file_bytes(store / "v3.18/manifest.json");
    EXPECT_NE(stored.find("\n  \"version\": \"3.18\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"notes\": \"说明\""), std::string::npos);
    EXPECT_NE(stored.find("\"build\": 123456789012345678901234"), std::string::npos);
    // The kept manifest and signature still verify together.
    EXPECT_EQ(canonical_manifest_bytes(decode_manifest_json(stored)), canonical_manifest_bytes(*check.manifest));
    EXPECT_EQ(read_file_bytes(store / "v3.18/manifest.sig"), sign(text));
}

TEST_F(StaticUpdate, UnsafePathsFailWhileSafeOnesArrive) {
    std::vector<ordered_json> files;
    for (const char* path : {"../x", "/x", "C:x", "a/./../b"})
        files.push_back({{"path", path}, {"sha256", sha256_hex("x")}});
    const std::string b = "b bytes";
    files.push_back(serve("3.18", "d/b", b));
    files.back()["path"] = "d//b";
    files.push_back(serve("3.18", "e", "e bytes"));
    files.back()["path"] = "./e";
    publish(manifest_with("3.18", files));
    UpdateManager updates = manager();
    const StaticCheck check = updates.check_update();
    const StaticApply applied = updates.apply_update(*check.manifest);
    EXPECT_FALSE(applied.success);
    EXPECT_EQ(applied.failed_paths, (std::vector<std::string>{"../x", "/x", "C:x", "a/./../b"}));
    EXPECT_EQ(read_file_bytes(store / "v3.18/static/d/b"), b);
    EXPECT_EQ(read_file_bytes(store / "v3.18/static/e"), "e bytes");
    EXPECT_FALSE(fs::exists(folder / "x"));
    const StaticUpdateStatus status = updates.get_status();
    EXPECT_EQ(status.state, "failed");
    EXPECT_EQ(status.message, "4 个文件下载失败");
    EXPECT_EQ(updates.get_active_version(), "3.17");
    EXPECT_FALSE(fs::exists(store / "v3.18/manifest.json"));
}

TEST_F(StaticUpdate, MatchingFilesAreNeitherFetchedNorReported) {
    publish(manifest_with("3.18", {serve("3.18", "same.js", "same"), serve("3.18", "new.js", "new")}));
    write_bytes(store / "v3.18/static/same.js", "same");
    UpdateManager updates = manager();
    const StaticCheck check = updates.check_update();
    simulator.clear_requests();
    std::vector<std::pair<int, int>> reports;
    ASSERT_TRUE(updates.apply_update(*check.manifest, [&](int d, int t) { reports.emplace_back(d, t); }).success);
    EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{2, 2}}));
    EXPECT_EQ(release_requests(), 1);
}

TEST_F(StaticUpdate, WrongFilesFailAndARepeatFetchesOnlyWhatIsStillWrong) {
    ordered_json good = serve("3.18", "good.js", "good");
    ordered_json bad = serve("3.18", "bad.js", "bad");
    bad["sha256"] = sha256_hex("other");
    bad["size"] = 5;
    publish(manifest_with("3.18", {good, bad}));
    UpdateManager updates = manager();
    StaticCheck check = updates.check_update();
    EXPECT_EQ(updates.apply_update(*check.manifest).failed_paths, std::vector<std::string>{"bad.js"});
    EXPECT_FALSE(fs::exists(store / "v3.18/static/bad.js"));
    EXPECT_EQ(updates.get_active_version(), "3.17");

    simulator.put_file("/releases/fotaro/v3.18/static/bad.js", "other");
    simulator.clear_requests();
    check = updates.check_update();
    EXPECT_TRUE(updates.apply_update(*check.manifest).success);
    EXPECT_EQ(release_requests(), 1);
}

TEST_F(StaticUpdate, FilesAreStoppedAtTheirSize) {
    const std::string big(600'000, 'b');
    ordered_json entry = serve("3.18", "big.bin", big);
    entry["size"] = 1000;
    publish(manifest_with("3.18", {entry}));
    UpdateManager updates = manager();
    const StaticCheck check = updates.check_update();
    EXPECT_EQ(updates.apply_update(*check.manifest).failed_paths, std::vector<std::string>{"big.bin"});
    EXPECT_FALSE(fs::exists(store / "v3.18/static/big.bin"));

    HttpUpdateSource source(simulator.base_url(), 15, "/fotaro/");
    const fs::path dest = folder / "copy";
    const FetchResult<fs::path> refused = source.download_file("v3.18/static/big.bin", dest, big.size() - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure(), FetchFailure::UNREADABLE);
    EXPECT_EQ(refused.message(), "Failed to download update file v3.18/static/big.bin: file is larger than " +
                                     std::to_string(big.size() - 1) + " bytes");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(folder / "copy.download"));
    const FetchResult<fs::path> fetched = source.download_file("v3.18/static/big.bin", dest, big.size());
    ASSERT_TRUE(fetched) << fetched.message();
    EXPECT_EQ(fetched.value(), dest);
    EXPECT_EQ(read_file_bytes(dest), big);
}

TEST_F(StaticUpdate, DrippingAnswersEndAtTheirDeadlineAndAnApplyCanBeCancelled) {
    publish(manifest_with("3.18", {serve("3.18", "a.js", "a"), serve("3.18", "b.js", "b")}));
    // One byte every two seconds, well inside the 15 s read time-out: the
    // deadline (here its floor, 300 ms) ends each request.
    DownloadTiming deadlines;
    deadlines.deadline_floor = 300ms;
    deadlines.slowest_bytes_per_second = 1ull << 40;
    HttpUpdateSource source(simulator.base_url(), 15, "fotaro", std::nullopt, deadlines);
    for (const std::string path : {update_sim::STATIC_MANIFEST_PATH, update_sim::STATIC_SIGNATURE_PATH}) {
        simulator.clear_faults();
        simulator.add_fault(
            {.path = path, .kind = update_sim::FaultKind::drip, .bytes = 1, .delay = 2000ms, .times = -1});
        const FetchError error = path == update_sim::STATIC_MANIFEST_PATH ? source.get_manifest().error()
                                                                          : source.get_manifest_signature().error();
        EXPECT_NE(error.message.find("更新服务器响应超时"), std::string::npos) << path << ": " << error.message;
    }
    simulator.clear_faults();
    simulator.put_file("/releases/fotaro/v3.18/static/slow.bin", std::string(100, 's'));
    simulator.add_fault({.path = "/releases/fotaro/v3.18/static/slow.bin",
                         .kind = update_sim::FaultKind::drip,
                         .bytes = 1,
                         .delay = 2000ms,
                         .times = -1});
    const FetchResult<fs::path> dripped = source.download_file("v3.18/static/slow.bin", folder / "slow", 100);
    ASSERT_FALSE(dripped);
    EXPECT_NE(dripped.message().find("timed out"), std::string::npos) << dripped.message();

    // A stalled file: cancel() ends its request and the apply, and the next check is not cancelled.
    simulator.clear_faults();
    simulator.add_fault(
        {.path = "/releases/fotaro/v3.18/static/a.js", .kind = update_sim::FaultKind::stall, .bytes = 0, .delay = 60s});
    UpdateManager updates = manager();
    EXPECT_FALSE(updates.cancel());
    const StaticCheck check = updates.check_update();
    ASSERT_TRUE(check.has_update) << check.error.value_or("");
    simulator.clear_requests();
    auto applied = std::async(std::launch::async, [&] { return updates.apply_update(*check.manifest); });
    const auto stalled = [&] {
        for (const auto& request : simulator.requests())
            if (request.path == "/releases/fotaro/v3.18/static/a.js") return true;
        return false;
    };
    for (int i = 0; i < 1500 && !stalled(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(updates.cancel());
    const StaticApply result = applied.get();
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.failed_paths, (std::vector<std::string>{"a.js", "b.js"}));
    EXPECT_EQ(updates.get_status().message, "更新已取消");
    EXPECT_EQ(updates.get_active_version(), "3.17");
    EXPECT_TRUE(updates.check_update().has_update);
    EXPECT_TRUE(updates.apply_update(*check.manifest).success);
}

// Five updates in a row, each after a killed apply left partial files and
// with one entry the store must refuse: the store keeps two versions and no
// partial file, nothing is written through a link, nothing fetched without a size.
TEST_F(StaticUpdate, TheStoreStaysBoundedAndWritesOnlyInsideItself) {
    support::TempDir outside;
    fs::create_directories(store / "v3.18/static");
    fs::create_directory_symlink(outside.path(), store / "v3.18/static/js");
    UpdateManager updates = manager();
    for (int minor = 18; minor < 23; ++minor) {
        const std::string version = "3." + std::to_string(minor);
        write_bytes(store / ("v" + version) / "static/a.js.0123.part.download", "killed");
        write_bytes(store / ".current_version.tmp", "killed");
        ordered_json unsized = serve(version, "unsized.js", "u");
        unsized.erase("size");
        publish(manifest_with(version,
                              {serve(version, "a.js", "a " + version), serve(version, "js/app.js", "app"), unsized}));
        simulator.clear_requests();
        const StaticCheck check = updates.check_update();
        ASSERT_TRUE(check.has_update) << version << ": " << check.error.value_or("");
        const StaticApply applied = updates.apply_update(*check.manifest);
        // js/ is the planted link only in v3.18; elsewhere js/app.js arrives.
        std::vector<std::string> refused = {"unsized.js"};
        if (minor == 18) refused.insert(refused.begin(), "js/app.js");
        EXPECT_EQ(applied.failed_paths, refused) << version;
        for (const auto& request : simulator.requests())
            EXPECT_EQ(request.path.find("unsized.js"), std::string::npos) << request.path;
        EXPECT_FALSE(fs::exists(outside / "app.js"));
        EXPECT_FALSE(fs::exists(store / ("v" + version) / "static/a.js.0123.part.download")) << version;
        EXPECT_FALSE(fs::exists(store / ".current_version.tmp")) << version;
        // A version whose files all arrive becomes active; the store keeps it and one other.
        publish(manifest_with(version, {serve(version, "a.js", "a " + version)}));
        ASSERT_TRUE(updates.apply_update(*updates.check_update().manifest).success) << version;
        int folders = 0;
        for (const auto& entry : fs::directory_iterator(store)) folders += entry.path().filename().string()[0] == 'v';
        EXPECT_LE(folders, 2) << version;
    }
    EXPECT_EQ(updates.get_active_version(), "3.22");
}

TEST_F(StaticUpdate, AStoreWithoutRoomForTheDeclaredFilesSaysSoBeforeFetching) {
    ordered_json huge = serve("3.18", "a.js", "a");
    huge["size"] = 1ull << 62;
    publish(manifest_with("3.18", {huge}));
    UpdateManager updates = manager();
    const StaticCheck check = updates.check_update();
    ASSERT_TRUE(check.has_update);
    EXPECT_EQ(testing::error_message<StoreFull>([&] { updates.apply_update(*check.manifest); }),
              "磁盘空间不足，无法保存更新，请清理磁盘后重试");
    EXPECT_EQ(release_requests(), 0);
}

TEST_F(StaticUpdate, OversizedManifestsAndSignaturesAreRefused) {
    simulator.put_file(update_sim::STATIC_MANIFEST_PATH, "\"" + std::string(1'048'576, 'a') + "\"");
    simulator.put_file(update_sim::STATIC_SIGNATURE_PATH, std::string(4'097, 's'));
    HttpUpdateSource source(simulator.base_url(), 15, "fotaro");
    EXPECT_EQ(source.get_manifest().message(), "远程更新检查失败: answer larger than 1048576 bytes");
    EXPECT_EQ(source.get_manifest_signature().message(), "远程更新签名读取失败: answer larger than 4096 bytes");
}

TEST_F(StaticUpdate, SummariesAreCheckedBeforeAnyDownload) {
    ordered_json manifest = manifest_with("3.18", {serve("3.18", "a.js", "a")});
    manifest["layers"]["static"]["subdirs"] = {{"js", {{"md5", "0"}, {"count", 1}}}};
    publish(manifest);
    UpdateManager updates = manager();
    const StaticCheck check = updates.check_update();
    EXPECT_THROW(updates.apply_update(*check.manifest), ManifestValidationError);
    EXPECT_EQ(release_requests(), 0);
}

// Both kinds are signed with one key; a full manifest in its canonical form
// verifies as a static one, and must still be refused.
TEST_F(StaticUpdate, AFullManifestServedAsTheStaticOneIsRefused) {
    ordered_json full = {{"schema_version", 1},
                         {"product", "fotaro-app"},
                         {"version", "3.18"},
                         {"minimum_supported_version", "3.0"},
                         {"mandatory", false},
                         {"release_notes", ""},
                         {"full", {{"url", "https://127.0.0.1/x"}, {"size", 1}, {"sha256", std::string(64, 'a')}}},
                         {"patches", ordered_json::object()}};
    publish(full);
    UpdateManager updates = manager();
    const StaticCheck check = updates.check_update();
    EXPECT_FALSE(check.has_update);
    EXPECT_FALSE(check.manifest);
    EXPECT_EQ(check.error, "界面更新清单无效：收到的是完整更新清单，已拒绝");
    EXPECT_EQ(updates.get_active_version(), "3.17");
}

TEST_F(StaticUpdate, AReplayedOlderManifestChangesNothing) {
    publish(manifest_with("3.17.5", {serve("3.17.5", "a.js", "old")}));
    UpdateManager updates = manager();
    const ordered_json older = manifest_with("3.17.5", {serve("3.17.5", "a.js", "old")});
    publish(manifest_with("3.18", {serve("3.18", "a.js", "new")}));
    ASSERT_TRUE(updates.apply_update(*updates.check_update().manifest).success);
    publish(older);
    const StaticCheck check = updates.check_update();
    EXPECT_FALSE(check.has_update);
    EXPECT_EQ(check.error, "已安装更新的版本，拒绝旧的更新清单");
    EXPECT_EQ(updates.get_active_version(), "3.18");
    EXPECT_EQ(read_file_bytes(store / "v3.18/static/a.js"), "new");
    // The store remembers it: in a new process the older one stays refused.
    EXPECT_EQ(manager().check_update().error, "已安装更新的版本，拒绝旧的更新清单");
}

TEST_F(StaticUpdate, ServerDownFallsBackToTheInstallationFolder) {
    const std::string bytes = "local file";
    const ordered_json manifest = manifest_with("3.18", {file_entry("css/site.css", bytes)});
    write_bytes(install / "updates/manifest.json", manifest.dump(2));
    write_bytes(install / "updates/manifest.sig", sign(manifest.dump(2)));
    write_bytes(install / "updates/files/v3.18/static/css/site.css", bytes);
    fs::last_write_time(install / "updates/files/v3.18/static/css/site.css",
                        fs::file_time_type(std::chrono::seconds(1'600'000'000)));

    UpdateManager updates("3.17", sources("https://127.0.0.1:" + std::to_string(support::closed_local_port())),
                          simulator.public_key_text(), store);
    const StaticCheck check = updates.check_update();
    ASSERT_TRUE(check.has_update) << check.error.value_or("");
    ASSERT_TRUE(updates.apply_update(*check.manifest).success);
    EXPECT_EQ(read_file_bytes(store / "v3.18/static/css/site.css"), bytes);
    EXPECT_EQ(fs::last_write_time(store / "v3.18/static/css/site.css"),
              fs::file_time_type(std::chrono::seconds(1'600'000'000)));
}

TEST_F(StaticUpdate, SourceFailuresAreNamed) {
    LocalUpdateSource local(install.path());
    LocalUpdateSource broken(folder.path());
    write_bytes(folder / "updates/manifest.json", "{nope");
    write_bytes(folder / "updates/manifest.sig", std::string(5000, 's'));
    write_bytes(folder / "updates/files/present", "x");
    write_bytes(folder / "outside", "x");
    FallbackUpdateSource none({});
    FallbackUpdateSource both(
        {std::make_shared<HttpUpdateSource>(""), std::make_shared<LocalUpdateSource>(install.path())});
    const std::string local_missing = "本地未找到 updates/manifest.json";
    struct Case {
        std::string name;
        std::function<FetchError()> failure;
        FetchFailure kind;
        std::string message;  // the message, or its start when it ends in "…"
    };
    auto error_of = [](auto answer) {
        EXPECT_FALSE(answer);
        return answer ? FetchError{} : answer.error();
    };
    const fs::path dest = folder / "dest";
    // Nothing listens there: the client's English transport text stays in the log.
    HttpUpdateSource down("https://127.0.0.1:" + std::to_string(support::closed_local_port()));
    const std::string unreachable = "无法连接更新服务器，请检查网络连接后重试";
    const std::vector<Case> cases = {
        {"server down manifest", [&] { return error_of(down.get_manifest()); }, FetchFailure::UNREADABLE,
         "远程更新检查失败: " + unreachable},
        {"server down signature", [&] { return error_of(down.get_manifest_signature()); }, FetchFailure::UNREADABLE,
         "远程更新签名读取失败: " + unreachable},
        {"http manifest", [&] { return error_of(HttpUpdateSource("  ").get_manifest()); }, FetchFailure::NOT_CONFIGURED,
         "未配置远程更新服务器"},
        {"http signature", [&] { return error_of(HttpUpdateSource("").get_manifest_signature()); },
         FetchFailure::NOT_CONFIGURED, "未配置远程更新服务器"},
        {"http file", [&] { return error_of(HttpUpdateSource("").download_file("a", dest, 10)); },
         FetchFailure::NOT_CONFIGURED, "no update server is configured"},
        {"local manifest", [&] { return error_of(local.get_manifest()); }, FetchFailure::MISSING, local_missing},
        {"local signature", [&] { return error_of(local.get_manifest_signature()); }, FetchFailure::MISSING,
         "本地未找到 updates/manifest.sig"},
        {"local file", [&] { return error_of(local.download_file("v3.18/static/none", dest, 10)); },
         FetchFailure::MISSING, "no local update file v3.18/static/none"},
        {"bad manifest", [&] { return error_of(broken.get_manifest()); }, FetchFailure::INVALID,
         "manifest.json 格式错误: …"},
        {"oversized signature", [&] { return error_of(broken.get_manifest_signature()); }, FetchFailure::UNREADABLE,
         "manifest.sig 读取失败: manifest.sig is larger than 4096 bytes"},
        {"file outside", [&] { return error_of(broken.download_file("../../outside", dest, 10)); },
         FetchFailure::INVALID, "local update file lies outside updates/files: ../../outside"},
        {"no sources manifest", [&] { return error_of(none.get_manifest()); }, FetchFailure::NOT_CONFIGURED,
         "未配置更新源"},
        {"no sources signature", [&] { return error_of(none.get_manifest_signature()); }, FetchFailure::MISSING,
         "manifest.sig missing"},
        {"no sources file", [&] { return error_of(none.download_file("a", dest, 10)); }, FetchFailure::NOT_CONFIGURED,
         "no update source"},
        // The gravest kind names the combination.
        {"both manifest", [&] { return error_of(both.get_manifest()); }, FetchFailure::MISSING,
         "未配置远程更新服务器；" + local_missing},
        // The active (first) source's own error is not repeated.
        {"both signature", [&] { return error_of(both.get_manifest_signature()); }, FetchFailure::MISSING,
         "本地未找到 updates/manifest.sig"},
        {"both files", [&] { return error_of(both.download_file("v3.18/static/none", dest, 10)); },
         FetchFailure::MISSING, "no update server is configured; no local update file v3.18/static/none"},
    };
    for (const Case& c : cases) {
        const FetchError error = c.failure();
        EXPECT_EQ(error.kind, c.kind) << c.name;
        if (c.message.ends_with("…"))
            EXPECT_EQ(error.message.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << c.name;
        else
            EXPECT_EQ(error.message, c.message) << c.name;
    }
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(StaticUpdate, HttpSourceAsksWithoutCacheAndFollowsFewRedirects) {
    HttpUpdateSource source(simulator.base_url() + "/", 15, "fotaro");
    EXPECT_EQ(source.address("updates/fotaro/manifest.json"), simulator.base_url() + "/updates/fotaro/manifest.json");
    publish(manifest_with("3.18", std::vector<ordered_json>{}));
    for (int hop = 1; hop <= 6; ++hop) simulator.put_file("/hop" + std::to_string(hop), "");
    for (int hop = 1; hop <= 6; ++hop)
        simulator.add_fault(
            {.path = hop == 1 ? std::string(update_sim::STATIC_MANIFEST_PATH) : "/hop" + std::to_string(hop - 1),
             .kind = update_sim::FaultKind::redirect,
             .status = 302,
             .location = hop == 6 ? update_sim::STATIC_MANIFEST_PATH : "/hop" + std::to_string(hop)});
    // Six redirects in a row: one too many.
    EXPECT_EQ(source.get_manifest().message(), "远程更新检查失败: too many redirects");
    simulator.clear_faults();
    simulator.add_fault({.path = update_sim::STATIC_MANIFEST_PATH,
                         .kind = update_sim::FaultKind::redirect,
                         .status = 302,
                         .location = "/hop1"});
    simulator.put_file("/hop1", manifest_with("3.19", std::vector<ordered_json>{}).dump());
    // Only the update server's own host, over HTTPS, is followed.
    simulator.add_fault({.path = update_sim::STATIC_SIGNATURE_PATH,
                         .kind = update_sim::FaultKind::redirect,
                         .status = 302,
                         .location = "http://127.0.0.1:1/manifest.sig"});
    EXPECT_EQ(source.get_manifest_signature().message().rfind("远程更新签名读取失败: ", 0), 0u);
    const auto answer = source.get_manifest();
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(manifest_version(answer.value()), "3.19");
}

TEST_F(StaticUpdate, CleanUpKeepsTheNewAndTheFirstEarlierVersionByText) {
    stored_version("3.9");
    stored_version("3.17");
    publish(manifest_with("3.18", {serve("3.18", "a.js", "a")}));
    UpdateManager updates = manager();
    ASSERT_TRUE(updates.apply_update(*updates.check_update().manifest).success);
    EXPECT_TRUE(fs::exists(store / "v3.18"));
    EXPECT_TRUE(fs::exists(store / "v3.9"));
    EXPECT_FALSE(fs::exists(store / "v3.17"));
}

TEST_F(StaticUpdate, RollbackTakesOnlyCompleteEarlierVersions) {
    UpdateManager updates = manager();
    stored_version("3.18");
    write_file_atomic(store / ".current_version", "3.18\n");
    EXPECT_EQ(updates.rollback(), std::nullopt);

    fs::create_directories(store / "v3.19/static");  // a failed apply's partial folder
    stored_version("3.17");
    EXPECT_EQ(updates.rollback(), "3.17");
    EXPECT_EQ(read_file_bytes(store / ".current_version"), "3.17");
    // A version equal to the shipped one is still an override.
    EXPECT_EQ(updates.get_static_override_dir(), store / "v3.17/static");
}

TEST_F(StaticUpdate, ARecordedVersionBelowTheShippedOneIsNoOverride) {
    UpdateManager updates = manager();
    stored_version("3.16");
    write_file_atomic(store / ".current_version", " 3.16 ");
    EXPECT_EQ(updates.get_active_version(), "3.17");
    EXPECT_EQ(updates.get_static_override_dir(), std::nullopt);
    write_file_atomic(store / ".current_version", "../etc");
    EXPECT_EQ(updates.get_active_version(), "3.17");
    EXPECT_EQ(updates.get_static_override_dir(), std::nullopt);
}

TEST_F(StaticUpdate, ConcurrentAppliesLeaveWholeFiles) {
    const std::string bytes(300'000, 'z');
    publish(manifest_with("3.18", {serve("3.18", "big.js", bytes)}));
    UpdateManager updates = manager();
    const ManifestJson manifest = *updates.check_update().manifest;
    auto first = std::async(std::launch::async, [&] { return updates.apply_update(manifest).success; });
    auto second = std::async(std::launch::async, [&] { return updates.apply_update(manifest).success; });
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(sha256_file(store / "v3.18/static/big.js"), sha256_hex(bytes));
    for (const auto& entry : fs::directory_iterator(store / "v3.18/static"))
        EXPECT_EQ(entry.path().filename(), "big.js");
}

}  // namespace
}  // namespace fotaro::update
