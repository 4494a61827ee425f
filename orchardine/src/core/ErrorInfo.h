#pragma once
// The error record of every library operation, its numeric codes and their
// fixed names (the names reach JavaScript as `errorCode`).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orchardine {

namespace ErrorCode {
constexpr int32_t SUCCESS = 0;
constexpr int32_t LIBRARY_INIT_FAILED = 1000;
constexpr int32_t LIBRARY_ACCESS_DENIED = 1001;
constexpr int32_t LIBRARY_NOT_FOUND = 1002;
constexpr int32_t INVALID_PARAMETERS = 2000;
constexpr int32_t INVALID_PLAYLIST_ID = 2001;
constexpr int32_t INVALID_FILE_PATH = 2002;
constexpr int32_t OPERATION_CANCELLED = 3000;
constexpr int32_t OPERATION_TIMEOUT = 3001;
constexpr int32_t MEMORY_ALLOCATION_FAILED = 4000;
constexpr int32_t INTERNAL_ERROR = 5000;
constexpr int32_t ARTWORK_NOT_FOUND = 6000;
constexpr int32_t TRACKS_NOT_FOUND = 6001;
}  // namespace ErrorCode

struct ErrorInfo {
  int32_t code = ErrorCode::SUCCESS;
  std::string message;
  std::string details;
};

// Every code with its name, in the order of the exported ErrorCodes object.
const std::vector<std::pair<const char*, int32_t>>& errorCodeTable();

// The name of a code; "UNKNOWN_ERROR" for codes outside the table.
std::string errorCodeName(int32_t code);

// The rejection message: the record's message, then " Details: " and the
// details when there are any.
std::string errorMessageText(const ErrorInfo& error);

// Where the work steps report their failures (the worker that runs them).
class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  virtual void SetError(int32_t code, const std::string& message, const std::string& details) = 0;
};

}  // namespace orchardine
