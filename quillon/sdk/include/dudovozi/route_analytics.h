#pragma once
// What the networking layer hands to route analytics: the path of every
// analysed GET that got a 200 reply, as the caller wrote it, with the reply
// body. The recognition of routes and its thread live behind this interface.

#include <string>

namespace dudovozi {
namespace analytics {

struct raw_data {
    std::string url;   // the caller's API path, before the base URL and query were added
    std::string body;  // the reply body
};

class route_analytics {
public:
    virtual ~route_analytics() = default;
    // Called on HTTP worker threads, possibly several at once; must not block
    // for long (it only queues the record).
    virtual void add_route_event(raw_data data) = 0;
};

}  // namespace analytics
}  // namespace dudovozi
