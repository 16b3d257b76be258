#include "core/storage.h"

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/sealed_values.h"
#include "support/file_modes.h"
#include "support/scoped_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace fotaro {
namespace {
namespace fs = std::filesystem;
using testing::mode_of;
using testing::ScopedHome;
using testing::ScopedUmask;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(Storage, CreatesTheWritableFoldersUnderTheHome) {
    ScopedHome home;
    const StoragePaths& p = storage_paths();
    EXPECT_EQ(p.writable_dir, home.path() / ".local/share/Fotaro");
    EXPECT_EQ(p.settings_dir, home.path() / ".config/FotaroDesk");
    for (const fs::path& dir : {p.writable_dir, p.log_dir, p.upload_dir, p.cache_dir, p.results_dir})
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(p.log_file, p.writable_dir / "logs/app.log");
    EXPECT_EQ(p.config_file.filename(), "config.json");
}

TEST(Storage, SettingsFolderFollowsAppdata) {
    ScopedHome home;
    ::setenv("APPDATA", (home.path() / "roaming").c_str(), 1);
    EXPECT_EQ(initialise_storage().settings_dir, home.path() / "roaming/FotaroDesk");
}

TEST(Storage, FoldersAndFilesArePrivateWhateverTheUmask) {
    for (const mode_t mask : {0000, 0022, 0277}) {
        ScopedUmask umask(mask);
        ScopedHome home;
        ::setenv("XDG_DATA_HOME", (home.path() / "data/deeper").c_str(), 1);
        const StoragePaths& p = initialise_storage();
        for (const fs::path& dir : {home.path() / "data", home.path() / "data/deeper", p.writable_dir, p.log_dir,
                                    p.upload_dir, p.cache_dir, p.results_dir, p.settings_dir}) {
            EXPECT_EQ(mode_of(dir), 0700) << dir << " umask " << mask;
        }
        save_config(ordered_json{{"k", 1}});
        write_file_atomic(p.upload_dir / "portrait.png", "png");
        EXPECT_EQ(mode_of(p.config_file), 0600) << "umask " << mask;
        EXPECT_EQ(mode_of(p.upload_dir / "portrait.png"), 0600) << "umask " << mask;
    }
}

TEST(Storage, ExistingFoldersAreMadePrivateAndTheirFilesLeftAlone) {
    ScopedHome home;
    const StoragePaths p = storage_paths();
    const fs::path old_result = p.results_dir / "old.png";
    write_text(old_result, "png");
    for (const auto& [path, mode] : {std::pair{p.writable_dir, 0755}, std::pair{p.results_dir, 0777},
                                     std::pair{p.settings_dir, 0750}, std::pair{old_result, 0644}}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    initialise_storage();
    EXPECT_EQ(mode_of(p.writable_dir), 0700);
    EXPECT_EQ(mode_of(p.results_dir), 0700);
    EXPECT_EQ(mode_of(p.settings_dir), 0700);
    EXPECT_EQ(mode_of(old_result), 0644) << "files inside are not walked";

    const fs::path webview = p.settings_dir / "webview-data";
    fs::create_directory(webview);
    ASSERT_EQ(::chmod(webview.c_str(), 0755), 0);
    create_private_directory(webview);
    EXPECT_EQ(mode_of(webview), 0700);
}

TEST(AtomicFile, ReplacementHasExactlyTheGivenMode) {
    ScopedUmask umask(0077);
    ScopedHome home;
    const fs::path target = home.path() / "shared.txt";
    write_file_atomic(target, "one",
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(mode_of(target), 0644);
    write_file_atomic(target, "two");
    EXPECT_EQ(mode_of(target), 0600);
    EXPECT_EQ(read_file_bytes(target), "two");
}

TEST(Storage, AFileWhereAFolderBelongsFails) {
    ScopedHome home;
    const fs::path blocked = home.path() / "blocked";
    write_text(blocked, "");
    EXPECT_THROW(create_private_directory(blocked), fs::filesystem_error);
    EXPECT_THROW(create_private_directory(blocked / "below"), fs::filesystem_error);
    ::setenv("XDG_DATA_HOME", blocked.c_str(), 1);
    EXPECT_THROW(initialise_storage(), fs::filesystem_error);
}

TEST(Storage, IsWithinResolvesLinksAndDotDot) {
    ScopedHome home;
    fs::path root = home.path() / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(home.path() / "outside");
    fs::create_directory_symlink(home.path() / "outside", root / "escape");
    struct Case {
        fs::path path;
        bool within;
    } cases[] = {
        {root, true},
        {root / "sub", true},
        {root / "sub/file.png", true},
        {root / "missing/deeper.png", true},
        {root / "sub/../sub/x", true},
        {root / "../outside/x", false},
        {root / "escape/x", false},
        {home.path() / "rootless", false},
        {home.path() / "root2/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_within(c.path, root), c.within) << c.path;
}

TEST(Storage, PackageInstallIsAPackagedProgramUnderUsrOrInAFolderTheUserCannotWrite) {
    struct Case {
        const char* dir;
        bool writable;
        bool package_install;
    } cases[] = {
        {"/usr/lib/fotaro", true, true},  // root may write there; the package manager owns it
        {"/usr/local/lib/fotaro", true, true}, {"/usr/lib/../lib/fotaro", true, true},
        {"/opt/fotaro", false, true},          {"/opt/fotaro", true, false},
        {"/home/studio/fotaro", true, false},  {"/usrlocal/fotaro", true, false},
        {"/srv/usr/fotaro", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_package_install(c.dir, c.writable), c.package_install) << c.dir;
}

TEST(Storage, LayoutFindsTheResourcesBesideOrInTheSharedFolderOfTheProgram) {
    ScopedHome home;
    const fs::path root = home.path();
    for (const char* dir : {"bundle/static", "prefix/lib/fotaro", "prefix/share/fotaro/static", "bare/lib/fotaro",
                            "other/lib/tool", "other/share/tool/static"})
        fs::create_directories(root / dir);
    struct Case {
        const char* exe_dir;
        bool writable;
        const char* base_path;  // "" for the source tree
        bool package_install;
    } cases[] = {
        {"bundle", true, "bundle", false},
        {"bundle", false, "bundle", true},
        {"prefix/lib/fotaro", true, "prefix/share/fotaro", false},
        {"prefix/lib/fotaro", false, "prefix/share/fotaro", true},
        {"bare/lib/fotaro", false, "", false},  // no resources anywhere: the source tree
        {"other/lib/tool", false, "", false},
    };
    for (const auto& c : cases) {
        const InstallLayout layout = install_layout(root / c.exe_dir, c.writable);
        const bool packaged = *c.base_path != '\0';
        EXPECT_EQ(layout.packaged, packaged) << c.exe_dir;
        EXPECT_EQ(layout.package_install, c.package_install) << c.exe_dir;
        EXPECT_EQ(layout.base_path, packaged ? root / c.base_path : fs::path()) << c.exe_dir;
        EXPECT_EQ(layout.exe_dir, packaged ? root / c.exe_dir : fs::path()) << c.exe_dir;
    }
}

TEST(Config, MissingFileIsEmptyAndMalformedFileFails) {
    ScopedHome home;
    EXPECT_EQ(load_config(), ordered_json::object());
    auto nested = [](std::size_t depth) {
        std::string text = "{";
        for (std::size_t i = 1; i < depth; ++i) text += R"("k": {)";
        return text + std::string(depth, '}');
    };
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"{not json", "config.json is not valid JSON: "},
        {"", "config.json is not valid JSON: no JSON text"},
        {nested(65), "config.json is not valid JSON: nested deeper than 64 levels"},
        {nested(100000), "config.json is not valid JSON: nested deeper than 64 levels"},
        {"[1, 2]", "config.json does not hold a JSON object"},
    };
    for (const auto& c : cases) {
        write_text(storage_paths().config_file, c.text);
        try {
            load_config();
            ADD_FAILURE() << c.error << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
        }
    }
    write_text(storage_paths().config_file, nested(64));
    EXPECT_EQ(load_config().size(), 1u);
}

// A config.json past the bound fails as a malformed one, without being read:
// a sparse file of 1 GiB costs no disk and fails at once.
TEST(Config, OversizedFileFailsLikeAMalformedOne) {
    ScopedHome home;
    const fs::path file = storage_paths().config_file;
    for (std::uintmax_t size : {std::uintmax_t(MAX_CONFIG_BYTES) + 1, std::uintmax_t(1) << 30}) {
        write_text(file, "{}");
        fs::resize_file(file, size);
        try {
            load_config();
            ADD_FAILURE() << size << " bytes were accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "config.json is larger than 4 MiB");
        }
        EXPECT_THROW(update_config([](ordered_json& config) { config["k"] = 1; }), std::runtime_error);
        EXPECT_EQ(fs::file_size(file), size);  // left as it was
    }
    // Up to the bound it is read (here: an object and blanks).
    write_text(file, "{\"k\": 1}" + std::string(MAX_CONFIG_BYTES - 8, ' '));
    EXPECT_EQ(load_config()["k"], 1);
}

TEST(AtomicFile, BoundedReadsStopAtTheBoundAndReadOnlyRegularFiles) {
    ScopedHome home;
    const fs::path dir = storage_paths().writable_dir;
    write_text(dir / "ten", "0123456789");
    EXPECT_EQ(read_file_bytes(dir / "ten", 10), "0123456789");
    EXPECT_THROW(read_file_bytes(dir / "ten", 9), FileTooLarge);
    // /proc files tell no size: only the count while reading can stop them.
    EXPECT_THROW(read_file_bytes("/proc/self/status", 16), FileTooLarge);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::errc error;
    } cases[] = {
        {dir / "absent", std::errc::no_such_file_or_directory},
        {dir / "logs", std::errc::is_a_directory},
        {dir / "pipe", std::errc::invalid_argument},  // never waits for a writer
    };
    for (const auto& c : cases) {
        try {
            read_file_bytes(c.path, 100);
            ADD_FAILURE() << c.path << " was read";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), c.error) << c.path;
        }
    }
}

TEST(Config, RoundTripKeepsUnknownKeysOrderAndRawText) {
    ScopedHome home;
    write_text(storage_paths().config_file, R"({"zeta": 1, "custom": {"a": [1, 2]}, "api_key": "x"})");
    update_config([](ordered_json& config) { config["update_server_url"] = "https://更新.example"; });
    EXPECT_EQ(read_file_bytes(storage_paths().config_file),
              "{\n  \"zeta\": 1,\n  \"custom\": {\n    \"a\": [\n      1,\n      2\n    ]\n  },\n"
              "  \"api_key\": \"x\",\n  \"update_server_url\": \"https://更新.example\"\n}");
}

TEST(Config, ConcurrentUpdatesLoseNothing) {
    ScopedHome home;
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 10; ++i)
                update_config([&](ordered_json& config) { config["k" + std::to_string(t * 10 + i)] = i; });
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(load_config().size(), 80u);
}

TEST(SealedValues, KeyFileIsCreatedOncePrivatelyAndReused) {
    ScopedHome home;
    forget_fernet_for_tests();
    const fs::path key_file = storage_paths().key_file;
    std::string token = encrypt_value("secret-key-value");
    std::string key = read_file_bytes(key_file);
    EXPECT_EQ(key.size(), 44u);
    struct stat info {};
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);

    forget_fernet_for_tests();  // a new process reads the same key
    EXPECT_EQ(decrypt_value(token), "secret-key-value");
    EXPECT_EQ(read_file_bytes(key_file), key);
}

TEST(SealedValues, WhiteSpaceAroundTheKeyIsIgnored) {
    ScopedHome home;
    forget_fernet_for_tests();
    const std::string token = encrypt_value("sealed before");
    const std::string key = read_file_bytes(storage_paths().key_file);
    for (const std::string& saved : {key + "\n", key + " \r\n", " \r\n" + key + " \r\n", "\t" + key + "\n\n"}) {
        write_text(storage_paths().key_file, saved);
        forget_fernet_for_tests();
        EXPECT_EQ(decrypt_value(token), "sealed before") << saved;
        EXPECT_EQ(decrypt_value(encrypt_value("sealed now")), "sealed now") << saved;
    }
    // Only the surroundings: a blank inside the key text still spoils it.
    write_text(storage_paths().key_file, key.substr(0, 20) + " " + key.substr(20));
    forget_fernet_for_tests();
    EXPECT_ANY_THROW(decrypt_value(token));
    forget_fernet_for_tests();
}

TEST(SealedValues, DeletedKeyMakesOldValuesUnreadable) {
    ScopedHome home;
    forget_fernet_for_tests();
    std::string token = encrypt_value("old");
    fs::remove(storage_paths().key_file);
    forget_fernet_for_tests();
    std::string fresh = encrypt_value("new");
    EXPECT_TRUE(fs::exists(storage_paths().key_file));
    EXPECT_THROW(decrypt_value(token), InvalidToken);
    EXPECT_EQ(decrypt_value(fresh), "new");
}

// A secret.key without a key opens nothing; the first sealing puts a new key
// in its place. One that cannot be replaced opens nothing and seals nothing.
TEST(SealedValues, UnusableKeyFilesOpenNothingAndAreReplacedWhenTheyCanBe) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool replaceable;
    } cases[] = {
        {"empty", [](const fs::path& file) { write_text(file, ""); }, true},
        {"blanks", [](const fs::path& file) { write_text(file, " \r\n"); }, true},
        {"not a key", [](const fs::path& file) { write_text(file, "not a key"); }, true},
        {"a key cut short", [](const fs::path& file) { write_text(file, Fernet::generate_key().substr(0, 43)); }, true},
        {"a key and pages more",
         [](const fs::path& file) { write_text(file, Fernet::generate_key() + std::string(5000, ' ')); }, true},
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }, false},
        {"a pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
    };
    for (const auto& c : cases) {
        ScopedHome home;
        forget_fernet_for_tests();
        const fs::path key_file = storage_paths().key_file;
        const std::string old_token = encrypt_value("sealed before");
        fs::remove(key_file);
        c.make(key_file);
        forget_fernet_for_tests();  // a new process meets the file

        EXPECT_THROW(decrypt_value(old_token), InvalidToken) << c.what;
        if (c.replaceable) {
            const std::string token = encrypt_value("sealed now");
            EXPECT_EQ(decrypt_value(token), "sealed now") << c.what;
            const std::string key = read_file_bytes(key_file);
            EXPECT_EQ(key.size(), 44u) << c.what;
            EXPECT_NO_THROW(Fernet{key}) << c.what;
            EXPECT_EQ(mode_of(key_file), 0600) << c.what;
            forget_fernet_for_tests();
            EXPECT_EQ(decrypt_value(token), "sealed now") << c.what;
        } else {
            try {
                encrypt_value("sealed now");
                ADD_FAILURE() << c.what << " sealed";
            } catch (const SealingKeyUnavailable& error) {
                EXPECT_NE(std::string(error.what()).find("加密密钥文件 " + key_file.string()), std::string::npos)
                    << error.what();
            }
            EXPECT_FALSE(fs::is_regular_file(key_file)) << c.what;
            // Put right, it is used without a restart.
            fs::remove(key_file);
            EXPECT_EQ(decrypt_value(encrypt_value("sealed now")), "sealed now") << c.what;
        }
        forget_fernet_for_tests();
    }
}

TEST(SealedValues, ConcurrentFirstUseAcrossProcessesCreatesOneKey) {
    ScopedHome home;
    // Several processes race to create the key; all must end up with the same one.
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            forget_fernet_for_tests();
            std::string token = encrypt_value("v");
            write_text(storage_paths().writable_dir / ("token" + std::to_string(i)), token);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    forget_fernet_for_tests();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(decrypt_value(read_file_bytes(storage_paths().writable_dir / ("token" + std::to_string(i)))), "v");
    size_t leftovers = 0;
    for (const auto& entry : fs::directory_iterator(storage_paths().writable_dir))
        leftovers += entry.path().filename().string().starts_with(".secret.key");
    EXPECT_EQ(leftovers, 0u);
}

}  // namespace
}  // namespace fotaro
