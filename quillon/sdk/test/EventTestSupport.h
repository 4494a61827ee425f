#pragma once
// Helpers of the event and analytics tests: a Services bundle aimed at the
// stand-in whose log lines the test reads, a wait for recorded requests, and
// the openssl tool deciphering an event file on its own.
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "StandInService.h"
#include "StoreTestSupport.h"
#include "dudovozi/services.h"

namespace dudovozi_test {

struct ServicesAt {
    explicit ServicesAt(const std::string& api);
    std::string api;
    // Before the services: replies still being logged while they shut down
    // must find it alive.
    CapturingLogger log;
    std::unique_ptr<dudovozi::Services> services;
};

// The recorded requests to the path once there are at least `count` of them
// (or whatever came within ten seconds).
nlohmann::json waitForRequests(StandInService& service, const std::string& path, size_t count);

// Polls until the predicate holds or ten seconds pass; its last answer.
bool eventually(const std::function<bool()>& predicate);

// The plaintext of an event file as the openssl tool deciphers it, with the
// keys rebuilt here from the time in the file's name.
std::string opensslEventText(const std::string& path);

}  // namespace dudovozi_test
