/*
 * Keeps the settings in three tables, for texts, flags and numbers, each keyed by the setting. The
 * constructor fills in defaults and the lookup from partner names to settings; merge then lays the
 * environment's address and the partner's own texts over them. The type of the fallback picks the
 * get overload and with it the table, so a setting asked for with the wrong type yields the
 * fallback.
 */
#include "dudovozi/config.h"

#include <stdexcept>

namespace dudovozi {

const char* environment_api_url(Environment environment) {
    // The services' hosts; a partner's "api_url" replaces them, which is how
    // tests and staging set-ups point a client elsewhere.
    switch (environment) {
        case DudovoziStaging: return "https://api-staging.dudovozi.com/v4";
        case DudovoziProduction: return "https://api.dudovozi.com/v4";
        case BeatsourceStaging: return "https://api-staging.beatsource.dudovozi.com/v4";
        case BeatsourceProduction: return "https://api.beatsource.dudovozi.com/v4";
    }
    // Reached for a value outside the enum; merge then keeps the address it already has.
    return nullptr;
}

Config::Config() {
    // Only names listed here can be set by a partner. Others, such as the track cache capacity,
    // keep their defaults because merge skips unknown keys.
    ToSetting = {
        {"client_version", client_version},
        {"log_enable", log_enable},
        {"log_level", log_level},
        {"api_url", api_url},
        {"http_timeout", http_timeout},
        {"http_low_speed_rate", http_low_speed_rate},
        {"http_low_speed_timeout", http_low_speed_timeout},
        {"debug_networking", debug_networking},
        {"max_concurrent_downloads", max_concurrent_downloads},
        {"ca_bundle_path", ca_bundle_path},
    };
    ToLogLevel = {
        {"off", ILogger::Off},         {"critical", ILogger::Critical}, {"error", ILogger::Error},
        {"warning", ILogger::Warning}, {"info", ILogger::Info},         {"debug", ILogger::Debug},
        {"trace", ILogger::Trace},
    };
    texts[client_version] = "0.0.0";
    flags[log_enable] = false;
    numbers[log_level] = ILogger::Critical;
    numbers[console_log_level] = ILogger::Trace;
    numbers[file_log_level] = ILogger::Trace;
    numbers[log_file_size] = 1048576;
    numbers[log_file_count] = 1;
    texts[log_file_name] = "dudovozi.log";
    numbers[track_cache_capacity] = 20;
    numbers[analytics_sleep_ms] = 100;
    numbers[db_size_limit] = 52428800;
    texts[api_url] = "unset";
    numbers[http_timeout] = 600;
    numbers[http_low_speed_rate] = 1000;
    numbers[http_low_speed_timeout] = 10;
    flags[debug_networking] = false;
    numbers[max_concurrent_downloads] = 4;
    texts[ca_bundle_path] = "";
}

void Config::merge(const PartnerConfig& partner) {
    // Written before the loop, so that a partner's api_url replaces it.
    if (const char* url = environment_api_url(partner.type)) texts[api_url] = url;
    for (const auto& [key, value] : partner.settings) {
        if (!key) continue;
        auto found = ToSetting.find(key);
        if (found == ToSetting.end()) continue;
        // A null value counts as empty text: it clears a text setting, but throws for a flag, a
        // level or a number.
        const std::string text = value ? value : "";
        switch (found->second) {
            case client_version:
            case api_url:
            case ca_bundle_path: texts[found->second] = text; break;
            case log_enable:
            case debug_networking: flags[found->second] = get_flag_enable(text); break;
            case log_level: numbers[log_level] = static_cast<uint64_t>(ToLogLevel.at(text)); break;
            // Reads the leading digits, so 30s gives 30; text without a number throws. Entries
            // merged before a throw stay applied.
            default: numbers[found->second] = std::stoul(text); break;
        }
    }
}

bool Config::get(Setting setting, bool fallback) const {
    auto found = flags.find(setting);
    return found == flags.end() ? fallback : found->second;
}

int Config::get(Setting setting, int fallback) const {
    auto found = numbers.find(setting);
    return found == numbers.end() ? fallback : static_cast<int>(found->second);
}

unsigned long Config::get(Setting setting, unsigned long fallback) const {
    auto found = numbers.find(setting);
    return found == numbers.end() ? fallback : static_cast<unsigned long>(found->second);
}

// Points into the table's own string, so it holds only until that setting is written again.
const char* Config::get(Setting setting, const char* fallback) const {
    auto found = texts.find(setting);
    return found == texts.end() ? fallback : found->second.c_str();
}

// A missing setting returns the fallback itself by reference; a temporary passed in lasts only to
// the end of the calling expression.
const std::string& Config::get(Setting setting, const std::string& fallback) const {
    auto found = texts.find(setting);
    return found == texts.end() ? fallback : found->second;
}

// Matches the exact lower-case words: True, 1 or an empty text throws.
bool get_flag_enable(const std::string& value) {
    if (value == "true") return true;
    if (value == "false") return false;
    throw std::out_of_range("Partner config boolean not true or false");
}

}  // namespace dudovozi
