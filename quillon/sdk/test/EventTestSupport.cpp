#include "EventTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "TestSupport.h"
#include "dudovozi/os_file.h"

namespace dudovozi_test {

ServicesAt::ServicesAt(const std::string& api_) : api(api_) {
    dudovozi::PartnerConfig partner{dudovozi::DudovoziStaging, {{"api_url", api.c_str()}, {"http_timeout", "30"}}};
    services = std::make_unique<dudovozi::Services>(partner);
    // The lines go to the test's logger, which outlives the services.
    services->logger = std::shared_ptr<dudovozi::ILogger>(std::shared_ptr<dudovozi::ILogger>(), &log.get());
}

bool eventually(const std::function<bool()>& predicate) {
    for (int i = 0; i < 1000; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

nlohmann::json waitForRequests(StandInService& service, const std::string& path, size_t count) {
    nlohmann::json found = nlohmann::json::array();
    eventually([&] {
        // Each poll rebuilds the list; otherwise records already found would be added again.
        found = nlohmann::json::array();
        for (const auto& record : service.requests())
            if (record["path"] == path) found.push_back(record);
        return found.size() >= count;
    });
    return found;
}

std::string opensslEventText(const std::string& path) {
    // Parsing stops at the first dot, so 123.45678.ev.txt gives 123.
    const long long t = std::strtoll(dudovozi::os::file::get_filename(path).c_str(), nullptr, 10);
    char text[64];
    std::snprintf(text, sizeof text, "%9lld %9lld %9lld %9lld", t, t, t, t);
    const std::string chain(text);
    // Key and IV overlap in characters 12 to 27. tr first restores the standard base64 alphabet.
    return runTool("tr -- '-_' '+/' < '" + path + "' | openssl enc -d -aes-256-cbc -A -a -K " +
                   hex(chain.substr(0, 32)) + " -iv " + hex(chain.substr(12, 16)));
}

}  // namespace dudovozi_test
