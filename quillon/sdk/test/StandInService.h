#pragma once
// The stand-in music service (testing/service/server.mjs) as a child process
// of a test: started on a free port of 127.0.0.1, read back through its
// control endpoints with plain libcurl, stopped with SIGTERM.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dudovozi_test {

class StandInService {
public:
    // Extra command-line arguments such as {"--tls-key", k, "--tls-cert", c}.
    explicit StandInService(const std::vector<std::string>& arguments = {});
    ~StandInService();
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS).
    const std::string& url() const { return url_; }
    // url() + "/v4".
    std::string api() const { return url_ + "/v4"; }

    // Every recorded request, oldest first.
    nlohmann::json requests();
    void clearRequests();
    // A scripted reply, as the service's /__script takes it.
    void script(const nlohmann::json& entry);
    void clearScripts();
    // A change of the service's state, as its /__state takes it.
    void setState(const nlohmann::json& change);

    // The value of the first header of that name (case-insensitive), or "".
    static std::string header(const nlohmann::json& record, const std::string& name);

private:
    std::string control(const std::string& method, const std::string& path, const std::string& body);

    pid_t pid_ = -1;
    int port_ = 0;
    std::string url_;
};

// One plain-HTTP stand-in per test suite; each test starts with an empty
// request record.
class StandInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service = new StandInService(); }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    void SetUp() override { service->clearRequests(); }

    static inline StandInService* service = nullptr;
};

// A port on 127.0.0.1 where nothing listens.
int unusedPort();

}  // namespace dudovozi_test
