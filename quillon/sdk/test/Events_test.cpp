// The event queue against the stand-in: files enciphered on disk and read
// back by openssl and jq, sending in a row, damaged files, replies, stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "EventTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/crypto.h"
#include "dudovozi/events.h"
#include "dudovozi/os_file.h"
#include "dudovozi/util.h"

using namespace dudovozi;
using dudovozi_test::eventually;
using dudovozi_test::freshFolder;
using dudovozi_test::opensslEventText;
using dudovozi_test::readText;
using dudovozi_test::runTool;
using dudovozi_test::ServicesAt;
using dudovozi_test::waitForRequests;

namespace {

class EventsTest : public dudovozi_test::StandInTest {
protected:
    // Returns full paths of the files ending in .ev.txt, so a session file or a deciphered .plain
    // copy in the same folder does not count as queued.
    std::vector<std::string> eventFiles(const std::string& folder) {
        std::vector<std::string> names;
        for (const std::string& name : os::file::list_dir(folder, false))
            if (util::ends_with(name, ".ev.txt")) names.push_back(os::file::join(folder, name));
        return names;
    }
};

}  // namespace

TEST_F(EventsTest, QueuedFileIsEncipheredAndReadableByOpensslAndJq) {
    ServicesAt at(service->api());
    const std::string folder = freshFolder("ev-queued");
    std::atomic<bool> online{false};
    // Starting offline keeps the event on disk, where the test can inspect it before it is sent.
    Events events(*at.services, folder, [&] { return online.load(); });
    // A URI with a quote, a backslash and a control character still makes a
    // file the tools (and the sender) can read.
    events.send("/events/play/?q=\"a\\b\x01", R"({"track_id":7,"name":"say \"hi\"\n"})");
    std::vector<std::string> files = eventFiles(folder);
    ASSERT_EQ(files.size(), 1u);
    const std::string name = os::file::get_filename(files[0]);
    // The first non-digit is the dot after the time, and the tail from there is 1 + 5 + 7 = 13
    // characters. For 123.45678.ev.txt, 16 characters long, that dot sits at index 3.
    EXPECT_EQ(name.find_first_not_of("0123456789"), name.size() - 13) << name;  // t.rrrrr.ev.txt
    const std::string stored = readText(files[0]);
    // The stored text must not parse as JSON, or the event would lie on disk in the clear.
    EXPECT_FALSE(util::parse_json(stored.c_str()));
    const std::string plain = opensslEventText(files[0]);
    const std::string plainFile = files[0] + ".plain";
    // The temporary stream closes at the end of this statement, so the text is flushed before jq
    // opens the file.
    std::ofstream(plainFile) << plain;
    // With -j jq prints the raw string and no newline, so the control character is compared as a
    // byte, not as an escape.
    EXPECT_EQ(runTool("jq -j '.uri' '" + plainFile + "'"), "/events/play/?q=\"a\\b\x01");
    EXPECT_EQ(runTool("jq -c '.payload' '" + plainFile + "'"), R"({"track_id":7,"name":"say \"hi\"\n"})");
    // keys_unsorted keeps the order in the file, so this also pins uri before payload.
    EXPECT_EQ(runTool("jq -r 'keys_unsorted|join(\",\")' '" + plainFile + "'"), "uri,payload");
    os::file::delete_file(plainFile);
    // Gives a sender that ignored the offline answer time to show itself before the request list
    // is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(service->requests().empty());
    online = true;
    // Setting the flag wakes nobody; the second send gives the queue a reason to ask again, and
    // both files must then go.
    events.send("/events/session/", R"({"n":1})");
    auto sessions = waitForRequests(*service, "/v4/events/session/", 1);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["method"], "POST");
    EXPECT_EQ(sessions[0]["body"], R"({"n":1})");
    EXPECT_TRUE(eventually([&] { return eventFiles(folder).empty(); }));
}

TEST_F(EventsTest, SendsQueuedFilesInARowAndLogsReplies) {
    ServicesAt at(service->api());
    const std::string folder = freshFolder("ev-row");
    service->script({{"method", "POST"}, {"path", "/v4/events/add-to-playlist/"}, {"status", 500},
                     {"body", "broken"}});
    {
        std::atomic<bool> online{false};
        Events events(*at.services, folder, [&] { return online.load(); });
        for (int i = 0; i < 3; ++i) events.send("/events/play/", "{\"i\":" + std::to_string(i) + "}");
        events.send("/events/add-to-playlist/", R"({"x":true})");
        // Three play events and one playlist event wait on disk; the session event sent once
        // online sets all five going.
        EXPECT_EQ(eventFiles(folder).size(), 4u);
        online = true;
        events.send("/events/session/", "{}");
        EXPECT_EQ(waitForRequests(*service, "/v4/events/play/", 3).size(), 3u);
        EXPECT_EQ(waitForRequests(*service, "/v4/events/add-to-playlist/", 1).size(), 1u);
        EXPECT_EQ(waitForRequests(*service, "/v4/events/session/", 1).size(), 1u);
        EXPECT_TRUE(eventually([&] { return at.log.text().find("API rejected event (") != std::string::npos; }));
        EXPECT_TRUE(eventually([&] {
            return at.log.text().find("API accepted event (") != std::string::npos;
        }));
        // The event answered with 500 is gone too: a rejection is logged and the file is not kept
        // for another try.
        EXPECT_TRUE(eventFiles(folder).empty());
    }
    const std::string log = at.log.text();
    EXPECT_NE(log.find("API rejected event (Internal Server Error): broken"), std::string::npos) << log;
}

TEST_F(EventsTest, DamagedFilesAreLoggedAndDeletedOthersLeftAlone) {
    ServicesAt at(service->api());
    const std::string folder = freshFolder("ev-damaged");
    // keyTime is the time whose keys encipher the content. It differs from the time in the name
    // only in the first case, 124 against 123, so that file cannot be deciphered; the others
    // decipher and fail later, at parsing or at the uri and payload check.
    struct Case {
        std::string name;
        long long keyTime;
        std::string content;
        std::string message;
    } cases[] = {
        {"123.45678.ev.txt", 124, R"({"uri":"/events/play/","payload":{}})", "Failed to read event {}."},
        {"200.11111.ev.txt", 200, "not json", "Failed to parse event {}."},
        {"300.22222.ev.txt", 300, R"({"uri":"/events/play/","payload":"text"})",
         "Failed to get uri & payload of event {}."},
        {"400.33333.ev.txt", 400, R"({"URI":"/events/play/","payload":5})", "Failed to get uri & payload of event {}."},
        {"500.44444.ev.txt", 500, R"({"payload":{}})", "Failed to get uri & payload of event {}."},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(crypto::aes::cbc256::encrypt_to_file(Events::keys_for_time(c.keyTime),
                                                         os::file::join(folder, c.name), c.content));
    // Its name lacks the .ev.txt ending, so the queue must neither read nor delete it.
    const std::string session = os::file::join(folder, "1.session.txt");
    std::ofstream(session) << "kept";
    {
        // Nothing is sent through this queue; constructing it on a folder with files in it is
        // enough to have them processed.
        Events events(*at.services, folder, [] { return true; });
        EXPECT_TRUE(eventually([&] { return eventFiles(folder).empty(); }));
    }
    const std::string log = at.log.text();
    for (const Case& c : cases) {
        std::string line = c.message;
        // Puts the full path in place of the braces, since the log names the file with its folder.
        line.replace(line.find("{}"), 2, os::file::join(folder, c.name));
        EXPECT_TRUE(at.log.has("error: " + line)) << line << "\n" << log;
    }
    EXPECT_EQ(readText(session), "kept");
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(EventsTest, StoppingWhileWaitingReturnsAtOnceAndKeepsQueuedFiles) {
    ServicesAt at(service->api());
    const std::string folder = freshFolder("ev-stop");
    // The clock starts before the queue is built and is read after its scope closes, so the
    // destructor's wait for the sender is part of the measured time.
    const auto start = std::chrono::steady_clock::now();
    {
        Events events(*at.services, folder, [] { return false; });
        events.send("/events/play/", "{}");
    }
    // Far below the sender's 60-second wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ASSERT_EQ(eventFiles(folder).size(), 1u);
    // A later queue on the folder sends what was left.
    Events later(*at.services, folder, [] { return true; });
    EXPECT_EQ(waitForRequests(*service, "/v4/events/play/", 1).size(), 1u);
}

TEST(EventKeys, KeyAndIvComeFromTheRightAlignedTimeText) {
    crypto::aes::cbc256::Keys keys = Events::keys_for_time(1234567890);
    // Four ten-digit numbers and three spaces make 43 characters. The key is the first 32, and the
    // IV starts at index 12, the second digit of the second number, which gives "234567890
    // 123456".
    const std::string text = "1234567890 1234567890 1234567890 1234567890";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(keys.key), 32), text.substr(0, 32));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(keys.iv), 16), text.substr(12, 16));
    keys = Events::keys_for_time(42);
    // A short time is padded to nine columns: three fields and two separators fill 29 characters,
    // then a separator and two columns of padding from the fourth field complete the 32.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(keys.key), 32), "       42        42        42   ");
    // A payload that is not JSON yields empty content instead of a broken event.
    EXPECT_TRUE(Events::file_content("/x", "not json").empty());
}
