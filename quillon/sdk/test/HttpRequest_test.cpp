// One exchange on a Request against the stand-in service over real TCP: what
// reaches the wire, how replies and failures become Responses, downloads and
// their cancellation, and TLS verification with a CA made by openssl.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "StandInService.h"
#include "TestSupport.h"
#include "dudovozi/http_request.h"
#include "dudovozi/networking.h"

using dudovozi::Request;
using dudovozi::Response;
using dudovozi::request;
using dudovozi_test::StandInService;

namespace {

// Performs requests through Request and Networking, then compares what the service recorded with
// what the Response reports. Most tests build a request for the service's address, run it on a
// Request tied to the fixture's kill flag and read the exchange back through requests(). Records
// pile up during a test, so one that counts several exchanges clears them in between. The JSON
// setters are given strdup copies rather than literals, and the tests keep no pointer to them. The
// TLS tests start a service of their own with a fresh certificate and tell acceptance from refusal
// by the response code.
char* dupText(const std::string& text) { return strdup(text.c_str()); }

class HttpRequest : public dudovozi_test::StandInTest {
protected:
    // The one request the service recorded since SetUp.
    static nlohmann::json onlyRecord() {
        const auto records = service->requests();
        EXPECT_EQ(records.size(), 1u) << records.dump(1);
        // EXPECT_EQ reports a wrong count but lets the test go on, so an empty list yields an
        // empty object, whose lookups fall back to their defaults, instead of a call to back() on
        // an empty array.
        return records.empty() ? nlohmann::json::object() : records.back();
    }

    // Each test gets a new fixture object, so the flag starts out false; a test that raises it
    // must lower it again before its next exchange.
    std::atomic<bool> killFlag{false};
};

// What libcurl labels a POST whose body is empty.
constexpr const char* kCurlPostDefault = "application/x-www-form-urlencoded";

// One row of the wire table: make builds the request once the service's address is known, perform
// picks the Request call to run it with, and the remaining fields are what the service must have
// recorded.
struct WireCase {
    const char* name;
    std::function<std::unique_ptr<request>(const std::string& api)> make;
    std::function<Response(Request&, request*)> perform;
    const char* method;
    const char* target;
    const char* body;
    const char* contentType;
};

TEST_F(HttpRequest, EachMethodPutsItsRequestLineHeadersAndBodyOnTheWire) {
    auto get = [](Request& r, request* q) { return r.get(q); };
    auto post = [](Request& r, request* q) { return r.post(q); };
    auto patch = [](Request& r, request* q) { return r.patch(q); };
    auto destroy = [](Request& r, request* q) { return r.destroy(q); };
    const WireCase cases[] = {
        {"GET with query pairs",
         [](const std::string& api) {
             auto q = std::make_unique<request>((api + "/catalog/search/").c_str());
             // The pairs keep the order in which they were added, and the space in the value is
             // encoded as %20, not as a plus sign.
             q->addData("q", dudovozi::Borrow, "night drive", dudovozi::Borrow);
             q->addData("per_page", dudovozi::Borrow, "5", dudovozi::Borrow);
             return q;
         },
         get, "GET", "/v4/catalog/search/?q=night%20drive&per_page=5", "", ""},
        {"POST with pairs and JSON sends the pairs only",
         [](const std::string& api) {
             auto q = std::make_unique<request>((api + "/auth/o/token/").c_str());
             // addData pairs go into the query string even on a POST, and their presence keeps the
             // JSON below out of the request: the target ends in ?grant_type=password and the body
             // stays empty.
             q->addData("grant_type", dudovozi::Borrow, "password", dudovozi::Borrow);
             q->setPostJSON(dupText("{\"never\":\"sent\"}"));
             return q;
         },
         post, "POST", "/v4/auth/o/token/?grant_type=password", "", kCurlPostDefault},
        {"POST JSON",
         [](const std::string& api) {
             auto q = std::make_unique<request>((api + "/events/play/").c_str());
             q->setPostJSON(dupText("{\"track\":1001}"));
             return q;
         },
         post, "POST", "/v4/events/play/", "{\"track\":1001}", "application/json"},
        {"POST custom JSON",
         [](const std::string& api) {
             auto q = std::make_unique<request>((api + "/my/playlists/").c_str());
             q->method = request::POST;
             q->setCustomJSON(dupText("{\"name\":\"Peak\"}"));
             return q;
         },
         post, "POST", "/v4/my/playlists/", "{\"name\":\"Peak\"}", "application/json"},
        {"POST form",
         [](const std::string& api) {
             auto q = std::make_unique<request>((api + "/auth/o/token/").c_str());
             q->method = request::POST;
             q->addFormUrlEncodedData("grant_type", dudovozi::Borrow, "password", dudovozi::Borrow);
             // Form pairs travel in the body instead of the URL. The space becomes %20 and the
             // ampersand %26; left as it is, the ampersand would end the value and start another
             // pair.
             q->addFormUrlEncodedData("username", dudovozi::Borrow, "mix er&", dudovozi::Borrow);
             return q;
         },
         post, "POST", "/v4/auth/o/token/", "grant_type=password&username=mix%20er%26",
         "application/x-www-form-urlencoded"},
        {"POST without a body",
         [](const std::string& api) { return std::make_unique<request>((api + "/auth/logout/").c_str()); },
         post, "POST", "/v4/auth/logout/", "", kCurlPostDefault},
        {"PATCH custom JSON",
         [](const std::string& api) {
             auto q = std::make_unique<request>((api + "/my/streaming-quality/").c_str());
             q->method = request::PATCH;
             q->setCustomJSON(dupText("{\"quality\":\"low\"}"));
             return q;
         },
         patch, "PATCH", "/v4/my/streaming-quality/", "{\"quality\":\"low\"}", "application/json"},
        {"PATCH ignores postJSON",
         [](const std::string& api) {
             auto q = std::make_unique<request>((api + "/my/streaming-quality/").c_str());
             // Text given to setPostJSON serves a POST only, so this PATCH must arrive with an
             // empty body, while the row above gets its JSON through by setCustomJSON.
             q->setPostJSON(dupText("{\"quality\":\"low\"}"));
             q->method = request::PATCH;
             return q;
         },
         patch, "PATCH", "/v4/my/streaming-quality/", "", ""},
        {"DELETE with pairs",
         [](const std::string& api) {
             auto q = std::make_unique<request>((api + "/my/playlists/7/").c_str());
             q->method = request::DELETE;
             // With pairs present, a DELETE sends them in the query and drops the custom JSON. The
             // next row has no pairs, so there the JSON becomes the body.
             q->addData("force", dudovozi::Borrow, "1", dudovozi::Borrow);
             q->setCustomJSON(dupText("{\"not\":\"sent\"}"));
             return q;
         },
         destroy, "DELETE", "/v4/my/playlists/7/?force=1", "", ""},
        {"DELETE custom JSON",
         [](const std::string& api) {
             auto q = std::make_unique<request>((api + "/my/playlists/7/tracks/bulk/").c_str());
             q->method = request::DELETE;
             q->setCustomJSON(dupText("{\"item_ids\":[1]}"));
             return q;
         },
         destroy, "DELETE", "/v4/my/playlists/7/tracks/bulk/", "{\"item_ids\":[1]}", "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Records left from the row before would make onlyRecord count more than one.
        service->clearRequests();
        Request http(killFlag);
        http.set_header("X-Test: wire");
        auto q = c.make(service->api());
        const Response response = c.perform(http, q.get());
        // The libcurl errors these tests expect all lie below 100, so this asks for some HTTP
        // reply without caring which status the service chose.
        EXPECT_GE(response.code, 100) << response.status;
        const auto record = onlyRecord();
        EXPECT_EQ(record.value("method", ""), c.method);
        EXPECT_EQ(record.value("target", ""), c.target);
        EXPECT_EQ(record.value("httpVersion", ""), "1.1");
        // The fallback "?" differs from every expected body, so a record without a body field
        // fails even in the rows that expect an empty one.
        EXPECT_EQ(record.value("body", "?"), c.body);
        EXPECT_EQ(StandInService::header(record, "Content-Type"), c.contentType);
        EXPECT_EQ(StandInService::header(record, "X-Test"), "wire");
        EXPECT_EQ(StandInService::header(record, "Host"), "127.0.0.1:" + std::to_string(service->port()));
    }
}

TEST_F(HttpRequest, LongBodiesArriveWhole) {
    // 11 characters before the filler, 20480 of filler and 2 after it make 20493 bytes. A body cut
    // short would miss that length and, without its closing quote and brace, would not be valid
    // JSON either.
    std::string json = "{\"events\":\"" + std::string(20 * 1024, 'e') + "\"}";
    for (uint32_t method : {request::POST, request::PATCH}) {
        SCOPED_TRACE(method);
        service->clearRequests();
        Request http(killFlag);
        request q((service->api() + "/events/play/").c_str());
        q.method = method;
        q.setCustomJSON(dupText(json));
        const Response response = method == request::POST ? http.post(&q) : http.patch(&q);
        EXPECT_GE(response.code, 100) << response.status;
        const auto record = onlyRecord();
        EXPECT_EQ(record.value("bodyLength", 0), static_cast<int>(json.size()));
        EXPECT_EQ(record.value("body", ""), json);
        EXPECT_TRUE(nlohmann::json::accept(record.value("body", "")));
    }
}

TEST_F(HttpRequest, RepliesBecomeResponses) {
    Request http(killFlag);
    request missing((service->api() + "/no/such/path/").c_str());
    Response response = http.get(&missing);
    EXPECT_EQ(response.code, 404);
    EXPECT_EQ(response.status, "Not Found");
    // An error status is a completed exchange, so success is false while the body, headers and URL
    // are still filled in, unlike after a transport failure.
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.body, "{\"detail\":\"Not found.\"}");
    ASSERT_FALSE(response.headers.empty());
    EXPECT_EQ(response.headers.front().rfind("HTTP/1.1 404", 0), 0u);
    // Header lines keep their line endings, and the blank line that closes the block is stored as
    // the last entry.
    EXPECT_EQ(response.headers.back(), "\r\n");
    EXPECT_EQ(response.url, service->api() + "/no/such/path/");
    EXPECT_GT(response.time, 0);

    service->script({{"path", "/v4/teapot/"}, {"status", 418}, {"body", "short and stout"}});
    Request second(killFlag);
    request teapot((service->api() + "/teapot/").c_str());
    response = second.get(&teapot);
    EXPECT_EQ(response.code, 418);
    // There is no name for this status, so its digits stand in for the text.
    EXPECT_EQ(response.status, "418");
    EXPECT_EQ(response.body, "short and stout");
}

TEST_F(HttpRequest, RedirectsAreFollowedAndEveryHeaderBlockKept) {
    Request http(killFlag);
    // The authorize endpoint redirects to the redirect_uri it is given and adds the code to it, so
    // naming another path of the same service keeps the whole chain local.
    const std::string landing = service->api() + "/my/account/";
    request q((service->api() + "/auth/o/authorize/").c_str());
    q.addData("response_type", dudovozi::Borrow, "code", dudovozi::Borrow);
    q.addData("redirect_uri", dudovozi::Borrow, landing.c_str(), dudovozi::Borrow);
    const Response response = http.get(&q);
    EXPECT_EQ(response.code, 401);  // the landing page wants a token
    // The URL reported is the one finally reached, query included, not the one the request was
    // made with.
    EXPECT_EQ(response.url, landing + "?code=test-code");
    std::vector<std::string> statusLines;
    for (const auto& line : response.headers) {
        // Each header block opens with its own status line, so collecting these counts the blocks:
        // one for the 302 and one for the 401. Headers cleared at each hop would leave only the
        // second.
        if (line.rfind("HTTP/", 0) == 0) statusLines.push_back(line);
    }
    ASSERT_EQ(statusLines.size(), 2u);
    EXPECT_EQ(statusLines[0].rfind("HTTP/1.1 302", 0), 0u);
    EXPECT_EQ(statusLines[1].rfind("HTTP/1.1 401", 0), 0u);
}

TEST_F(HttpRequest, TransportFailuresCarryLibcurlCodes) {
    // Without an HTTP reply, code holds libcurl's error number. The rows are a port with no
    // listener (7), a name under the reserved .invalid domain, which does not resolve (6), and a
    // scheme libcurl does not know (1). The last has no name of its own, so its status is the text
    // "1".
    struct Case {
        std::string url;
        int code;
        const char* status;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(dudovozi_test::unusedPort()) + "/v4/", 7, "Can't connect"},
        {"http://no-such-host.invalid/v4/", 6, "Can't resolve host"},
        {"htp://127.0.0.1/v4/", 1, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Request http(killFlag);
        request q(c.url.c_str());
        const Response response = http.get(&q);
        EXPECT_EQ(response.code, c.code);
        EXPECT_EQ(response.status, c.status);
        EXPECT_FALSE(response.success);
        EXPECT_TRUE(response.headers.empty());
        EXPECT_TRUE(response.body.empty());
    }
}

TEST_F(HttpRequest, DropsAndTimeLimitsFailTheTransfer) {
    service->script({{"path", "/v4/dropped/"}, {"drop", "before-reply"}});
    Request http(killFlag);
    request dropped((service->api() + "/dropped/").c_str());
    // The connection closes before a single reply byte, which libcurl keeps apart from a failure
    // to connect.
    EXPECT_EQ(http.get(&dropped).code, CURLE_GOT_NOTHING);

    service->script({{"path", "/v4/slow/"}, {"hang", true}});
    Request slow(killFlag);
    // The scripted reply hangs, so this limit of 300 ms is what ends the get, with libcurl's
    // timeout error 28.
    slow.timeout(std::chrono::milliseconds(300));
    request hanging((service->api() + "/slow/").c_str());
    const Response response = slow.get(&hanging);
    EXPECT_EQ(response.code, 28);
    EXPECT_EQ(response.status, "Timeout");
}

TEST_F(HttpRequest, DownloadStreamsEveryByteToTheProgressFunction) {
    Request http(killFlag);
    // Media lies directly under the service's root, so the address comes from url() and not from
    // api(), which carries the /v4 prefix.
    request q((service->url() + "/media/1002").c_str());
    std::string bytes;
    size_t lastTotal = 0;
    const Response response = http.download(&q, [&](char* data, size_t length, size_t downloaded, size_t total) {
        bytes.append(data, length);
        // The running count already includes the chunk being delivered. As the chunk was appended
        // just above, the two agree from the first call on.
        EXPECT_EQ(downloaded, bytes.size());
        lastTotal = total;
        // Returning the full length tells download that the chunk was taken; a smaller count ends
        // the transfer.
        return length;
    });
    EXPECT_EQ(response.code, 200);
    // The bytes go to the progress function alone and are not gathered in the Response as well.
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(lastTotal, 131072u);
    ASSERT_EQ(bytes.size(), 131072u);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The service computes byte i as (i * 31 + 1002) mod 256: byte 0 is 234 and byte 1 is 9.
        // The cast matters where char is signed, since 234 would otherwise compare as -22.
        ASSERT_EQ(static_cast<unsigned char>(bytes[i]), (i * 31 + 1002) & 0xff) << i;
    }
    const auto records = service->requests();
    // download first sends a HEAD as a probe and then the GET, so one call leaves two records, in
    // that order.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].value("method", ""), "HEAD");
    EXPECT_EQ(records[1].value("method", ""), "GET");
}

TEST_F(HttpRequest, DownloadStopsWhenToldTo) {
    {
        Request http(killFlag);
        request q((service->url() + "/media/1002").c_str());
        // One byte fewer than offered counts as a refusal. libcurl reports it as write error 23,
        // which is named "Cancelled" here.
        const Response response = http.download(&q, [](char*, size_t length, size_t, size_t) { return length - 1; });
        EXPECT_EQ(response.code, 23);
        EXPECT_EQ(response.status, "Cancelled");
        EXPECT_FALSE(response.success);
    }
    {
        // The kill flag is raised after the first chunk of a throttled body.
        service->script({{"method", "GET"}, {"path", "/media/1001"}, {"status", 200},
                         {"body", std::string(65536, 'x')}, {"throttle", 20000}});
        Request http(killFlag);
        request q((service->url() + "/media/1001").c_str());
        size_t seen = 0;
        const Response response = http.download(&q, [&](char*, size_t length, size_t, size_t) {
            seen += length;
            killFlag = true;
            // The chunk is accepted in full, so only the flag can stop this transfer. The throttle
            // keeps the 65536 bytes from all arriving before the flag is noticed.
            return length;
        });
        EXPECT_EQ(response.code, 23);
        EXPECT_LT(seen, 65536u);
    }
    {
        // The flag is still raised from the block above, and this download must fail because of
        // the dropped probe, not because it was cancelled. The old records go too, since the count
        // below expects one.
        killFlag = false;
        service->clearRequests();
        // Only the HEAD is scripted to drop. A GET sent after it could still be answered, and
        // would then show up both in called and in the record count.
        service->script({{"method", "HEAD"}, {"path", "/media/1001"}, {"drop", "before-reply"}});
        Request http(killFlag);
        request q((service->url() + "/media/1001").c_str());
        bool called = false;
        const Response response = http.download(&q, [&](char*, size_t n, size_t, size_t) {
            called = true;
            return n;
        });
        EXPECT_EQ(response.code, CURLE_GOT_NOTHING);
        EXPECT_FALSE(called);
        const auto records = service->requests();
        ASSERT_EQ(records.size(), 1u) << "a failed probe is not followed by a GET";
        EXPECT_EQ(records[0].value("method", ""), "HEAD");
    }
}

// One function names both libcurl errors (6 and 23) and HTTP statuses (302, 429 and 505). A number
// it has no name for comes back as its own digits, 0 included.
TEST(HttpStatus, NamesAndNumbers) {
    EXPECT_EQ(dudovozi::status::name(6), "Can't resolve host");
    EXPECT_EQ(dudovozi::status::name(23), "Cancelled");
    EXPECT_EQ(dudovozi::status::name(302), "Moved Temporarily");
    EXPECT_EQ(dudovozi::status::name(429), "Too Many Requests");
    EXPECT_EQ(dudovozi::status::name(505), "HTTP Version Not Supported");
    EXPECT_EQ(dudovozi::status::name(418), "418");
    EXPECT_EQ(dudovozi::status::name(0), "0");
}

// A CA, and a server certificate it signs for 127.0.0.1 only, made by openssl.
class HttpTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = dudovozi_test::freshFolder("tls");
        const std::string script =
            "cd '" + folder + "' && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Stand-in Test CA' "
            "-keyout ca.key -out ca.pem && "
            "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key -out server.csr && "
            "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile ext.cnf -out server.pem";
        // The parentheses run the whole chain in a subshell, so the redirection silences every
        // openssl call and not just the last command.
        ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
        service = new StandInService({"--tls-key", folder + "/server.key", "--tls-cert", folder + "/server.pem"});
    }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }

    // Performs one GET with a kill flag of its own. The CA file has to be set on the handle before
    // the get that uses it; an empty ca leaves the Request's trust settings as they are, and those
    // do not include the test CA.
    static Response fetch(const std::string& url, const std::string& ca) {
        std::atomic<bool> killFlag{false};
        Request http(killFlag);
        if (!ca.empty()) curl_easy_setopt(http.handle(), CURLOPT_CAINFO, ca.c_str());
        request q(url.c_str());
        return http.get(&q);
    }

    // Static because SetUpTestSuite runs before any fixture object exists, and both tests share
    // the one service.
    static std::string folder;
    static StandInService* service;
};

std::string HttpTls::folder;
StandInService* HttpTls::service = nullptr;

TEST_F(HttpTls, TestCaIsAcceptedForItsHostOnly) {
    const std::string port = std::to_string(service->port());
    const Response trusted = fetch("https://127.0.0.1:" + port + "/v4/catalog/genres/", folder + "/ca.pem");
    EXPECT_EQ(trusted.code, 200) << trusted.status;
    EXPECT_NE(trusted.body.find("House"), std::string::npos);

    // The CA is the right one here and only the host name is wrong. libcurl reports both a bad
    // name and an unknown issuer with the same code, so each case changes just one of the two.
    const Response wrongName = fetch("https://localhost:" + port + "/v4/catalog/genres/", folder + "/ca.pem");
    EXPECT_EQ(wrongName.code, CURLE_PEER_FAILED_VERIFICATION) << wrongName.status;
    EXPECT_FALSE(wrongName.success);

    const Response unknownCa = fetch("https://127.0.0.1:" + port + "/v4/catalog/genres/", "");
    EXPECT_EQ(unknownCa.code, CURLE_PEER_FAILED_VERIFICATION) << unknownCa.status;
}

TEST_F(HttpTls, NetworkingTrustsItsCaBundle) {
    for (const bool withBundle : {true, false}) {
        SCOPED_TRACE(withBundle);
        // The callback captures these locals by reference. Being declared before net, they are
        // destroyed after it.
        std::mutex mutex;
        std::condition_variable done;
        // -1 means no answer yet. The wait tests for it, so a callback that finishes before the
        // wait begins is not missed.
        int code = -1;
        // The base address ends in /v4 here, so the request below names only the path after it.
        dudovozi::Networking net(("https://127.0.0.1:" + std::to_string(service->port()) + "/v4").c_str(), 30);
        if (withBundle) net.set_ca_bundle_path(folder + "/ca.pem");
        net.send(std::make_unique<request>("/catalog/genres/"), [&](request*, Response& response) {
            std::lock_guard<std::mutex> lock(mutex);
            code = response.code;
            done.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return code != -1; }));
        EXPECT_EQ(code, withBundle ? 200 : CURLE_PEER_FAILED_VERIFICATION);
    }
}

}  // namespace
