// The signed-in user's playlists: pages of playlists and of one playlist's
// tracks (through the SDK's page cache), bulk additions and removals, and
// creating, deleting and renaming a playlist.
#include <string>
#include <vector>

#include "Members.h"
#include "QueryMembers.h"

namespace DudovoziClient {

namespace {

// Pages count from 1 and reach the SDK as they were given.
unsigned long pageOf(int page) { return static_cast<unsigned long>(page); }

}  // namespace

// Fetches one page of the user's playlists. Without an argument it asks for page 1, the first one.
class GetPlaylistsAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    page = GetArgument(0, 1);
  }
  void ExecuteQuery() override {
    dudovozi::client* client = signedInClient();
    if (client == nullptr) return;
    // The page number is not shifted to count from 0 on the way: page 3 from the script reaches
    // the SDK as 3.
    client->getPlaylists(dudovozi_query_callback, queryUserData(), pageOf(page));
  }

 private:
  int page = 1;
};

// Fetches one page of the tracks in a single playlist, named by its id.
class GetPlaylistTracksAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    // The 0LL makes the default a long long, so the argument is read as a 64-bit id. A plain 0
    // would select int and could not hold ids above 2147483647.
    playlistId = GetArgument(0, 0LL, true);
    page = GetArgument(1, 1);
  }
  void ExecuteQuery() override {
    dudovozi::client* client = signedInClient();
    if (client == nullptr) return;
    client->getPlaylistTracks(dudovozi_query_callback, queryUserData(), playlistId, pageOf(page));
  }

 private:
  long long playlistId = 0;
  int page = 1;
};

// A bulk change of one playlist: its id and a list of ids, handed to the
// client operation `Change` (catalogue track ids to add, playlist item ids
// to remove).
using BulkChange = std::atomic<bool>* (dudovozi::client::*)(dudovozi::queryCallback, void*, long long,
                                                            const std::vector<long long>&);

// The operation is a template argument, so adding and removing share one body yet are two distinct
// worker types. Both client methods must keep exactly the BulkChange signature; a changed
// parameter stops the build here instead of going wrong at run time.
template <BulkChange Change>
class PlaylistBulkAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    playlistId = GetArgument(0, 0LL, true);
    // The whole list is copied into a C++ vector on the JavaScript thread, since the script's
    // array cannot be read once the worker runs.
    ids = GetArgument(1, std::vector<long long>(), true);
  }
  // The parentheses around client->*Change are needed because a call binds tighter than ->*. The
  // list goes out in one call, in the order the script gave, and an empty list is not filtered out
  // here. The flag pointer that the operation returns is not used.
  void ExecuteQuery() override {
    dudovozi::client* client = signedInClient();
    if (client == nullptr) return;
    (client->*Change)(dudovozi_query_callback, queryUserData(), playlistId, ids);
  }

 private:
  // What the ids mean depends on the instantiation, so a catalogue track id passed to the removing
  // worker would not name the intended item.
  long long playlistId = 0;
  std::vector<long long> ids;
};

using AddPlaylistTracksAsyncWorker = PlaylistBulkAsyncWorker<&dudovozi::client::addPlaylistTracks>;
using RemovePlaylistTracksAsyncWorker = PlaylistBulkAsyncWorker<&dudovozi::client::removePlaylistTracks>;

// Creates a playlist from a name alone; the name is not trimmed or checked for emptiness here.
class CreatePlaylistAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    playlistName = GetArgument(0, std::string(), true);
  }
  void ExecuteQuery() override {
    dudovozi::client* client = signedInClient();
    if (client == nullptr) return;
    // An explicit copy is handed over, so the worker's own string stays as it was read.
    client->createPlaylist(dudovozi_query_callback, queryUserData(), std::string(playlistName));
  }

 private:
  std::string playlistName;
};

// Deletes by id alone. No name is compared and no confirmation asked for here, so that belongs in
// the calling script.
class DeletePlaylistAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    playlistId = GetArgument(0, 0LL, true);
  }
  void ExecuteQuery() override {
    dudovozi::client* client = signedInClient();
    if (client == nullptr) return;
    client->deletePlaylist(dudovozi_query_callback, queryUserData(), playlistId);
  }

 private:
  long long playlistId = 0;
};

// Takes the id first and the new name second; the script must keep that order.
class RenamePlaylistAsyncWorker : public QueryAsyncWorker {
 public:
  using QueryAsyncWorker::QueryAsyncWorker;

 protected:
  void ProcessArguments() override {
    log(INFO, "ProcessArguments", "Processing arguments");
    playlistId = GetArgument(0, 0LL, true);
    playlistName = GetArgument(1, std::string(), true);
  }
  void ExecuteQuery() override {
    dudovozi::client* client = signedInClient();
    if (client == nullptr) return;
    // The 64-bit id selects the playlist, and the name goes out as a copy, as in creation.
    client->renamePlaylist(dudovozi_query_callback, queryUserData(), playlistId, std::string(playlistName));
  }

 private:
  long long playlistId = 0;
  std::string playlistName;
};

// The bulk workers are registered through their aliases, not as PlaylistBulkAsyncWorker<...>. The
// macro uses the written name as log text, so the aliases let additions and removals be told
// apart.
QUILLON_QUERY_MEMBER(GetPlaylists, GetPlaylistsAsyncWorker)
QUILLON_QUERY_MEMBER(GetPlaylistTracks, GetPlaylistTracksAsyncWorker)
QUILLON_QUERY_MEMBER(AddPlaylistTracks, AddPlaylistTracksAsyncWorker)
QUILLON_QUERY_MEMBER(RemovePlaylistTracks, RemovePlaylistTracksAsyncWorker)
QUILLON_QUERY_MEMBER(CreatePlaylist, CreatePlaylistAsyncWorker)
QUILLON_QUERY_MEMBER(DeletePlaylist, DeletePlaylistAsyncWorker)
QUILLON_QUERY_MEMBER(RenamePlaylist, RenamePlaylistAsyncWorker)

}  // namespace DudovoziClient
