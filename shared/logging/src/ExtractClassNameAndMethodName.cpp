#include "ExtractClassNameAndMethodName.h"

#include <regex>

namespace mixloom {

std::string ExtractClassNameAndMethodName(const std::string& signature) {
  static const std::regex qualifiedCall(R"(([\w:]+)::([\w:]+)\()", std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_search(signature, match, qualifiedCall)) return signature;
  return match.str(1) + "::" + match.str(2);
}

}  // namespace mixloom
