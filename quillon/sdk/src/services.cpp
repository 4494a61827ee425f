/*
 * Builds the configuration, logger and networking that the rest of the client shares, and writes
 * libcurl's debug output to the logger with authorization values and query strings masked. When
 * debugging is enabled, libcurl calls curl_debug_callback, which passes each piece of text through
 * mask_credentials before logging it.
 */
#include "dudovozi/services.h"

#include <cstring>

namespace dudovozi {
namespace {

constexpr const char* kMask = "***";

bool startsWithNoCase(const std::string& line, const char* prefix) {
    const size_t n = strlen(prefix);
    return line.size() >= n && strncasecmp(line.data(), prefix, n) == 0;
}

// "METHOD target HTTP/x": the target's query goes.
bool maskRequestLine(std::string& line) {
    const size_t firstBlank = line.find(' ');
    if (firstBlank == std::string::npos) return false;
    const size_t secondBlank = line.find(' ', firstBlank + 1);
    if (secondBlank == std::string::npos || line.compare(secondBlank + 1, 5, "HTTP/") != 0) return false;
    // "GET /a?x=1 HTTP/1.1" becomes "GET /a?*** HTTP/1.1"; a '?' behind the second blank is not
    // part of the target and is left alone.
    const size_t query = line.find('?', firstBlank + 1);
    if (query == std::string::npos || query > secondBlank) return true;
    line.replace(query + 1, secondBlank - query - 1, kMask);
    return true;
}

Config merged(const PartnerConfig& partner) {
    Config config;
    config.merge(partner);
    return config;
}

}  // namespace

// The logger and networking read config, so config must be declared first. The callback keeps a
// plain pointer to the logger, which must therefore live as long as networking may use it.
Services::Services(const PartnerConfig& partner)
    : config(merged(partner)),
      logger(LoggerFactory(config).getLogger("dudovozi")),
      networking(config.get(Config::api_url, ""), config.get(Config::http_timeout, 0UL)) {
    if (config.get(Config::debug_networking, false)) networking.enable_debugging(curl_debug_callback, logger.get());
}

std::string mask_credentials(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        size_t body = line.size();
        while (body > 0 && (line[body - 1] == '\n' || line[body - 1] == '\r')) --body;
        // The line ending is set aside and put back unchanged, so "\r\n" survives the masking.
        std::string ending = line.substr(body);
        line.resize(body);
        if (startsWithNoCase(line, "Authorization:")) {
            line = line.substr(0, strlen("Authorization:")) + " " + kMask;
        } else {
            maskRequestLine(line);
        }
        out += line;
        out += ending;
        start = end;
    }
    return out;
}

int curl_debug_callback(void*, curl_infotype kind, char* data, size_t size, void* userData) {
    // Bodies and TLS data are ignored; only informational text and headers are logged.
    if (kind != CURLINFO_TEXT && kind != CURLINFO_HEADER_IN && kind != CURLINFO_HEADER_OUT) return 0;
    if (!data || size == 0 || !userData) return 0;
    const ILogger& logger = *static_cast<const ILogger*>(userData);
    // libcurl's data has no terminator, so the string is built from its size.
    logger->debug("CURL - {}", mask_credentials(std::string(data, size)));
    return static_cast<int>(size);
}

}  // namespace dudovozi
