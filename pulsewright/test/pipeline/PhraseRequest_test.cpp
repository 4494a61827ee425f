#include "PhraseRequest.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(PhraseRequest, LoggedUrlDropsUserInformationQueryAndFragment) {
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      {"https://user:token@example.org:8443/api/analyze?key=abc#x", "https://example.org:8443/api/analyze"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000/"},
      {"http://a@b@host/path@x?q=1", "http://host/path@x"},
      {"host.example/analyze?token=1", "host.example/analyze"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urlForLog(c.url), c.logged) << c.url;
}

TEST(PhraseRequest, MetadataMembersInKeyOrderWithDoubleTimes) {
  EXPECT_EQ(phraseMetadata({0.0f, 0.5f}, 3, 128, 1),
            R"({"beat_times":[0.0,0.5],"dim_size":128,"duration":1,"num_frames":3})");
  EXPECT_EQ(phraseMetadata({}, 1, 2, 0), R"({"beat_times":[],"dim_size":2,"duration":0,"num_frames":1})");
}

TEST(PhraseRequest, ReplyRulesAndRefusals) {
  PhraseReply reply = readPhraseReply(R"({"est_idxs":[0,2.5,true,16777217],"est_labels":["a",null]})");
  EXPECT_EQ(reply.segments, (std::vector<float>{0.0f, 2.5f, 1.0f, 16777216.0f}));
  EXPECT_EQ(reply.labels, (std::vector<std::string>{"a", "", "", ""}));
  reply = readPhraseReply("null");
  EXPECT_TRUE(reply.segments.empty());
  EXPECT_TRUE(reply.labels.empty());
  for (const char* body : {"<html></html>", "[1,2]", R"({"est_idxs":[1,"x"]})", R"({"est_labels":{"a":"b"}})",
                           R"({"est_idxs":[0],"est_labels":[5]})", "{} trailing"}) {
    EXPECT_THROW(readPhraseReply(body), std::runtime_error) << body;
  }
}

}  // namespace
