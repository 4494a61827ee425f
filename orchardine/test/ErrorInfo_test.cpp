/*
 * Checks that codes map to names, with 42 and -1 giving UNKNOWN_ERROR, and that a message is
 * followed by its details only when there are some, so empty details leave no dangling "Details:"
 * label.
 */
#include "ErrorInfo.h"

#include <gtest/gtest.h>

namespace orchardine {

TEST(ErrorInfo, CodeNamesAndMessages) {
  const std::pair<int32_t, const char*> names[] = {
      {0, "SUCCESS"},           {1000, "LIBRARY_INIT_FAILED"},  {2001, "INVALID_PLAYLIST_ID"},
      {3001, "OPERATION_TIMEOUT"}, {6001, "TRACKS_NOT_FOUND"}, {42, "UNKNOWN_ERROR"},
      {-1, "UNKNOWN_ERROR"}};
  for (const auto& [code, name] : names) EXPECT_EQ(errorCodeName(code), name) << code;
  EXPECT_EQ(errorCodeTable().size(), 13u);
  EXPECT_EQ(errorMessageText({2000, "Limit cannot be negative", ""}), "Limit cannot be negative");
  EXPECT_EQ(errorMessageText({2000, "Limit cannot be negative", "Provided limit: -1"}),
            "Limit cannot be negative Details: Provided limit: -1");
}

}  // namespace orchardine
