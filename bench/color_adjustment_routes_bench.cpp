// The colour editor's routes on the running program (the built fotaro on a
// temporary home, sessions opened with openWindow false):
//   1. preview of an 1800 x 2400 JPEG (an enlargement of the astronaut
//      portrait) with a ready analysis, every adjustment and balance on:
//      without the plug-in, and with the reference plug-in and 20 strokes
//      (goal: median under 250 ms each);
//   2. analyze end to end on the same source;
//   3. apply on a 6000 x 4000 source (goal: under 3 s), with the program's
//      peak memory (VmHWM) before and after;
//   4. previews of a 6000 x 4000 JPEG through the session's proxy: the first
//      (the decode), then the median (goal: under 40 ms; with the plug-in and
//      20 strokes under 60 ms);
//   5. apply of the 6000 x 4000 PNG against an earlier build of the program
//      given as BASELINE (goal: at least twice as fast; run both on two cores
//      with taskset -c 12,13): cold (no preview before) and, as the editor
//      does it, after a preview of the session;
//   6. ten first previews of 6000 x 4000 sessions at once in a fresh program:
//      its peak memory (goal: under 2 GiB) and, once idle, its resident memory
//      against its start (goal: within 100 MiB).
// Run after building, from the source tree:
//   [taskset -c 12,13] build/bench/color_adjustment_routes_bench [BASELINE]
#include "core/json_answer.h"
#include "support/fotaro_process.h"
#include "support/temp_dir.h"

#include <httplib.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fotaro {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path PORTRAIT = fs::path(FOTARO_SOURCE_DIR) / "tests" / "fixtures" / "astronaut.png";
const int RUNS = 9;

const char* const ALL_ADJUSTMENTS = R"({"exposure": 0.2, "contrast": 0.1, "highlights": -0.2, "shadows": 0.15,
    "whites": 0.05, "blacks": -0.05, "temperature": 0.08, "tint": -0.04, "vibrance": 0.12, "saturation": 0.06,
    "hsl": [["red", 0.02, 0.1, 0.05], ["orange", -0.03, -0.2, 0.1], ["blue", 0.05, 0.3, -0.1]],
    "rgb": {"r": 0.02, "b": -0.03}, "curve": [[0, 0.02], [0.25, 0.22], [0.75, 0.8], [1, 0.97]]})";

void write_image(const vips::VImage& image, const fs::path& file) {
    fs::create_directories(file.parent_path());
    image.write_to_file(file.c_str());
}

// The portrait enlarged (and stretched, for the wide one) to width x height.
vips::VImage portrait_at(int width, int height) {
    vips::VImage portrait = vips::VImage::new_from_file(PORTRAIT.c_str());
    return portrait.resize(static_cast<double>(width) / portrait.width(),
                           vips::VImage::option()->set("vscale", static_cast<double>(height) / portrait.height()));
}

std::string strokes_json(int count) {
    std::string strokes = "[";
    for (int i = 0; i < count; ++i) {
        const double x = 0.35 + 0.015 * i;
        strokes += (i ? "," : "") + std::string(R"({"tool": ")") + (i % 2 ? "smooth" : "heal") + R"(", "points": [[)" +
                   std::to_string(x) + ", 0.42], [" + std::to_string(x + 0.01) +
                   R"(, 0.45]], "size": 60, "feather": 0.5, "strength": 0.7})";
    }
    return strokes + "]";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double time_ms(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long long status_kib(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

long long peak_kib(int pid) { return status_kib(pid, "VmHWM"); }

const char* holds(bool goal) { return goal ? "goal holds" : "GOAL MISSED"; }

class Program {
public:
    Program(const fs::path& home, std::map<std::string, std::string> env, const fs::path& binary = FOTARO_BINARY)
        : process_(options(home, std::move(env), binary)) {
        port_ = process_.wait_for_port().value_or(0);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(120, 0);
        testing::send_service_token(*client_, process_.token());
    }
    json post(const std::string& path, const std::string& body) { return post_with(*client_, path, body); }
    void del(const std::string& path) { client_->Delete(path); }
    // For requests from other threads: a client of their own.
    std::unique_ptr<httplib::Client> new_client() const {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client->set_read_timeout(120, 0);
        testing::send_service_token(*client, process_.token());
        return client;
    }
    static json post_with(httplib::Client& client, const std::string& path, const std::string& body) {
        auto result = client.Post(path, body, "application/json");
        if (!result || result->status != 200) {
            std::fprintf(stderr, "%s failed: %s\n", path.c_str(), result ? result->body.substr(0, 300).c_str() : "");
            std::exit(1);
        }
        return json::parse(result->body);
    }
    std::string open(const std::string& name) {
        return post("/api/color-adjustment/open",
                    R"({"openWindow": false, "sourceUrl": "/api/result-image/)" + name + "\"}")["sessionId"];
    }
    int pid() const { return process_.pid(); }
    // The main window cannot open without a display: the browser fall-back
    // only records the address.
    static testing::FotaroOptions options(const fs::path& home, std::map<std::string, std::string> env,
                                          const fs::path& binary) {
        testing::FotaroOptions o;
        o.binary = binary;
        o.home = home;
        o.runtime_dir = home / "runtime";
        fs::create_directories(o.runtime_dir);
        o.env = std::move(env);
        o.extra_path = testing::make_recording_command(home / "bin", "xdg-open", home / "browser.txt");
        return o;
    }
    bool ready() const { return port_ != 0; }

private:
    testing::FotaroProcess process_;
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

std::string session(const std::string& id, const std::string& action) {
    return "/api/color-adjustment/session/" + id + "/" + action;
}

void bench_previews(Program& program, const char* label, const std::string& strokes) {
    const std::string id = program.open("bench.jpg");
    program.post(session(id, "analyze"), "{}");
    const std::string body = R"({"globalAdjustments": )" + std::string(ALL_ADJUSTMENTS) +
                             R"(, "balanceSettings": {"enabled": true, "strength": 0.6}, "strokes": )" + strokes + "}";
    program.post(session(id, "preview"), body);  // warm-up
    std::vector<double> times;
    for (int i = 0; i < RUNS; ++i) times.push_back(time_ms([&] { program.post(session(id, "preview"), body); }));
    std::printf("preview 1800x2400 %-28s median %7.1f ms\n", label, median(times));
}

void bench_analyze(Program& program) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        const std::string id = program.open("bench.jpg");
        times.push_back(time_ms([&] { program.post(session(id, "analyze"), "{}"); }));
    }
    std::printf("analyze 1800x2400 end to end           median %7.1f ms\n", median(times));
}

// previewed: the editor's own order, a preview of the same state first (untimed).
double apply_ms(Program& program, const std::string& adjustments, bool previewed = false) {
    const std::string id = program.open("large.png");
    const std::string body = R"({"globalAdjustments": )" + adjustments + "}";
    if (previewed) program.post(session(id, "preview"), body);
    return time_ms([&] { program.post(session(id, "apply"), body); });
}

void bench_apply(Program& program) {
    const long long before = peak_kib(program.pid());
    const double ms = apply_ms(program, ALL_ADJUSTMENTS);
    std::printf("apply 6000x4000 (detector + render + PNG) %7.1f ms; peak memory %lld MiB before, %lld MiB after\n", ms,
                before / 1024, peak_kib(program.pid()) / 1024);
}

void bench_proxy_previews(Program& program, const char* label, const std::string& strokes, double goal_ms) {
    const std::string id = program.open("huge.jpg");
    program.post(session(id, "analyze"), "{}");
    const std::string body = R"({"globalAdjustments": )" + std::string(ALL_ADJUSTMENTS) +
                             R"(, "balanceSettings": {"enabled": true, "strength": 0.6}, "strokes": )" + strokes + "}";
    const double first = time_ms([&] { program.post(session(id, "preview"), body); });
    std::vector<double> times;
    for (int i = 0; i < RUNS; ++i) times.push_back(time_ms([&] { program.post(session(id, "preview"), body); }));
    const double typical = median(times);
    std::printf("preview 6000x4000 %-28s first %7.1f ms, then median %6.1f ms (goal < %.0f ms: %s)\n", label, first,
                typical, goal_ms, holds(typical < goal_ms));
}

// The same apply in this build and the baseline's, best of three each.
void bench_apply_against(const fs::path& home, const fs::path& baseline) {
    const std::string adjustments = R"({"exposure": 0.3, "contrast": 0.2, "saturation": 0.1})";
    auto best_of = [&](const fs::path& binary, bool previewed) {
        Program program(home, {{"FOTARO_DISABLE_RETOUCH", "1"}}, binary);
        if (!program.ready()) std::exit(1);
        std::vector<double> times;
        for (int i = 0; i < 3; ++i) times.push_back(apply_ms(program, adjustments, previewed));
        return *std::min_element(times.begin(), times.end());
    };
    for (const bool previewed : {false, true}) {
        const double ours = best_of(FOTARO_BINARY, previewed);
        const double theirs = best_of(baseline, previewed);
        std::printf(
            "apply 6000x4000 PNG (exposure, contrast, saturation)%s: %.0f ms, baseline %.0f ms, %.2fx (goal >= 2x: "
            "%s)\n",
            previewed ? " after a preview" : ", cold", ours, theirs, theirs / ours, holds(theirs / ours >= 2));
    }
}

void bench_concurrent_previews(const fs::path& home) {
    Program program(home, {{"FOTARO_DISABLE_RETOUCH", "1"}});
    if (!program.ready()) std::exit(1);
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(program.open("huge.jpg"));
    const long long start_rss = status_kib(program.pid(), "VmRSS");
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (const std::string& id : ids) {
        threads.emplace_back([&, id] {
            const std::unique_ptr<httplib::Client> client = program.new_client();
            auto result =
                client->Post(session(id, "preview"), R"({"globalAdjustments": {"exposure": 0.2}})", "application/json");
            if (!result || result->status != 200) ++failed;
        });
    }
    for (std::thread& thread : threads) thread.join();
    const long long peak = peak_kib(program.pid());
    const long long open_rss = status_kib(program.pid(), "VmRSS");
    // Idle: the editors closed (their sessions and proxies gone).
    for (const std::string& id : ids) program.del("/api/color-adjustment/session/" + id);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long idle_rss = status_kib(program.pid(), "VmRSS");
    std::printf(
        "10 concurrent first previews 6000x4000: %d failed; peak %lld MiB (goal < 2048: %s); RSS %lld MiB at "
        "start, %lld MiB with the sessions open, %lld MiB once they closed (goal within 100: %s)\n",
        failed.load(), peak / 1024, holds(peak < 2048 * 1024), start_rss / 1024, open_rss / 1024, idle_rss / 1024,
        holds(idle_rss - start_rss < 100 * 1024));
}

}  // namespace
}  // namespace fotaro

int main(int argc, char** argv) {
    using namespace fotaro;
    if (VIPS_INIT(argv[0]) != 0) return 1;
    testing::TempDir home;
    const fs::path results = home.path() / ".local" / "share" / "Fotaro" / "results";
    write_image(portrait_at(1800, 2400), results / "bench.jpg");
    write_image(portrait_at(6000, 4000), results / "large.png");
    write_image(portrait_at(6000, 4000), results / "huge.jpg");
    bench_concurrent_previews(home.path());
    if (argc > 1) bench_apply_against(home.path(), argv[1]);
    {
        Program plain(home.path(), {{"FOTARO_DISABLE_RETOUCH", "1"}});
        if (!plain.ready()) return 1;
        bench_previews(plain, "without plug-in", "[]");
        bench_analyze(plain);
        bench_apply(plain);
        bench_proxy_previews(plain, "without plug-in", "[]", 40);
    }
    Program with_plugin(home.path(), {{"FOTARO_RETOUCH_MODULE", FOTARO_RETOUCH_MODULE_DIR}});
    if (!with_plugin.ready()) return 1;
    bench_previews(with_plugin, "reference plug-in, 20 strokes", strokes_json(20));
    bench_proxy_previews(with_plugin, "reference plug-in, 20 strokes", strokes_json(20), 60);
    return 0;
}
