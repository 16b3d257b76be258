#include "color_adjustment/session_store.h"

#include "core/random.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

namespace fotaro {
namespace {

namespace fs = std::filesystem;

void touch_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// A store over <tmp>/results and <tmp>/cache with a clock the test sets.
class SessionStoreTest : public ::testing::Test {
protected:
    SessionStoreTest() {
        touch_file(results / "a.png");
        touch_file(cache / "b.png");
        touch_file(dir.path() / "outside.png");
    }
    ColorAdjustmentSessionStore make_store(int max_sessions = DEFAULT_MAX_SESSIONS) {
        return ColorAdjustmentSessionStore({results, cache}, DEFAULT_TTL_SECONDS, max_sessions, [this] { return now; });
    }
    static void expect_invalid(const std::function<void()>& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no refusal, expected " << message;
        } catch (const InvalidValue& error) {
            EXPECT_EQ(error.what(), message);
        }
    }

    testing::TempDir dir;
    fs::path results = fs::weakly_canonical(dir.path()) / "results";
    fs::path cache = fs::weakly_canonical(dir.path()) / "cache";
    double now = 1000;
};

TEST_F(SessionStoreTest, ConstructorRefusesMissingFoldersAndLimits) {
    expect_invalid([] { ColorAdjustmentSessionStore({}); }, "必须配置至少一个受控目录");
    expect_invalid([&] { ColorAdjustmentSessionStore({results}, 0); }, "会话有效期必须大于 0");
    expect_invalid([&] { ColorAdjustmentSessionStore({results}, std::nan("")); }, "会话有效期必须大于 0");
    expect_invalid([&] { ColorAdjustmentSessionStore({results}, 10, 0); }, "会话数量上限必须大于 0");
}

TEST_F(SessionStoreTest, CreateMakesUrlSafeIdsAndOneHistoryEntry) {
    ColorAdjustmentSessionStore store = make_store();
    const ColorAdjustmentSession session = store.create(results / "a.png", "  abc  ", JsonValue{{"k", 1}});
    EXPECT_EQ(session.session_id.size(), 43u);
    EXPECT_EQ(session.session_id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(session.result_id, "abc");
    EXPECT_EQ(session.source_path, results / "a.png");
    EXPECT_EQ(session.history, std::vector<JsonValue>{JsonValue({{"k", 1}})});
    EXPECT_EQ(session.created_at, 1000);
    EXPECT_EQ(store.create(cache / "b.png").edit_state, JsonValue::object());
}

TEST_F(SessionStoreTest, IdsAreDrawnAgainUntilNew) {
    ColorAdjustmentSessionStore store = make_store();
    int draws = 0;
    random::set_random_source_for_tests([&](std::size_t n) { return std::string(n, draws++ < 3 ? 'a' : 'b'); });
    const std::string first = store.create(results / "a.png").session_id;
    const std::string second = store.create(results / "a.png").session_id;
    random::set_random_source_for_tests({});
    EXPECT_NE(first, second);
    EXPECT_EQ(draws, 4);
}

TEST_F(SessionStoreTest, CreateRefusals) {
    ColorAdjustmentSessionStore store = make_store();
    fs::create_directories(results / "sub");
    fs::create_symlink(dir.path() / "outside.png", results / "link.png");
    JsonValue nan_state = {{"exposure", std::numeric_limits<double>::quiet_NaN()}};
    JsonValue inf_nested = {{"a", {{"b", JsonValue::array({std::numeric_limits<double>::infinity()})}}}};
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"dot-dot out", [&] { store.create(results / ".." / "outside.png"); }, "源文件必须位于受控目录内"},
        {"link out", [&] { store.create(results / "link.png"); }, "源文件必须位于受控目录内"},
        {"directory", [&] { store.create(results / "sub"); }, "源文件必须位于受控目录内"},
        {"missing", [&] { store.create(results / "none.png"); }, "源文件必须位于受控目录内"},
        {"empty path", [&] { store.create(""); }, "源文件无效"},
        {"NaN", [&] { store.create(results / "a.png", "", nan_state); }, "编辑状态包含不可序列化内容"},
        {"nested infinity", [&] { store.create(results / "a.png", "", inf_nested); }, "编辑状态包含不可序列化内容"},
        {"array state", [&] { store.create(results / "a.png", "", JsonValue::array()); }, "编辑状态必须是对象"},
        {"201 characters", [&] { store.create(results / "a.png", std::string(201, 'x')); }, "结果标识无效"},
        {"tab inside", [&] { store.create(results / "a.png", "a\tb"); }, "结果标识无效"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_invalid(c.call, c.message);
    }
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.create(results / "sub" / ".." / "a.png", std::string(200, 'x')).result_id.size(), 200u);
    // 200 characters of three bytes each are still 200 characters.
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "照";
    EXPECT_EQ(store.create(results / "a.png", wide).result_id, wide);
}

TEST_F(SessionStoreTest, UnknownOrMalformedIdsAreNotFound) {
    ColorAdjustmentSessionStore store = make_store();
    const std::string real = store.create(results / "a.png").session_id;
    const JsonValue state = JsonValue::object();
    const std::vector<std::string> ids = {std::string(31, 'a'), std::string(43, 'a'), real.substr(0, 42) + ".", "",
                                          std::string(65, 'a')};
    const std::vector<std::function<void(const std::string&)>> calls = {
        [&](const std::string& id) { store.get(id); },
        [&](const std::string& id) { store.source_path(id); },
        [&](const std::string& id) { store.update_edit_state(id, state); },
        [&](const std::string& id) { store.update_analysis(id, state); },
        [&](const std::string& id) { store.register_preview_file(id, cache / "b.png"); },
        [&](const std::string& id) { store.unregister_preview_file(id, cache / "b.png"); },
        [&](const std::string& id) { store.push_history(id); },
        [&](const std::string& id) { store.undo(id); },
        [&](const std::string& id) { store.redo(id); },
        [&](const std::string& id) { store.snapshot(id); },
    };
    for (const std::string& id : ids) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_THROW(calls[i](id), SessionNotFound) << id << " call " << i;
        }
        EXPECT_FALSE(store.remove(id)) << id;
    }
    EXPECT_STREQ(SessionNotFound().what(), "调色会话不存在");
    EXPECT_EQ(store.size(), 1u);
}

TEST_F(SessionStoreTest, EvictionTakesTheLeastRecentlyTouchedThenTheSmallerId) {
    ColorAdjustmentSessionStore store = make_store(3);
    const std::string a = store.create(results / "a.png").session_id;
    now = 1001;
    const std::string b = store.create(results / "a.png").session_id;
    const std::string c = store.create(results / "a.png").session_id;
    now = 1002;
    store.get(a);  // a was created first but touched last
    store.create(results / "a.png");
    // b and c were created and touched at the same instant: the identifier that sorts first goes.
    const std::string gone = std::min(b, c);
    EXPECT_THROW(store.get(gone), SessionNotFound);
    EXPECT_NO_THROW(store.get(std::max(b, c)));
    EXPECT_NO_THROW(store.get(a));
}

TEST_F(SessionStoreTest, EvictionTieGoesToTheEarlierCreation) {
    ColorAdjustmentSessionStore store = make_store(2);
    const std::string first = store.create(results / "a.png").session_id;
    now = 1001;
    const std::string second = store.create(results / "a.png").session_id;
    now = 1005;
    store.get(first);
    store.get(second);  // both touched at 1005
    store.create(results / "a.png");
    EXPECT_THROW(store.get(first), SessionNotFound);
    EXPECT_NO_THROW(store.get(second));
}

TEST_F(SessionStoreTest, RefusedCreateEvictsNothing) {
    ColorAdjustmentSessionStore store = make_store(1);
    const std::string kept = store.create(results / "a.png").session_id;
    EXPECT_THROW(store.create(results / "none.png"), InvalidValue);
    EXPECT_NO_THROW(store.get(kept));
}

TEST_F(SessionStoreTest, HistoryPushUndoRedo) {
    ColorAdjustmentSessionStore store = make_store();
    const std::string id = store.create(results / "a.png", std::nullopt, JsonValue{{"v", 0}}).session_id;
    JsonValue fresh = store.undo(id);
    EXPECT_EQ(fresh,
              JsonValue({{"editState", {{"v", 0}}}, {"historyIndex", 0}, {"canUndo", false}, {"canRedo", false}}));
    EXPECT_EQ(fresh.begin().key(), "editState");

    store.push_history(id, JsonValue{{"v", "A"}});
    store.push_history(id, JsonValue{{"v", "B"}});
    store.undo(id);
    const JsonValue after_c = store.push_history(id, JsonValue{{"v", "C"}});
    EXPECT_EQ(after_c["historyIndex"], 2);
    EXPECT_FALSE(after_c["canRedo"].get<bool>());
    EXPECT_EQ(store.get(id).history,
              (std::vector<JsonValue>{JsonValue{{"v", 0}}, JsonValue{{"v", "A"}}, JsonValue{{"v", "C"}}}));

    EXPECT_EQ(store.push_history(id, JsonValue{{"v", "C"}})["historyIndex"], 2);  // equal: nothing added
    EXPECT_EQ(store.push_history(id)["historyIndex"], 2);

    // A state set without a push is not in the history; undo replaces it.
    EXPECT_EQ(store.update_edit_state(id, JsonValue{{"v", "D"}})["historyIndex"], 2);
    EXPECT_EQ(store.undo(id)["editState"], JsonValue({{"v", "A"}}));
    EXPECT_EQ(store.redo(id)["editState"], JsonValue({{"v", "C"}}));
    EXPECT_EQ(store.redo(id)["historyIndex"], 2);  // at the end: nothing changes
    EXPECT_EQ(store.update_edit_state(id, JsonValue{{"v", "E"}}, true)["historyIndex"], 3);
}

TEST_F(SessionStoreTest, CopiesNeverShareState) {
    ColorAdjustmentSessionStore store = make_store();
    JsonValue state = {{"list", {1, 2}}};
    const std::string id = store.create(results / "a.png", std::nullopt, state).session_id;
    state["list"].push_back(3);
    ColorAdjustmentSession copy = store.get(id);
    copy.edit_state["list"].push_back(4);
    copy.history.clear();
    EXPECT_EQ(store.get(id).edit_state, JsonValue({{"list", {1, 2}}}));
    EXPECT_EQ(store.get(id).history.size(), 1u);
}

TEST_F(SessionStoreTest, AnalysisIsStoredAndCleared) {
    ColorAdjustmentSessionStore store = make_store();
    const std::string id = store.create(results / "a.png").session_id;
    EXPECT_EQ(store.update_analysis(id, JsonValue{{"summary", {{"status", "ready"}}}}),
              JsonValue({{"summary", {{"status", "ready"}}}}));
    EXPECT_TRUE(store.get(id).analysis.has_value());
    expect_invalid([&] { store.update_analysis(id, JsonValue("text")); }, "分析结果必须是对象");
    EXPECT_TRUE(store.get(id).analysis.has_value());
    EXPECT_EQ(store.update_analysis(id, nullptr), JsonValue::object());
    EXPECT_FALSE(store.get(id).analysis.has_value());
}

TEST_F(SessionStoreTest, TouchesAndSnapshot) {
    ColorAdjustmentSessionStore store = make_store();
    const std::string id = store.create(results / "a.png", "r1").session_id;
    now = 1010;
    store.source_path(id);  // does not touch
    EXPECT_EQ(store.get(id).updated_at, 1010);
    now = 1020;
    const JsonValue snapshot = store.snapshot(id);
    EXPECT_EQ(snapshot["sourcePath"], "a.png");
    EXPECT_EQ(snapshot["updatedAt"], 1020);
    EXPECT_EQ(snapshot["createdAt"], 1000);
    EXPECT_EQ(snapshot["analysis"], nullptr);
    std::vector<std::string> keys;
    for (const auto& item : snapshot.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "resultId", "sourcePath", "editState", "analysis",
                                              "createdAt", "updatedAt", "historyIndex", "canUndo", "canRedo"}));
}

TEST_F(SessionStoreTest, PreviewFilesGoWithTheSessionButNeverTheSource) {
    ColorAdjustmentSessionStore store = make_store();
    const std::string id = store.create(results / "a.png").session_id;
    touch_file(cache / "p1.png");
    touch_file(cache / "p2.png");
    EXPECT_EQ(store.register_preview_file(id, cache / "." / "p1.png"), cache / "p1.png");
    store.register_preview_file(id, cache / "p2.png");
    expect_invalid([&] { store.register_preview_file(id, results / "a.png"); }, "预览文件不能覆盖源文件");
    expect_invalid([&] { store.register_preview_file(id, dir.path() / "outside.png"); }, "预览文件必须位于受控目录内");
    EXPECT_TRUE(store.unregister_preview_file(id, cache / "p2.png"));
    EXPECT_FALSE(store.unregister_preview_file(id, cache / "p2.png"));
    EXPECT_FALSE(store.unregister_preview_file("not-an-id", ""));  // unresolvable: false before lookup
    fs::remove(cache / "p1.png");
    touch_file(cache / "p1.png");
    EXPECT_TRUE(store.remove(id));
    EXPECT_FALSE(fs::exists(cache / "p1.png"));
    EXPECT_TRUE(fs::exists(cache / "p2.png"));  // unregistered: stays
    EXPECT_TRUE(fs::exists(results / "a.png"));
    EXPECT_FALSE(store.remove(id));
}

TEST_F(SessionStoreTest, PurgeRemovesSessionsIdleForTheLifetime) {
    ColorAdjustmentSessionStore store = make_store();
    std::vector<fs::path> discarded;
    store.set_discard_hook([&](const fs::path& source) { discarded.push_back(source); });
    const std::string old = store.create(results / "a.png").session_id;
    now = 1100;
    const std::string young = store.create(cache / "b.png").session_id;
    now = 1000 + DEFAULT_TTL_SECONDS;  // old idle exactly the lifetime
    EXPECT_EQ(store.purge_expired(), 1);
    EXPECT_THROW(store.get(old), SessionNotFound);
    EXPECT_NO_THROW(store.get(young));
    EXPECT_EQ(discarded, std::vector<fs::path>{results / "a.png"});
    EXPECT_TRUE(fs::exists(results / "a.png"));
    store.remove(young);  // an explicit delete does not call the hook
    EXPECT_EQ(discarded.size(), 1u);
}

TEST_F(SessionStoreTest, EvictionCallsTheHookAndTheSourceCanBeAskedFor) {
    ColorAdjustmentSessionStore store = make_store(1);
    std::vector<bool> in_use;
    store.set_discard_hook([&](const fs::path& source) { in_use.push_back(store.source_in_use(source)); });
    store.create(results / "a.png");
    store.create(results / "a.png");
    EXPECT_EQ(in_use, std::vector<bool>{false});  // asked after it left the map
    EXPECT_TRUE(store.source_in_use(results / "a.png"));
}

TEST_F(SessionStoreTest, ThreadsCreateUpdateAndPurgeTogether) {
    std::atomic<double> clock_value{1000};
    ColorAdjustmentSessionStore store({results, cache}, 50, 8, [&] { return clock_value.load(); });
    std::atomic<int> failures{0};
    auto worker = [&](int seed) {
        for (int i = 0; i < 200; ++i) {
            try {
                const std::string id = store.create(results / "a.png", std::to_string(seed)).session_id;
                store.update_edit_state(id, JsonValue{{"i", i}}, i % 2 == 0);
                store.undo(id);
                store.snapshot(id);
                if (i % 3 == 0) store.remove(id);
            } catch (const SessionNotFound&) {
                // evicted or purged by another thread meanwhile: allowed
            } catch (...) {
                ++failures;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(worker, t);
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            clock_value = clock_value + 1;
            store.purge_expired();
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(store.size(), 8u);
}

}  // namespace
}  // namespace fotaro
