#pragma once
// The caller column of a log line, cut from the compiler's pretty-function
// text of the function that logs: "Class::method" (namespaces included) for a
// member, the whole text unchanged when no qualified name directly precedes a
// parameter list (a free function outside any namespace, a member of a class
// template).
//
// Threads: any. Allocates only the result; any length of signature.
#include <string>

namespace mixloom {

std::string ExtractClassNameAndMethodName(const std::string& signature);

}  // namespace mixloom
