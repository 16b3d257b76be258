// The output routes of the running program on a private Xvfb server with the
// main window up: the clipboard, against a helper that owns it as a program the
// user copied from would, and a save answered in the real dialog with keys.
#include "core/png_writer.h"
#include "desktop/xvfb_display.h"
#include "support/fotaro_process.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace fotaro::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 130 x 129 image with a pattern in every band.
std::vector<unsigned char> pattern(int bands) {
    // Rows run top to bottom with the bands of a pixel side by side. The cast keeps the low byte:
    // x = 100 in row 0, band 0 gives 300, stored as 44. The different factors for x, y and band
    // make swapped channels, flipped rows or shifted columns show up as unequal pixels.
    std::vector<unsigned char> pixels;
    for (int y = 0; y < 129; ++y)
        for (int x = 0; x < 130; ++x)
            for (int band = 0; band < bands; ++band)
                pixels.push_back(static_cast<unsigned char>(x * 3 + y * 5 + band * 70));
    return pixels;
}

// Appends the low byte first, as BMP headers need: 392 becomes 88 01 00 00 in hex.
void put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The RGB pixels as a 24-bit bottom-up BMP.
std::string bmp_of(const std::vector<unsigned char>& rgb, int width, int height) {
    // BMP rows are padded to a multiple of four bytes: 130 pixels take 390 bytes, rounded up to
    // 392, so this width exercises the padding.
    const int row = (width * 3 + 3) / 4 * 4;
    std::string bmp = "BM";
    // The total size counts 14 bytes of file header, 40 of info header and the padded rows: 54 +
    // 392 * 129 = 50622.
    put32(bmp, 54 + row * height);
    put32(bmp, 0);
    put32(bmp, 54);
    put32(bmp, 40);
    put32(bmp, width);
    put32(bmp, height);
    // One colour plane and 24 bits per pixel, two bytes each. The length is given because the
    // literal holds zero bytes, at which a plain C string would end.
    bmp += std::string("\x01\x00\x18\x00", 4);
    put32(bmp, 0);
    put32(bmp, row * height);
    for (int i = 0; i < 4; ++i) put32(bmp, 0);
    // A positive height in the header means the bottom row is stored first, so the rows are
    // written from the last to the first, each pixel as blue, green, red.
    for (int y = height - 1; y >= 0; --y) {
        std::string line;
        for (int x = 0; x < width; ++x) {
            const unsigned char* p = &rgb[(y * width + x) * 3];
            line += {static_cast<char>(p[2]), static_cast<char>(p[1]), static_cast<char>(p[0])};
        }
        line.resize(row, '\0');
        bmp += line;
    }
    return bmp;
}

void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The helper owning the clipboard for the life of the object.
class ClipboardOwner {
public:
    // Returns once the helper has printed "ready", so a request made after construction finds the
    // clipboard owned.
    explicit ClipboardOwner(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        // The child's standard output becomes the pipe. The parent closes its own write end, so if
        // the helper exits early or execv fails, the read below meets end of file instead of
        // blocking, and the constructor throws.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            std::vector<char*> argv = {const_cast<char*>(CLIPBOARD_OFFER)};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            ::execv(CLIPBOARD_OFFER, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        // Read byte by byte up to the newline, since the helper keeps running and end of file
        // would not come.
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line != "ready") throw std::runtime_error("the clipboard helper did not start");
    }
    // Waits for the helper to be gone, so the next owner in the same test does not overlap with
    // this one.
    ~ClipboardOwner() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

class OutputBlackBox : public ::testing::Test {
protected:
    // libvips has to be initialised before the tests decode any image.
    static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("clipboard_blackbox_tests"), 0); }

    // The result file is in place before the program starts. A failed assertion here makes gtest
    // skip the test body, so the tests can count on a program that answers and a main window that
    // is up.
    void SetUp() override {
        fs::create_directories(results_dir());
        write_file(results_dir() / "result.png", "result bytes");
        FotaroOptions o;
        o.home = home.path();
        o.runtime_dir = runtime.path();
        o.extra_path = make_recording_command(home / "bin", "xdg-open", home / "browser.txt");
        o.env = {{"DISPLAY", display.name()},
                 {"GDK_BACKEND", "x11"},
                 {"GSETTINGS_BACKEND", "memory"},
                 {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
        app = std::make_unique<FotaroProcess>(o);
        auto port = app->wait_for_port();
        ASSERT_TRUE(port) << app->output();
        ASSERT_TRUE(app->wait_for_output("Starting main window with native title bar")) << app->output();
        ASSERT_TRUE(main_window_shown()) << app->output();
        port_ = *port;
        client = std::make_unique<httplib::Client>("127.0.0.1", *port);
        send_service_token(*client, app->token());
        client->set_read_timeout(20, 0);
    }

    // Polls (bounded) until the main window is on screen, so its loop runs.
    static bool main_window_shown() {
        // 200 rounds with 100 ms of sleep give the window at least 20 seconds.
        for (int i = 0; i < 200; ++i) {
            if (std::system("xdotool search --onlyvisible --name '^Fotaro v3\\.17$' >/dev/null 2>&1") == 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The image the route answers, decoded; fails the test when there is none.
    vips::VImage clipboard_image() {
        auto answer = client->Get("/api/clipboard-image");
        EXPECT_TRUE(answer);
        if (!answer) return {};
        EXPECT_EQ(answer->status, 200) << read_text(home / ".local/share/Fotaro/logs/app.log");
        EXPECT_EQ(answer->get_header_value("Content-Type"), "image/png");
        EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-store");
        EXPECT_EQ(answer->body.substr(0, 4), "\x89PNG");
        return vips::VImage::new_from_buffer(answer->body, "").copy_memory();  // the body goes with answer
    }

    static void expect_pixels(const vips::VImage& image, const std::vector<unsigned char>& pixels, int bands) {
        ASSERT_EQ(image.width(), 130);
        ASSERT_EQ(image.height(), 129);
        ASSERT_EQ(image.bands(), bands);
        std::size_t size = 0;
        // write_to_memory hands over a buffer that the caller must free with g_free, so the bytes
        // are copied into a vector first. For four bands that is 130 * 129 * 4 = 67080 bytes.
        void* memory = image.write_to_memory(&size);
        std::vector<unsigned char> got(static_cast<unsigned char*>(memory), static_cast<unsigned char*>(memory) + size);
        g_free(memory);
        EXPECT_EQ(got, pixels);
    }

    fs::path results_dir() const { return home / ".local/share/Fotaro/results"; }

    XvfbDisplay display;
    TempDir home;
    TempDir runtime;
    TempDir files;
    // Declared after the display and the directories, so it is destroyed before them, and the
    // client before it.
    std::unique_ptr<FotaroProcess> app;
    std::unique_ptr<httplib::Client> client;
    int port_ = 0;
};

TEST_F(OutputBlackBox, ImagesAndCopiedFilesComeBackAsThePixelsOnOffer) {
    // Asked before any helper has taken the clipboard, which is still empty on the private
    // display.
    auto empty = client->Get("/api/clipboard-image");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 404);
    EXPECT_EQ(empty->body, "{\"error\":\"\\u526a\\u8d34\\u677f\\u91cc\\u6ca1\\u6709\\u56fe\\u7247\"}");

    const std::vector<unsigned char> rgba = pattern(4), rgb = pattern(3);
    write_file(files / "rgba.png", encode_png({rgba.data(), 130, 129, 4}));
    write_file(files / "rgb.png", encode_png({rgb.data(), 130, 129, 3}));
    write_file(files / "rgb.bmp", bmp_of(rgb, 130, 129));
    write_file(files / "notes.txt", "not an image");
    {
        SCOPED_TRACE("image/png with alpha, beside a BMP");
        // The BMP is listed first but carries no alpha, so getting four bands back proves that the
        // PNG was chosen.
        ClipboardOwner owner({"image/bmp", (files / "rgb.bmp").string(), "image/png", (files / "rgba.png").string()});
        expect_pixels(clipboard_image(), rgba, 4);
    }
    {
        SCOPED_TRACE("image/bmp alone");
        ClipboardOwner owner({"image/bmp", (files / "rgb.bmp").string()});
        expect_pixels(clipboard_image(), rgb, 3);
    }
    const std::string missing = "file://" + (files / "missing.png").string();
    const std::string text = "file://" + (files / "notes.txt").string();
    const std::string image = "file://" + (files / "rgba.png").string();
    // The comment line, the missing file and the text file all come before the image, so the route
    // has to pass over each of them to reach it.
    write_file(files / "uris", "# copied\r\n" + missing + "\r\n" + text + "\r\n" + image + "\r\n");
    {
        SCOPED_TRACE("text/uri-list: the first file that is an image");
        ClipboardOwner owner({"text/uri-list", (files / "uris").string()});
        expect_pixels(clipboard_image(), rgba, 4);
    }
    // This format starts with the verb "copy" and separates the lines with a bare newline; the
    // last one has no line end.
    write_file(files / "gnome", "copy\n" + text + "\n" + "file://" + (files / "rgb.png").string());
    {
        SCOPED_TRACE("x-special/gnome-copied-files");
        ClipboardOwner owner({"x-special/gnome-copied-files", (files / "gnome").string()});
        expect_pixels(clipboard_image(), rgb, 3);
    }
    {
        SCOPED_TRACE("only files that are no images");
        write_file(files / "no_images", text + "\n" + missing + "\n");
        ClipboardOwner owner({"text/uri-list", (files / "no_images").string()});
        auto answer = client->Get("/api/clipboard-image");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);
    }
}

TEST_F(OutputBlackBox, AClipboardOwnerThatHangsIsGivenUpOnAfterFiveSeconds) {
    const std::vector<unsigned char> rgb = pattern(3);
    write_file(files / "rgb.png", encode_png({rgb.data(), 130, 129, 3}));
    // The helper stalls when asked for data, after it has printed "ready", so the constructor
    // still returns promptly and the delay falls into the request.
    ClipboardOwner owner({"--stall", "image/png", (files / "rgb.png").string()});
    const auto start = std::chrono::steady_clock::now();
    auto answer = client->Get("/api/clipboard-image");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_GE(waited, 4s);   // the owner had its time
    EXPECT_LT(waited, 15s);  // but not the half minute it takes
    // An empty clipboard also answers 404; the log line tells the timeout apart from it.
    EXPECT_NE(read_text(home / ".local/share/Fotaro/logs/app.log")
                  .find("WARNING - Failed to read the clipboard: the clipboard owner did not answer in time"),
              std::string::npos);
}

// Runs a command line; true when it succeeded.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

TEST_F(OutputBlackBox, SavesWhereTheUserTypesInTheSaveDialog) {
    const fs::path target = files / "chosen.png";
    std::optional<httplib::Result> answer;
    // The route answers after the dialog is closed, so the request waits on a thread with a client
    // of its own while this one presses the keys.
    std::thread request([&] {
        httplib::Client saver("127.0.0.1", port_);
        send_service_token(saver, app->token());
        saver.set_read_timeout(60, 0);
        answer = saver.Post("/api/save-image-local", R"({"url": "/api/result-image/result.png"})", "application/json");
    });
    bool shown = false;
    for (int i = 0; i < 200 && !shown; ++i) {
        shown = run("xdotool search --onlyvisible --name '^保存图片$'");
        if (!shown) std::this_thread::sleep_for(100ms);
    }
    // An expectation rather than an assertion: leaving the test here would destroy a thread that
    // is not yet joined, which ends the whole test process.
    EXPECT_TRUE(shown) << app->output();
    // The name field holds the suggested name once the chooser has settled; replace it with the whole path.
    const std::string dialog = command_line("xdotool search --onlyvisible --name '^保存图片$' 2>/dev/null | head -n1");
    run("timeout 5 xdotool windowfocus --sync " + dialog);  // --sync alone waits as long as it takes
    EXPECT_TRUE(window_settles(dialog));
    run("xdotool key --clearmodifiers ctrl+a");
    run("xdotool type --delay 20 '" + target.string() + "'");
    run("xdotool key Return");
    // answer is written by the other thread and may be read only after this join.
    request.join();
    // Two checks in one: the thread stored a result, and that result holds a response.
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->status, 200) << (*answer)->body;
    EXPECT_EQ((*answer)->body, R"({"path":")" + target.string() + R"(","success":true})");
    // These are the bytes SetUp put into result.png, so the save copied them unchanged.
    EXPECT_EQ(read_text(target), "result bytes");
}

}  // namespace
}  // namespace fotaro::testing
