#pragma once
// The signed-in user's playlists and playlist track lists, page by page. One
// job per resource keeps one request in flight; the first request of a job is
// conditional on the stored ETag, a 304 is answered from the page files, and
// the first fresh page makes the job fetch every page of the resource again.
//
// Every caller is answered exactly once through its callback: also when the
// networking layer drops a request under its kill flag (answered from the
// page files, CantConnect where there is none) and when the manager is
// destroyed with work still queued or open (CantConnect, null values).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dudovozi/json.h"
#include "dudovozi/query.h"

namespace dudovozi {

class DataStore;
class ILogger;
class Networking;
struct Services;

struct PaginatedResponse {
    bool success = true;
    query::status status = query::Success;
    const char* next = nullptr;      // points into the parsed tree
    const char* previous = nullptr;  // likewise
    int32_t count = 0;
    int32_t on_page = 0;
    int32_t page_index = 0;
    int32_t page_count = 0;
};

// The paging members of a reply object; links lose the API base.
PaginatedResponse parse_paginated_response(const json* tree, const char* api_url);

// The value of the first "ETag" header line (the name in any case), or "" when none.
std::string get_etag(const std::vector<std::string>& headers);

class PaginatedResponseParser {
public:
    explicit PaginatedResponseParser(std::string api_url) : api_url(std::move(api_url)) {}
    PaginatedResponse parse(const json_unique_ptr& tree) const {
        return parse_paginated_response(tree.get(), api_url.c_str());
    }
    const std::string& base() const { return api_url; }

private:
    std::string api_url;
};

class PlaylistManager {
public:
    static constexpr const char* RESOURCE_NAME = "playlist";
    // A page count larger than this from a reply is taken as this many pages,
    // so a hostile count cannot size memory or a sweep.
    static constexpr int32_t MAX_PAGES = 10000;

    // Everything but the folder and the predicate is borrowed and must outlive
    // the manager. The store's ETag statements are prepared here; a failing
    // prepare throws std::runtime_error.
    PlaylistManager(ILogger& logger, Networking& networking, DataStore& store, const std::string& folder,
                    const PaginatedResponseParser& parser, std::function<bool()> is_offline);
    PlaylistManager(Services& services, DataStore& store, const std::string& folder,
                    const PaginatedResponseParser& parser, std::function<bool()> is_offline);
    ~PlaylistManager();
    PlaylistManager(const PlaylistManager&) = delete;
    PlaylistManager& operator=(const PlaylistManager&) = delete;

    void get_playlists(uint64_t page, PartnerQueryCallback callback);
    void get_playlist_tracks(int64_t playlist, uint64_t page, PartnerQueryCallback callback);

    struct details;

private:
    std::unique_ptr<details> d;
};

}  // namespace dudovozi
