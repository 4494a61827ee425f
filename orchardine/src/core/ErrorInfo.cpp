/*
 * Maps numeric error codes to names and composes the message text of an error record. The table is
 * the single source for both the exported list and the name lookup, so a code added there is known
 * to both.
 */
#include "ErrorInfo.h"

namespace orchardine {

const std::vector<std::pair<const char*, int32_t>>& errorCodeTable() {
  // Built once, on the first call, and kept for the life of the process, so the returned reference
  // stays valid.
  static const std::vector<std::pair<const char*, int32_t>> table = {
      {"SUCCESS", ErrorCode::SUCCESS},
      {"LIBRARY_INIT_FAILED", ErrorCode::LIBRARY_INIT_FAILED},
      {"LIBRARY_ACCESS_DENIED", ErrorCode::LIBRARY_ACCESS_DENIED},
      {"LIBRARY_NOT_FOUND", ErrorCode::LIBRARY_NOT_FOUND},
      {"INVALID_PARAMETERS", ErrorCode::INVALID_PARAMETERS},
      {"INVALID_PLAYLIST_ID", ErrorCode::INVALID_PLAYLIST_ID},
      {"INVALID_FILE_PATH", ErrorCode::INVALID_FILE_PATH},
      {"OPERATION_CANCELLED", ErrorCode::OPERATION_CANCELLED},
      {"OPERATION_TIMEOUT", ErrorCode::OPERATION_TIMEOUT},
      {"MEMORY_ALLOCATION_FAILED", ErrorCode::MEMORY_ALLOCATION_FAILED},
      {"INTERNAL_ERROR", ErrorCode::INTERNAL_ERROR},
      {"ARTWORK_NOT_FOUND", ErrorCode::ARTWORK_NOT_FOUND},
      {"TRACKS_NOT_FOUND", ErrorCode::TRACKS_NOT_FOUND},
  };
  return table;
}

std::string errorCodeName(int32_t code) {
  for (const auto& [name, value] : errorCodeTable()) {
    if (value == code) return name;
  }
  return "UNKNOWN_ERROR";
}

std::string errorMessageText(const ErrorInfo& error) {
  // Message "Invalid file path" with details "/a" gives "Invalid file path Details: /a"; without
  // details the message stands unchanged.
  if (error.details.empty()) return error.message;
  return error.message + " Details: " + error.details;
}

}  // namespace orchardine
