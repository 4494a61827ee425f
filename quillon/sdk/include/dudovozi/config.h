#pragma once
// Typed settings of one client: built-in defaults merged with what the host
// passes in a PartnerConfig. Written only while the client is being built,
// read without a lock afterwards.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "dudovozi/logger.h"

namespace dudovozi {

enum Environment : int32_t {
    DudovoziStaging = 0,
    DudovoziProduction = 1,
    BeatsourceStaging = 2,
    BeatsourceProduction = 3,
};

// The API base URL an Environment selects, or null for a value outside 0-3.
const char* environment_api_url(Environment environment);

struct PartnerConfig {
    Environment type;
    // Keys and values are texts the host keeps alive for the client's whole
    // life; the map is ordered by the key pointers, not by the texts.
    std::map<const char*, const char*> settings;
};

struct EnumHash {
    template <typename T>
    size_t operator()(T value) const {
        return static_cast<size_t>(value);
    }
};

class Config {
public:
    enum Setting : int32_t {
        client_version = 0,
        log_enable = 1,
        log_level = 2,
        console_log_level = 3,
        file_log_level = 4,
        log_file_size = 5,
        log_file_count = 6,
        log_file_name = 7,
        track_cache_capacity = 8,
        analytics_sleep_ms = 9,
        db_size_limit = 12,
        api_url = 13,
        http_timeout = 14,
        http_low_speed_rate = 15,
        http_low_speed_timeout = 16,
        debug_networking = 17,
        max_concurrent_downloads = 18,
        ca_bundle_path = 19,
    };

    Config();

    // Throws std::out_of_range for a flag other than "true"/"false" or an
    // unknown level name, and the standard conversion's exceptions for a
    // number without digits or out of range. Unknown keys are skipped.
    void merge(const PartnerConfig& partner);

    bool get(Setting setting, bool fallback) const;
    int get(Setting setting, int fallback) const;
    unsigned long get(Setting setting, unsigned long fallback) const;
    const char* get(Setting setting, const char* fallback) const;
    // A reference to the stored text, or to `fallback` itself.
    const std::string& get(Setting setting, const std::string& fallback) const;

private:
    std::map<std::string, Setting> ToSetting;
    std::map<std::string, ILogger::LogLevel> ToLogLevel;
    std::unordered_map<Setting, bool, EnumHash> flags;
    std::unordered_map<Setting, uint64_t, EnumHash> numbers;
    std::unordered_map<Setting, std::string, EnumHash> texts;
};

// "true" or "false" exactly, else std::out_of_range.
bool get_flag_enable(const std::string& value);

}  // namespace dudovozi
