/*
 * Checks the lookup of generated files and their quiet removal against real files on disk. The
 * fixture fills both folders with files, a sub-folder, a folder named like an image and a link
 * that leads out. Two tests run tables of inputs through the lookup by name and by address, where
 * an empty optional means that nothing may be found; the third deletes from the same tree.
 */
#include "core/generated_files.h"

#include "core/atomic_file.h"
#include "core/storage.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fotaro {
namespace {

namespace fs = std::filesystem;
using testing::ScopedHome;

class GeneratedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture's members are constructed before SetUp runs, so home is in place when the
        // paths are read.
        const StoragePaths& paths = storage_paths();
        results = paths.results_dir;
        cache = paths.cache_dir;
        // The same name in both folders shows which one is searched first.
        write_file_atomic(results / "a.png", "in results");
        write_file_atomic(cache / "a.png", "in cache");
        write_file_atomic(cache / "only_cache.jpg", "cache");
        fs::create_directories(results / "sub");
        write_file_atomic(results / "sub" / "照片 1.png", "nested");
        fs::create_directories(results / "folder.png");
        write_file_atomic(home.path() / "outside.png", "outside");
        // The link itself lies in results and its target does not, so a test of the unresolved
        // path would accept it.
        fs::create_symlink(home.path() / "outside.png", results / "link.png");
    }

    ScopedHome home;
    fs::path results;
    fs::path cache;
};

TEST_F(GeneratedFiles, ByNameLooksInResultsThenCacheAndNowhereElse) {
    struct Case {
        std::string name;
        std::optional<fs::path> found;
    };
    // The explicit length 10 in the last case keeps the NUL and what follows it: five characters,
    // the NUL, four more. Without it the string would end at "a.png" and be found.
    const std::vector<Case> cases = {
        {"a.png", results / "a.png"},
        {"only_cache.jpg", cache / "only_cache.jpg"},
        {"sub/照片 1.png", results / "sub" / "照片 1.png"},
        {"sub/../a.png", results / "a.png"},
        {"../cache/only_cache.jpg", cache / "only_cache.jpg"},  // inside cache/ all the same
        {"../outside.png", std::nullopt},
        {"../../outside.png", std::nullopt},
        {(home.path() / "outside.png").string(), std::nullopt},
        {"link.png", std::nullopt},    // leads outside
        {"folder.png", std::nullopt},  // not a regular file
        {"missing.png", std::nullopt},
        {"", std::nullopt},
        {std::string("a.png\0.txt", 10), std::nullopt},
    };
    for (const Case& c : cases) {
        auto found = resolve_generated_file(c.name);
        // ASSERT leaves the test on a mismatch, so c.found holds a value wherever it is read
        // below.
        ASSERT_EQ(found.has_value(), c.found.has_value()) << c.name;
        if (found) {
            // The lookup returns resolved paths, so the expected one is resolved too; otherwise a
            // link in the path to home itself would make them differ.
            EXPECT_EQ(*found, fs::weakly_canonical(*c.found)) << c.name;
        }
    }
}

TEST_F(GeneratedFiles, ByAddressTakesOnlyOwnAddressesOfThisHost) {
    // The port is part of the host, which is why the cases with port 5200 or with no port find
    // nothing.
    const std::optional<std::string> host = "127.0.0.1:5199";
    struct Case {
        std::string address;
        std::optional<std::string> request_host;
        std::optional<fs::path> found;
    };
    const std::vector<Case> cases = {
        {"/api/result-image/a.png", host, results / "a.png"},
        {"/api/download-image/only_cache.jpg", host, cache / "only_cache.jpg"},
        {"/api/download/a.png?x=1#frag", host, results / "a.png"},
        {"/api/result-image/sub/%E7%85%A7%E7%89%87%201.png", host, results / "sub" / "照片 1.png"},
        {"/api/result-image/sub\\照片 1.png", host, results / "sub" / "照片 1.png"},
        {"/api/result-image/sub%2f照片 1.png", host, std::nullopt},
        {"/api/result-image/sub%2F照片 1.png", host, std::nullopt},
        {"/api/result-image/sub%5C照片 1.png", host, std::nullopt},
        {"/api/result-image/../../outside.png", host, std::nullopt},
        {"/api/result-image/%2e%2e/%2e%2e/outside.png", host, std::nullopt},
        {"/api/result-image/", host, std::nullopt},
        {"/api/other/a.png", host, std::nullopt},
        {"a.png", host, std::nullopt},
        {"", host, std::nullopt},
        {"http://127.0.0.1:5199/api/result-image/a.png", host, results / "a.png"},
        {"HTTPS://127.0.0.1:5199/api/result-image/a.png", host, results / "a.png"},
        {"http://127.0.0.1:5199/api/result-image/a.png", std::nullopt, std::nullopt},  // outside a request
        {"http://127.0.0.1:5200/api/result-image/a.png", host, std::nullopt},
        {"http://127.0.0.1/api/result-image/a.png", host, std::nullopt},
        {"http://user:pw@127.0.0.1:5199/api/result-image/a.png", host, std::nullopt},
        {"ftp://127.0.0.1:5199/api/result-image/a.png", host, std::nullopt},
        {"//127.0.0.1:5199/api/result-image/a.png", host, std::nullopt},
        {"http:/api/result-image/a.png", host, std::nullopt},
    };
    for (const Case& c : cases) {
        auto found = resolve_generated_file_from_url(c.address, c.request_host);
        ASSERT_EQ(found.has_value(), c.found.has_value()) << c.address;
        if (found) {
            EXPECT_EQ(*found, fs::weakly_canonical(*c.found)) << c.address;
        }
    }
}

TEST_F(GeneratedFiles, QuietRemovalDeletesAndToleratesMissingFiles) {
    remove_file_quietly(results / "a.png");
    EXPECT_FALSE(fs::exists(results / "a.png"));
    remove_file_quietly(results / "a.png");  // gone already: nothing happens
    // The inner folder keeps "full" from being empty, and remove does not delete a folder that has
    // content.
    fs::create_directories(results / "full" / "inner");
    remove_file_quietly(results / "full");  // a folder with content cannot go; only a warning
    EXPECT_TRUE(fs::exists(results / "full" / "inner"));
}

}  // namespace
}  // namespace fotaro
