// In a process of its own: the SDK's loggers are process-wide, and this test
// needs them made by a client that logs everything, transfers included.
#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/guest_client.h"

using namespace dudovozi;
using namespace dudovozi_test;

namespace {

// Runs one guest sign-in and one genre query through a client that logs at trace level with
// network debugging on, then searches both the captured console output and the log file for the
// secret and the token prefixes. The client lives in an inner scope, so it is destroyed before
// either text is read.
constexpr const char* kSecret = "guest-client-secret";

TEST(GuestLog, NeitherTheSecretNorTheTokensReachTheLog) {
    StandInService service;
    const std::string folder = freshFolder("guest-log");
    testing::internal::CaptureStdout();
    {
        TestClient c(service.api(), folder,
                     ClientSettings{{{"log_enable", "true"}, {"log_level", "trace"}, {"debug_networking", "true"}}});
        GuestStatusRecorder statuses;
        c.get().enableGuestMode(kSecret, &statuses, &GuestStatusRecorder::callback);
        // No wait comes first: the status callback must have run by the time enableGuestMode
        // returns.
        ASSERT_EQ(statuses.statuses().size(), 1u);
        ASSERT_EQ(statuses.statuses()[0].status, guest_client::Success);
        ReportRecorder reports;
        c.get().guest().getGenres(&reports, &ReportRecorder::callback, {}, 1, 10);
        ASSERT_TRUE(reports.waitFor(1));
        EXPECT_EQ(reports.reports()[0].status, query::Success);
        (*c.details().services.logger)->flush();
    }
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string file = readText("dudovozi.log");
    // The transfers were logged, headers and all.
    ASSERT_NE(file.find("CURL - "), std::string::npos) << file;
    // These checks show that the request line and the Authorization header did reach the file, so
    // the searches for absent text below cannot pass merely because nothing was logged.
    EXPECT_NE(file.find("X-LINK-MODE"), std::string::npos);
    EXPECT_NE(file.find("POST /v4/auth/o/token/"), std::string::npos);
    EXPECT_NE(file.find("Authorization:"), std::string::npos);
    for (const std::string* text : {&file, &console}) {
        EXPECT_EQ(text->find(kSecret), std::string::npos);
        EXPECT_EQ(text->find("guest-access-"), std::string::npos);
        EXPECT_EQ(text->find("guest-refresh-"), std::string::npos);
    }
}

}  // namespace
