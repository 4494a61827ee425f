#pragma once
// What every client carries: its settings, the "dudovozi" logger and the
// networking layer all its requests go through; and the libcurl debug hook
// that copies transfers into that log when the partner asks for
// "debug_networking".

#include <curl/curl.h>

#include <memory>
#include <string>

#include "dudovozi/config.h"
#include "dudovozi/logger.h"
#include "dudovozi/networking.h"

namespace dudovozi {

struct Services {
    // Throws what Config::merge throws; no client is made then.
    explicit Services(const PartnerConfig& partner);

    Config config;
    std::shared_ptr<ILogger> logger;
    // Bound to the "api_url" and "http_timeout" settings; made last, so
    // destroyed first, while the logger its debug hook writes to still lives.
    Networking networking;
};

// libcurl debug callback; userData is the ILogger* to write to. Info text and
// header blocks only, at debug level as "CURL - {}", with the Authorization
// value and the query of the request line masked. Returns the size logged, 0
// for what it skips.
int curl_debug_callback(void* handle, curl_infotype kind, char* data, size_t size, void* userData);

// The text as it may reach a log: "Authorization:" values and request-line
// queries replaced by a mask.
std::string mask_credentials(const std::string& text);

}  // namespace dudovozi
