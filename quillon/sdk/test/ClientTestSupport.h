#pragma once
// A client aimed at the stand-in service, with its partner events and query
// reports recorded for the test to wait on.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EventTestSupport.h"
#include "StandInService.h"
#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/client.h"
#include "dudovozi/client_details.h"
#include "dudovozi/guest_client.h"

namespace dudovozi_test {

// 40 characters: the login files need at least 32.
constexpr const char* kClientId = "mixloom-test-client-0123456789abcdefghij";
constexpr const char* kRedirectUri = "mixloom://oauth/done";

struct PartnerEvent {
    dudovozi::partnerEvent event;
    std::string message;
};

class EventRecorder {
public:
    static void callback(dudovozi::client* sdkClient, void* userData, dudovozi::partnerEvent event,
                         const char* message);
    // Waits up to ten seconds for the count of recorded events to reach n.
    bool waitFor(size_t n);
    std::vector<PartnerEvent> events();
    size_t count(dudovozi::partnerEvent event);

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PartnerEvent> recorded;
};

class ReportRecorder {
public:
    static void callback(dudovozi::client* sdkClient, void* userData, dudovozi::request* answered,
                         dudovozi::query::status status, const char* text, dudovozi::json* result, const char* next,
                         const char* previous, int32_t numResults, int32_t numResultsOnPage, int32_t pageIndex,
                         int32_t pageCount);
    bool waitFor(size_t n);
    std::vector<QueryReport> reports();
    std::vector<std::string> nextLinks();

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<QueryReport> recorded;
    std::vector<std::string> next;
};

struct LoadReport {
    dudovozi::client* sdkClient;
    int64_t track;
    dudovozi::load::status status;
    int total;
    int downloaded;
    void* reader;
};

class LoadRecorder {
public:
    static void callback(dudovozi::client* sdkClient, void* userData, int64_t trackId, dudovozi::load::status status,
                         int total, int downloaded, void* reader);
    // Waits up to twenty seconds for a report of the track other than progress.
    bool waitForEnd(int64_t track, LoadReport* out = nullptr);
    std::vector<LoadReport> reports();

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LoadReport> recorded;
};

struct GuestStatus {
    int status;
    std::string message;
};

class GuestStatusRecorder {
public:
    static void callback(dudovozi::guest_client::Status status, const char* message, void* userData);
    std::vector<GuestStatus> statuses();

private:
    std::mutex mutex;
    std::vector<GuestStatus> recorded;
};

struct ClientSettings {
    std::map<std::string, std::string> values;  // partner settings beside "api_url"
};

// Owns the texts the client's PartnerConfig points to.
class TestClient {
public:
    TestClient(const std::string& api, const std::string& folder, ClientSettings settings = {});
    ~TestClient();
    dudovozi::client& get() { return *sdk; }
    dudovozi::ClientDetails& details() { return *sdk->details; }
    EventRecorder events;
    void destroy() { sdk.reset(); }

private:
    std::map<std::string, std::string> texts;
    std::unique_ptr<dudovozi::client> sdk;
};

// A fresh client in a folder named after the running test, against the
// stand-in with no scripts left over from another test.
class ClientOnStandIn : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        service->clearScripts();
        folder = freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        c = std::make_unique<TestClient>(service->api(), folder);
    }
    void TearDown() override {
        c.reset();
        service->clearScripts();
    }
    // Signs in and forgets the requests that took.
    void login() {
        c->get().login("test-code");
        ASSERT_TRUE(c->events.waitFor(1));
        ASSERT_EQ(c->events.events()[0].event, dudovozi::LoginSuccess);
        service->clearRequests();
    }
    std::atomic<bool>* send(ReportRecorder& reports, const std::string& path) {
        return c->get().query(&ReportRecorder::callback, &reports, new dudovozi::request(path.c_str()));
    }

    std::string folder;
    std::unique_ptr<TestClient> c;
};

// The key material the tests give every client (321 bytes).
const std::string& testKeyBlob();

// The recorded requests to a path below the API base.
nlohmann::json requestsTo(StandInService& service, const std::string& path);

// A form body's field, or "" when missing.
std::string formField(const std::string& body, const std::string& name);

// The decoded query fields of a recorded request target.
std::map<std::string, std::string> queryFields(const std::string& target);

// The permission bits of a path.
int mode(const std::string& path);

}  // namespace dudovozi_test
