// The Photoshop round trip through the built program: stand-in editors from
// the test's own PATH folder open a result, save into it and end, once as a
// GIMP found on PATH and once as Photoshop under a stand-in wine.
#include "core/png_writer.h"
#include "support/fotaro_process.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace fotaro::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void write_script(const fs::path& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string grey_png(unsigned char grey = 0x80) {
    const std::vector<unsigned char> pixels(200 * 150 * 3, grey);
    return encode_png({pixels.data(), 200, 150, 3});
}

long long mtime_ns(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return -1;
    return static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000LL + info.st_mtim.tv_nsec;
}

class PhotoshopBlackBox : public ::testing::Test {
protected:
    void SetUp() override {
        // The editor's part, given its image as $1: wait for "save", write another
        // picture over the image, report "saved", wait for "quit" (each at most 30 s).
        const std::string control = (home / "control").string();
        write_text(home / "edited.png", grey_png(0x30));
        const std::string edit = "wait_for() { i=0; while [ ! -e '" + control +
                                 "'/$1 ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; }\n"
                                 "wait_for save\ncp '" +
                                 (home / "edited.png").string() + "' \"$image\"\ntouch '" + control +
                                 "/saved'\nwait_for quit\n";
        write_script(home / "bin/gimp", "image=\"$1\"\n" + edit);
        // Records its prefix and arguments, then edits the file the Windows path names.
        write_script(home / "bin/wine",
                     "printf '%s\\n' \"WINEPREFIX=$WINEPREFIX\" \"$@\" > '" + (home / "wine-record.txt").string() +
                         "'\nimage=$(printf '%s' \"$2\" | sed -e 's/^[Zz]://' -e 's#\\\\#/#g')\n" + edit);
        fs::create_directories(home / "control");
    }
    FotaroOptions options(std::map<std::string, std::string> env = {}) {
        FotaroOptions o;
        o.home = home.path();
        o.runtime_dir = runtime.path();
        // A recording xdg-open keeps the start-up's browser away.
        o.extra_path = make_recording_command(home / "bin", "xdg-open", home / "browser.txt");
        o.env = std::move(env);
        return o;
    }
    fs::path results() const { return home / ".local/share/Fotaro/results"; }
    fs::path working_copy() const { return home / ".local/share/Fotaro/cache/editing/r.png"; }
    json post(httplib::Client& client, const std::string& path, const json& body) {
        auto result = client.Post(path, body.dump(), "application/json");
        EXPECT_TRUE(result);
        return result ? json::parse(result->body) : json();
    }
    json get(httplib::Client& client, const std::string& path) {
        auto result = client.Get(path);
        EXPECT_TRUE(result);
        return result ? json::parse(result->body) : json();
    }
    // Opens results/r.png (the editor gets a copy), lets the stand-in save once
    // and end, and checks every status on the way: the save comes back as a new
    // result, r.png stays as it was.
    void round_trip(httplib::Client& client, const std::string& expected_editor) {
        write_text(results() / "r.png", grey_png());
        const json opened = post(client, "/api/photoshop/open", {{"url", "/api/result-image/r.png"}});
        ASSERT_EQ(opened["success"], true) << opened;
        EXPECT_EQ(opened["path"], expected_editor);
        const std::string status_path = "/api/photoshop/status/" + opened["session_id"].get<std::string>();
        const long long first = mtime_ns(working_copy());
        EXPECT_EQ(get(client, status_path),
                  (json{{"changed", false}, {"version", first}, {"process_exited", false}, {"expired", false}}));

        write_text(home / "control/save", "");
        ASSERT_TRUE(eventually([&] { return fs::exists(home / "control/saved"); }));
        json saved;
        ASSERT_TRUE(eventually([&] { return (saved = get(client, status_path))["changed"] == true; }));
        EXPECT_EQ(saved["version"], mtime_ns(working_copy()));
        EXPECT_NE(saved["version"], first);
        EXPECT_EQ(saved["saves"], 1);
        EXPECT_EQ(get(client, status_path)["changed"], false);
        const std::string prefix = "/api/result-image/";
        const std::string url = saved.value("url", "");
        ASSERT_TRUE(url.starts_with(prefix)) << saved;
        EXPECT_EQ(read_text(results() / url.substr(prefix.size())), grey_png(0x30));
        EXPECT_EQ(read_text(results() / "r.png"), grey_png());

        write_text(home / "control/quit", "");
        EXPECT_TRUE(eventually([&] { return get(client, status_path)["process_exited"] == true; }));
    }

    TempDir home;
    TempDir runtime;
};

TEST_F(PhotoshopBlackBox, RoundTripWithADetectedEditor) {
    FotaroProcess app(options());
    auto port = app.wait_for_port();
    ASSERT_TRUE(port) << app.output();
    httplib::Client client("127.0.0.1", *port);
    send_service_token(client, app.token());
    // Without a window nobody can confirm another program, and a shell is never one.
    write_script(home / "tools/editor", "exit 0\n");
    EXPECT_EQ(post(client, "/api/photoshop/config", {{"path", (home / "tools/editor").string()}}),
              (json{{"success", false}, {"message", "请在 Fotaro 窗口中设置外部编辑器"}}));
    EXPECT_EQ(post(client, "/api/photoshop/config", {{"path", "/bin/sh"}}),
              (json{{"success", false}, {"message", "不能使用命令解释器（如 sh、python）作为外部编辑器"}}));
    const std::string editor = (home / "bin/gimp").string();
    EXPECT_EQ(post(client, "/api/photoshop/config", {{"path", editor}}), (json{{"success", true}, {"path", editor}}));
    round_trip(client, editor);
}

TEST_F(PhotoshopBlackBox, RoundTripWithPhotoshopUnderWine) {
    const fs::path prefix = home / "prefix";
    const fs::path exe = prefix / "drive_c/Program Files/Adobe/Adobe Photoshop 2024/Photoshop.exe";
    write_text(exe, "MZ");
    fs::create_directories(prefix / "dosdevices");
    fs::create_symlink("../drive_c", prefix / "dosdevices/c:");
    fs::create_symlink("/", prefix / "dosdevices/z:");
    FotaroProcess app(options({{"WINEPREFIX", prefix.string()}}));
    auto port = app.wait_for_port();
    ASSERT_TRUE(port) << app.output();
    httplib::Client client("127.0.0.1", *port);
    send_service_token(client, app.token());
    const std::string detected = fs::canonical(exe).string();
    EXPECT_EQ(get(client, "/api/photoshop/config"),
              (json{{"success", true}, {"path", detected}, {"exists", true}, {"auto", true}}));
    const fs::path config = home / ".local/share/Fotaro/photoshop.json";
    EXPECT_FALSE(fs::exists(config));

    round_trip(client, detected);
    EXPECT_EQ(json::parse(read_text(config)), (json{{"path", detected}}));
    std::string image = "Z:" + fs::canonical(working_copy()).string();
    std::replace(image.begin(), image.end(), '/', '\\');
    EXPECT_EQ(read_text(home / "wine-record.txt"),
              "WINEPREFIX=" + prefix.string() + "\n" + detected + "\n" + image + "\n");
}

}  // namespace
}  // namespace fotaro::testing
