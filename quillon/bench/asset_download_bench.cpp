// Download-to-disk throughput of one 10 MiB track: the asset manager (the
// metadata request, the size probe and the transfer into the asset file, as a
// reader sees it from opening to the final report) next to `curl -o` of the
// same media address, in the same run against the same stand-in service,
// unthrottled and with the service sending at a set bandwidth. Each figure is
// the median of its runs; every SDK run checks the recorded size.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "StandInService.h"
#include "dudovozi/asset_manager.h"
#include "dudovozi/logger.h"
#include "dudovozi/networking.h"
#include "dudovozi/os_file.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kTrack = 3001;
constexpr int kBytes = 10 * 1024 * 1024;
constexpr int kThrottle = 4 * 1024 * 1024;  // bytes per second

struct Finish {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    dudovozi::load::status status = dudovozi::load::DownloadProgress;
    int total = 0;
};

void onLoad(dudovozi::client*, void* data, int64_t, dudovozi::load::status status, int total, int, void*) {
    if (status == dudovozi::load::DownloadProgress) return;
    auto* finish = static_cast<Finish*>(data);
    {
        std::lock_guard<std::mutex> hold(finish->mutex);
        finish->ended = true;
        finish->status = status;
        finish->total = total;
    }
    finish->done.notify_all();
}

double sdkRun(dudovozi_test::StandInService& service, const std::string& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    dudovozi::ILogger logger("bench", dudovozi::ILogger::Off);
    dudovozi::os::thread_synchronizer lock;
    dudovozi::DataStore store(logger, folder + "/sqlite3.db", uint64_t(1) << 40);
    dudovozi::Networking net(service.api().c_str(), 600);
    net.set_authorization("Bearer test-access-token");
    dudovozi::AssetManager::Config config;
    config.folder = folder + "/tracks";
    Finish finish;
    std::unique_ptr<dudovozi::AssetManager> manager;
    void* reader = nullptr;
    Clock::time_point start;
    {
        auto held = lock.lock();
        manager = std::make_unique<dudovozi::AssetManager>(logger, net, store, lock, config);
        start = Clock::now();
        reader = manager->open_reader(kTrack, {nullptr, onLoad, &finish, kTrack}, false, dudovozi::medium);
    }
    std::unique_lock<std::mutex> wait(finish.mutex);
    finish.done.wait(wait, [&] { return finish.ended; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    wait.unlock();
    const uint64_t length = dudovozi::os::file::size(config.folder + "/3001.trk");
    if (finish.status != dudovozi::load::FullyLoaded || finish.total != kBytes || length < uint64_t(kBytes)) {
        std::fprintf(stderr, "SDK download failed: status %d, size %d, file %llu\n", finish.status, finish.total,
                     static_cast<unsigned long long>(length));
        std::exit(1);
    }
    auto held = lock.lock();
    manager->close_reader(reader);
    manager.reset();
    return seconds;
}

double curlRun(dudovozi_test::StandInService& service, const std::string& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string out = folder + "/curl.out";
    const std::string command =
        std::string(QUILLON_CURL_TOOL) + " -s -o '" + out + "' '" + service.url() + "/media/3001'";
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 0 || dudovozi::os::file::size(out) != uint64_t(kBytes)) {
        std::fprintf(stderr, "curl failed: %d\n", status);
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    char pattern[] = "/tmp/asset-download-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string root = pattern;
    std::ifstream in(DUDOVOZI_SERVICE_DATA);
    auto data = nlohmann::json::parse(in);
    data["tracks"].push_back({{"id", kTrack}, {"name", "Long Mix"}, {"mix_name", "Original"}, {"bpm", 126},
                              {"key", "7A"}, {"genre", 5}, {"length_ms", 600000}, {"media_bytes", kBytes},
                              {"stream_quality", "aac.256k.mp4"}});
    std::ofstream(root + "/data.json") << data.dump();
    dudovozi_test::StandInService service({"--data", root + "/data.json"});
    curlRun(service, root + "/warm");  // the service makes the track's bytes once

    struct Mode {
        const char* name;
        int throttle;
        int runs;
    };
    const Mode modes[] = {{"unthrottled", 0, 9}, {"throttled 4 MiB/s", kThrottle, 3}};
    std::printf("10 MiB track from the stand-in service, download to disk (median of runs)\n");
    std::printf("%-20s %-14s %10s %12s\n", "bandwidth", "client", "seconds", "MiB/s");
    for (const Mode& mode : modes) {
        std::vector<double> sdk, curl;
        for (int run = 0; run < mode.runs; ++run) {
            if (mode.throttle) service.script({{"method", "GET"}, {"path", "/media/3001"}, {"throttle", mode.throttle}});
            sdk.push_back(sdkRun(service, root + "/sdk"));
            if (mode.throttle) service.script({{"method", "GET"}, {"path", "/media/3001"}, {"throttle", mode.throttle}});
            curl.push_back(curlRun(service, root + "/curl"));
        }
        const double mib = double(kBytes) / (1024.0 * 1024.0);
        std::printf("%-20s %-14s %10.3f %12.1f\n", mode.name, "AssetManager", median(sdk), mib / median(sdk));
        std::printf("%-20s %-14s %10.3f %12.1f\n", mode.name, "curl -o", median(curl), mib / median(curl));
        std::printf("%-20s %-14s %10.2fx\n", mode.name, "SDK / curl", median(sdk) / median(curl));
    }
    fs::remove_all(root);
    return 0;
}
