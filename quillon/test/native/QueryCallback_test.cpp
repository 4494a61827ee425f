// The query and guest-mode callbacks: what they store, replies that do not
// read as JSON, and a record that outlives the worker that gave up on it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "QueryCallbacks.h"
#include "dudovozi/json.h"

namespace query = dudovozi::query;

namespace {

// A text that does not parse records a failure but does not stop the test; the caller then gets an
// empty pointer.
dudovozi::json_unique_ptr parse(const char* text) {
  dudovozi::json* tree = dudovozi::json::parse(text);
  EXPECT_NE(tree, nullptr) << text;
  return dudovozi::json_unique_ptr(tree);
}

// Each call allocates a new handle that the callback takes over and frees, while the caller's
// shared_ptr keeps the record readable afterwards. The result tree stays owned by the test. The
// trailing numbers are the same for each report: 40 results, and page 2 of 2.
void report(const std::shared_ptr<QueryCallbackData>& data, query::status status, const char* text,
            dudovozi::json* result, const char* next = nullptr) {
  dudovozi_query_callback(nullptr, new QueryCallbackHandle(data), nullptr, status, text, result, next, nullptr, 40, 20,
                          2, 2);
}

TEST(QuillonQueryCallback, SuccessKeepsTheResultLinksAndCounts) {
  auto data = std::make_shared<QueryCallbackData>();
  auto tree = parse(R"({"b": 1, "a": [4294967297, 1.5, null, "t\u00e9xt"]})");
  report(data, query::Success, nullptr, tree.get(), "/catalog/?page=3");
  ASSERT_TRUE(data->done);
  EXPECT_EQ(data->status, query::Success);
  ASSERT_TRUE(data->result);
  EXPECT_EQ((*data->result)["a"][0].get<int64_t>(), 4294967297LL);
  EXPECT_EQ((*data->result)["a"][1].get<double>(), 1.5);
  EXPECT_TRUE((*data->result)["a"][2].is_null());
  EXPECT_EQ((*data->result)["a"][3].get<std::string>(), "t\xc3\xa9xt");
  EXPECT_EQ(data->next, "/catalog/?page=3");
  // The previous link was passed as a null pointer and must be stored as an empty string.
  EXPECT_EQ(data->previous, "");
  EXPECT_EQ(data->numResults, 40);
  EXPECT_EQ(data->pageCount, 2);
}

TEST(QuillonQueryCallback, FailureKeepsItsCauseOnly) {
  auto data = std::make_shared<QueryCallbackData>();
  report(data, query::NotFound, "{\"detail\": \"Not found.\"}", nullptr);
  EXPECT_EQ(data->status, query::NotFound);
  EXPECT_EQ(data->message, "404 Not Found") << "the status, not the reply's body";
  EXPECT_FALSE(data->result);
  // report() passed 40 results, so a count of 0 shows that a failure leaves the counts untouched.
  EXPECT_EQ(data->numResults, 0);
}

// For a page that has a results member, only that array is stored, and the links and counts come
// from the callback's arguments. The text argument holds the page here and must not end up in
// message.
TEST(QuillonQueryCallback, CachedPageKeepsItsResultsLinksAndCounts) {
  const char* page = R"({"count": 40, "page": "2/2", "results": [{"id": 7}], "next": null})";
  auto tree = parse(page);
  auto data = std::make_shared<QueryCallbackData>();
  report(data, query::NotModified, page, tree.get(), "/my/playlists/7/tracks/?page=3");
  ASSERT_TRUE(data->done);
  EXPECT_EQ(data->status, query::NotModified);
  ASSERT_TRUE(data->result);
  EXPECT_EQ(*data->result, nlohmann::json::parse(R"([{"id": 7}])")) << "the page's results, as for a fresh page";
  EXPECT_EQ(data->message, "") << "the page's text is no failure message";
  EXPECT_EQ(data->next, "/my/playlists/7/tracks/?page=3");
  EXPECT_EQ(data->numResults, 40);
  EXPECT_EQ(data->pageIndex, 2);

  auto bare = parse(R"({"id": 7, "name": "Warm-up"})");
  auto whole = std::make_shared<QueryCallbackData>();
  report(whole, query::NotModified, "", bare.get());
  EXPECT_EQ((*whole->result)["name"], "Warm-up") << "a page without results is kept whole";
}

TEST(QuillonQueryCallback, ReplyThatIsNotValidUtf8FailsTheQueryWithoutThrowing) {
  auto data = std::make_shared<QueryCallbackData>();
  // The bytes ff and fe cannot occur in UTF-8, yet the SDK's parser accepts them, so the problem
  // shows up only while the callback converts the tree. It must still set done, or a worker would
  // wait for a report that has already come.
  auto tree = parse("{\"name\": \"bad \xff\xfe bytes\"}");
  EXPECT_NO_THROW(report(data, query::Success, nullptr, tree.get()));
  ASSERT_TRUE(data->done);
  EXPECT_NE(data->status, query::Success);
  EXPECT_FALSE(data->result);
  EXPECT_FALSE(data->message.empty());
}

TEST(QuillonQueryCallback, RecordOutlivesAWorkerThatStoppedWaiting) {
  std::weak_ptr<QueryCallbackData> watched;
  void* userData;
  {
    // When this block ends the local shared_ptr goes, and the handle behind userData is the
    // record's one remaining owner. The weak_ptr watches the record without keeping it alive.
    auto data = std::make_shared<QueryCallbackData>();
    watched = data;
    userData = new QueryCallbackHandle(data);
    EXPECT_FALSE(data->waitFor(std::chrono::milliseconds(10)));
  }
  ASSERT_FALSE(watched.expired()) << "the SDK's reference keeps it";
  std::thread late([userData] {
    dudovozi_query_callback(nullptr, userData, nullptr, query::CantConnect, "no connection", nullptr, nullptr, nullptr,
                            0, 0, 0, 0);
  });
  // The join makes sure the callback has returned, and so has freed its handle, before the record
  // is checked.
  late.join();
  EXPECT_TRUE(watched.expired()) << "and lets go after its report";
}

TEST(QuillonQueryCallback, WaiterWakesOnAReportFromAnotherThread) {
  auto data = std::make_shared<QueryCallbackData>();
  void* userData = new QueryCallbackHandle(data);
  std::thread reporter([userData] {
    dudovozi_query_callback(nullptr, userData, nullptr, query::Offline, "Offline", nullptr, nullptr, nullptr, 0, 0, 0,
                            0);
  });
  // The report may come before or during the wait, and both must give true. Five seconds is just
  // an upper bound; a report ends the wait at once.
  EXPECT_TRUE(data->waitFor(std::chrono::seconds(5)));
  reporter.join();
  EXPECT_EQ(data->status, query::Offline);
  // A report without user data has no record to fill and must simply return.
  dudovozi_query_callback(nullptr, nullptr, nullptr, query::Success, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0);
}

TEST(QuillonGuestClientCallback, StoresStatusAndMessage) {
  // Unlike the query callback, this one gets the plain address of a record that lives on the
  // stack, so it must not free it. A null message is stored as an empty string.
  GuestClientCallbackData record;
  dudovozi_guest_client_callback(dudovozi::guest_client::TimedOut, "Request timed-out after 30s!", &record);
  EXPECT_TRUE(record.done);
  EXPECT_EQ(record.status, dudovozi::guest_client::TimedOut);
  EXPECT_EQ(record.message, "Request timed-out after 30s!");
  GuestClientCallbackData empty;
  dudovozi_guest_client_callback(dudovozi::guest_client::Success, nullptr, &empty);
  EXPECT_EQ(empty.message, "");
}

}  // namespace
