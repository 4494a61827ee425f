/*
 * Checks how partner settings, given as text, become typed configuration values, and how the
 * service bundle built from them behaves. The Config tests cover defaults, accepted and rejected
 * spellings, duplicate keys, and reads of a value under another type. The Services tests then show
 * that a bad setting stops construction and that the networking debug log hides credentials. Most
 * Config cases go through one helper that merges a small table of settings into a fresh Config.
 */
#include "dudovozi/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "TestSupport.h"
#include "dudovozi/services.h"

namespace fs = std::filesystem;
using dudovozi::Config;
using dudovozi::PartnerConfig;

namespace {

// Exceptions thrown by merge pass straight through to the caller, which the test of malformed
// values depends on.
Config merged(dudovozi::Environment environment, std::initializer_list<std::pair<const char*, const char*>> entries) {
    PartnerConfig partner{environment, {}};
    for (const auto& [key, value] : entries) partner.settings[key] = value;
    Config config;
    config.merge(partner);
    return config;
}

// The fallback passed to each read of a default differs from the expected value, such as true
// where false is expected. A setting that was missing would therefore fail here instead of passing
// by way of its fallback.
TEST(Config, DefaultsAndEnvironmentUrls) {
    Config config = merged(dudovozi::DudovoziProduction, {});
    const std::string url = config.get(Config::api_url, "");
    EXPECT_EQ(url, dudovozi::environment_api_url(dudovozi::DudovoziProduction));
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    // The size is tested first because size() - 3 would wrap around for a shorter string.
    EXPECT_TRUE(url.size() > 3 && url.compare(url.size() - 3, 3, "/v4") == 0);
    EXPECT_STREQ(config.get(Config::client_version, ""), "0.0.0");
    EXPECT_FALSE(config.get(Config::log_enable, true));
    EXPECT_EQ(config.get(Config::log_level, -1), 1);
    EXPECT_EQ(config.get(Config::console_log_level, -1), 6);
    EXPECT_EQ(config.get(Config::file_log_level, -1), 6);
    EXPECT_EQ(config.get(Config::log_file_size, 0UL), 1048576UL);
    EXPECT_EQ(config.get(Config::log_file_count, 0UL), 1UL);
    EXPECT_STREQ(config.get(Config::log_file_name, ""), "dudovozi.log");
    EXPECT_EQ(config.get(Config::track_cache_capacity, 0UL), 20UL);
    EXPECT_EQ(config.get(Config::analytics_sleep_ms, 0UL), 100UL);
    EXPECT_EQ(config.get(Config::db_size_limit, 0UL), 52428800UL);
    EXPECT_EQ(config.get(Config::http_timeout, 0UL), 600UL);
    EXPECT_EQ(config.get(Config::http_low_speed_rate, 0UL), 1000UL);
    EXPECT_EQ(config.get(Config::http_low_speed_timeout, 0UL), 10UL);
    EXPECT_FALSE(config.get(Config::debug_networking, true));
    EXPECT_EQ(config.get(Config::max_concurrent_downloads, 0UL), 4UL);
    EXPECT_STREQ(config.get(Config::ca_bundle_path, "x"), "");

    // A set drops duplicates, so a size of 4 means that no two environments share an address.
    std::set<std::string> urls;
    for (int e = 0; e < 4; ++e) {
        const char* u = dudovozi::environment_api_url(static_cast<dudovozi::Environment>(e));
        ASSERT_NE(u, nullptr);
        urls.insert(merged(static_cast<dudovozi::Environment>(e), {}).get(Config::api_url, ""));
    }
    EXPECT_EQ(urls.size(), 4u);
    // 7 is outside the four environments tried above, so the merge leaves the address at its
    // initial "unset".
    EXPECT_STREQ(merged(static_cast<dudovozi::Environment>(7), {}).get(Config::api_url, ""), "unset");
}

TEST(Config, PartnerValuesTable) {
    // The number entries show how lenient the parsing is: "30s" gives 30 because trailing text is
    // ignored, and " +5" gives 5 because leading space and a plus sign are accepted. The "timeout"
    // entry must not disturb "http_timeout", which still reads 30.
    Config config = merged(dudovozi::DudovoziStaging, {{"api_url", "http://127.0.0.1:9/v4"},
                                                       {"client_version", "3.1.0"},
                                                       {"log_enable", "true"},
                                                       {"log_level", "warning"},
                                                       {"http_timeout", "30s"},
                                                       {"http_low_speed_rate", " +5"},
                                                       {"debug_networking", "false"},
                                                       {"max_concurrent_downloads", "8"},
                                                       {"ca_bundle_path", "/etc/ca.pem"},
                                                       {"timeout", "1"},
                                                       {"log_file_name", "other.log"}});
    EXPECT_STREQ(config.get(Config::api_url, ""), "http://127.0.0.1:9/v4");
    EXPECT_STREQ(config.get(Config::client_version, ""), "3.1.0");
    EXPECT_TRUE(config.get(Config::log_enable, false));
    EXPECT_EQ(config.get(Config::log_level, -1), 3);
    EXPECT_EQ(config.get(Config::http_timeout, 0UL), 30UL);
    EXPECT_EQ(config.get(Config::http_low_speed_rate, 0UL), 5UL);
    EXPECT_EQ(config.get(Config::max_concurrent_downloads, 0UL), 8UL);
    EXPECT_STREQ(config.get(Config::ca_bundle_path, ""), "/etc/ca.pem");
    // Settings without a partner key keep their defaults.
    EXPECT_STREQ(config.get(Config::log_file_name, ""), "dudovozi.log");
}

// A case with a message must throw std::out_of_range with exactly that text. A null message
// accepts either exception type and leaves the text unchecked, since number and level parsing may
// report a bad word and an overflow differently.
TEST(Config, MalformedValuesThrow) {
    struct Case {
        const char* key;
        const char* value;
        const char* message;
    } cases[] = {
        {"log_enable", "TRUE", "Partner config boolean not true or false"},
        {"debug_networking", "1", "Partner config boolean not true or false"},
        {"log_level", "verbose", nullptr},
        {"http_timeout", "abc", nullptr},
        {"http_low_speed_timeout", "", nullptr},
        {"max_concurrent_downloads", "99999999999999999999999", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        try {
            merged(dudovozi::DudovoziProduction, {{c.key, c.value}});
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test.
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        } catch (const std::invalid_argument&) {
            EXPECT_EQ(c.message, nullptr);
        }
    }
}

TEST(Config, LaterPointerOfTheSameKeyWins) {
    // Two equal literals might share one address and collapse into a single map entry. Rows of one
    // array have distinct addresses in a known order, with keys[1] above keys[0]. Listing keys[1]
    // first below also separates pointer order from insertion order.
    static const char keys[2][16] = {"client_version", "client_version"};
    PartnerConfig partner{dudovozi::DudovoziProduction, {{keys[1], "second"}, {keys[0], "first"}}};
    Config config;
    config.merge(partner);
    // The map is ordered by the pointers, so keys[1] is applied last.
    EXPECT_STREQ(config.get(Config::client_version, ""), "second");
}

TEST(Config, TextReadWithoutEntryReturnsTheFallbackItself) {
    Config config;
    const std::string fallback = "fallback";
    // Comparing addresses proves that the caller's own string comes back, not a copy. The fallback
    // must therefore outlive the returned reference.
    EXPECT_EQ(&config.get(Config::track_cache_capacity, fallback), &fallback);
    EXPECT_EQ(&config.get(Config::api_url, fallback), &config.get(Config::api_url, fallback));
    EXPECT_EQ(config.get(Config::api_url, fallback), "unset");
    EXPECT_TRUE(config.get(static_cast<Config::Setting>(10), true));
    // The address is stored as text, so reading it as an int finds no entry and gives the fallback
    // instead of a conversion error.
    EXPECT_EQ(config.get(Config::api_url, 5), 5);
}

// The match is exact and case-sensitive: "True" and the empty string throw instead of counting as
// false.
TEST(Config, FlagWords) {
    EXPECT_TRUE(dudovozi::get_flag_enable("true"));
    EXPECT_FALSE(dudovozi::get_flag_enable("false"));
    EXPECT_THROW(dudovozi::get_flag_enable("True"), std::out_of_range);
    EXPECT_THROW(dudovozi::get_flag_enable(""), std::out_of_range);
}

TEST(Services, MalformedPartnerSettingsFailTheBundle) {
    PartnerConfig partner{dudovozi::DudovoziProduction, {{"log_enable", "yes"}}};
    EXPECT_THROW(dudovozi::Services services(partner), std::out_of_range);
}

TEST(Services, DebugCallbackLogsHeadersWithCredentialsMasked) {
    // The checks below search the whole log, so lines left by an earlier run could make them pass
    // or fail wrongly.
    fs::remove("dudovozi.log");
    // Checks inside the child throw instead of using gtest macros, whose failures would be
    // recorded only in the child. The parent sees the outcome as an exit code, with 0 for success.
    EXPECT_EQ(dudovozi_test::runInChild([] {
                  PartnerConfig partner{dudovozi::DudovoziProduction,
                                        {{"log_enable", "true"}, {"log_level", "debug"}, {"debug_networking", "true"}}};
                  dudovozi::Services services(partner);
                  if (!services.config.get(Config::debug_networking, false)) throw std::runtime_error("flag lost");
                  // The callback receives its logger as an untyped pointer. This is the address of
                  // the outer object that services.logger owns, so services must stay alive during
                  // the calls.
                  void* log = services.logger.get();
                  std::string out =
                      "GET /v4/catalog/search/?q=secret%20song&token=abc HTTP/1.1\r\nHost: h\r\n"
                      "Authorization: Bearer tok-123\r\nUser-Agent: devadurerur/v2.8.6\r\n\r\n";
                  std::string in = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
                  std::string text = "Connected to h\n";
                  std::string body = "{\"access_token\":\"never-logged\"}";
                  auto call = [&](curl_infotype kind, std::string& s) {
                      return dudovozi::curl_debug_callback(nullptr, kind, s.data(), s.size(), log);
                  };
                  // Headers and text are logged and answered with their size. Payload kinds return
                  // 0 and must leave nothing in the log, which the "never-logged" marker in the
                  // body verifies.
                  if (call(CURLINFO_HEADER_OUT, out) != static_cast<int>(out.size())) throw std::runtime_error("out");
                  if (call(CURLINFO_HEADER_IN, in) != static_cast<int>(in.size())) throw std::runtime_error("in");
                  if (call(CURLINFO_TEXT, text) != static_cast<int>(text.size())) throw std::runtime_error("text");
                  if (call(CURLINFO_DATA_IN, body) != 0) throw std::runtime_error("body");
                  if (call(CURLINFO_SSL_DATA_OUT, body) != 0) throw std::runtime_error("ssl");
                  // Null data with a size of 4, and valid data with a size of 0, must both be
                  // ignored without a read.
                  if (dudovozi::curl_debug_callback(nullptr, CURLINFO_TEXT, nullptr, 4, log) != 0 ||
                      dudovozi::curl_debug_callback(nullptr, CURLINFO_TEXT, text.data(), 0, log) != 0)
                      throw std::runtime_error("empty");
                  (*services.logger)->flush();
              }),
              0);
    const std::string file = dudovozi_test::readText("dudovozi.log");
    EXPECT_NE(file.find("[debug] CURL - GET /v4/catalog/search/?*** HTTP/1.1"), std::string::npos) << file;
    EXPECT_NE(file.find("Authorization: ***"), std::string::npos) << file;
    EXPECT_NE(file.find("User-Agent: devadurerur/v2.8.6"), std::string::npos);
    EXPECT_NE(file.find("CURL - HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(file.find("CURL - Connected to h"), std::string::npos);
    // An empty log would satisfy these absence checks, so they carry weight only together with the
    // matches above.
    EXPECT_EQ(file.find("tok-123"), std::string::npos);
    EXPECT_EQ(file.find("secret"), std::string::npos);
    EXPECT_EQ(file.find("never-logged"), std::string::npos);
}

TEST(Services, MaskTable) {
    // The rows mark the limits of masking. A lower-case header name still matches and line endings
    // survive; a query is hidden from '?' up to the space before the HTTP version. A Location
    // header keeps its query, because only request lines are treated that way.
    struct Case {
        const char* text;
        const char* masked;
    } cases[] = {
        {"authorization: Basic abc\r\n", "authorization: ***\r\n"},
        {"POST /token?x=1 HTTP/2\n", "POST /token?*** HTTP/2\n"},
        {"GET /plain HTTP/1.1\r\n", "GET /plain HTTP/1.1\r\n"},
        {"Location: /a?b=c\r\n", "Location: /a?b=c\r\n"},
        {"no line end", "no line end"},
    };
    for (const auto& c : cases) EXPECT_EQ(dudovozi::mask_credentials(c.text), c.masked) << c.text;
}

}  // namespace
