// Caching a 60 MiB result image from the RunningHub simulator over HTTPS on
// loopback, beside curl fetching the same address into a file in the same run.
// Prints the best of five runs of each, their ratio, and the peak memory the
// cache step added (the image bytes plus a few MiB is the aim).
//
// The simulator runs in a child process, so its copy of the image does not
// count towards this process's memory.
#include "core/atomic_file.h"
#include "core/deployment.h"
#include "core/image_check.h"
#include "core/outbound_policy.h"
#include "core/png_writer.h"
#include "core/result_cache.h"
#include "core/storage.h"
#include "generation/rh_client.h"
#include "runninghub_sim.h"
#include "simulator_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sim = fotaro::runninghub_sim;
using Clock = std::chrono::steady_clock;

const std::string KEY = "sk-bench-key-000000000001";
constexpr int RUNS = 5;

// About 60 MiB of PNG: noise does not compress.
std::string large_png() {
    constexpr int WIDTH = 4480, HEIGHT = 4680;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(WIDTH) * HEIGHT * 3);
    std::mt19937 random(7);
    for (unsigned char& p : pixels) p = static_cast<unsigned char>(random());
    return fotaro::encode_png({pixels.data(), WIDTH, HEIGHT, 3}, std::nullopt, 1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
    const fs::path home = fs::temp_directory_path() / ("fotaro-bench-" + std::to_string(getpid()));
    fs::create_directories(home);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    const fotaro::bench::SimulatorChild child = fotaro::bench::start_simulator_child([](sim::Simulator& simulator) {
        simulator.add_account(KEY, "100");
        simulator.set_image_bytes(large_png());
    });
    if (child.pid == 0) std::exit(0);  // the simulator's process, after its end
    int status = 0;
    try {
        fotaro::initialise_storage();
        fotaro::bench::point_at_simulator(child);

        std::vector<unsigned char> pixels(160 * 160 * 3, 0x80);
        const std::string upload =
            fotaro::generation::upload_to_rh(fotaro::encode_png({pixels.data(), 160, 160, 3}), "me.png", KEY);
        const std::string task = fotaro::generation::create_rh_task(upload, {}, KEY).task_id;
        const std::string url =
            "https://" + std::string(sim::IMAGE_HOST) + ":" + std::to_string(child.port) + "/images/" + task + "/0.png";
        const std::string curl_target = (home / "curl.png").string();
        const std::string curl = "curl -sS --fail --noproxy '*' --cacert '" + child.ca_file + "' --resolve " +
                                 sim::IMAGE_HOST + ":" + std::to_string(child.port) + ":127.0.0.1 -o '" + curl_target +
                                 "' '" + url + "'";

        std::vector<double> ours, theirs;
        long long added_peak = 0;
        std::uintmax_t size = 0;
        for (int run = 0; run < RUNS; ++run) {
            const std::string cached = fotaro::cached_result_path(url);
            fs::remove(cached);
            // Reset the peak to the current size, so the peak below is this run's.
            std::ofstream("/proc/self/clear_refs") << "5";
            const long long before = fotaro::bench::status_bytes("VmRSS");
            const auto start = Clock::now();
            if (fotaro::download_and_cache_image(url) != cached) throw std::runtime_error("not cached");
            ours.push_back(seconds_since(start));
            added_peak = std::max(added_peak, fotaro::bench::status_bytes("VmHWM") - before);
            size = fs::file_size(cached);

            const auto curl_start = Clock::now();
            if (std::system(curl.c_str()) != 0) throw std::runtime_error("curl failed");
            theirs.push_back(seconds_since(curl_start));
            if (fs::file_size(curl_target) != size) throw std::runtime_error("curl fetched another size");
        }
        // Where the time goes: the image check and the atomic write on their own.
        const std::string bytes = [&] {
            std::ifstream in(curl_target, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        auto check_start = Clock::now();
        fotaro::validate_image_bytes(bytes, fotaro::MAX_RESULT_BYTES);
        const double check = seconds_since(check_start);
        const auto write_start = Clock::now();
        fotaro::write_file_atomic((home / "written.png").string(), bytes);
        const double write = seconds_since(write_start);
        const double best = *std::min_element(ours.begin(), ours.end());
        const double best_curl = *std::min_element(theirs.begin(), theirs.end());
        std::printf("result image: %.1f MiB over HTTPS on loopback, best of %d runs\n", size / 1048576.0, RUNS);
        std::printf("download_and_cache_image: %.3f s (fetch, image check, atomic write)\n", best);
        std::printf("  of which image check %.3f s, atomic write with fsync %.3f s\n", check, write);
        std::printf("curl -o file:             %.3f s\n", best_curl);
        std::printf("ratio: %.2f x curl\n", best / best_curl);
        std::printf("peak memory added by caching: %.1f MiB (image %.1f MiB)\n", added_peak / 1048576.0,
                    size / 1048576.0);
    } catch (const std::exception& error) {
        std::cerr << "result_download_bench: " << error.what() << "\n";
        status = 1;
    }
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
    fs::remove_all(home);
    return status;
}
