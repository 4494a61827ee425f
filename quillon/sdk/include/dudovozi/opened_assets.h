#pragma once
// The open assets of one manager and the readers handed out on them, with a
// limit on those readers. The map owns the reference that keeps an asset
// alive. Readers the manager opens for itself stay in their asset's list
// only and do not count. No lock of its own: the client-wide lock is held.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "dudovozi/track_asset.h"

namespace dudovozi {

class OpenedAssets {
public:
    explicit OpenedAssets(uint64_t max_readers);

    // Enters the asset under its id, replacing an earlier entry; null stays null.
    std::shared_ptr<Asset> open(std::shared_ptr<Asset> asset);

    bool contains(int64_t id) const { return assets.count(id) != 0; }
    std::shared_ptr<Asset> operator[](int64_t id) const;  // null when unknown
    bool contains(void* handle) const { return readers.count(handle) != 0; }
    std::shared_ptr<Asset> operator[](void* handle) const;  // the reader's asset, or null

    // Null at the reader limit, for an asset that is not open, or when the
    // reader cannot be made.
    void* openReader(const std::shared_ptr<Asset>& asset, PartnerLoadCallback callback);
    bool closeReader(void* handle);
    // Forgets the asset (compared by identity) with its reader entries.
    bool closeAsset(const std::shared_ptr<Asset>& asset);
    bool closeAsset(int64_t id);
    // Forgets the entries only; the readers stay in their asset's list.
    void closeReaders(int64_t id);

    bool fullOnReaders() const { return readers.size() >= max_readers; }
    size_t numReaders(int64_t id) const;
    size_t numReaders() const { return readers.size(); }
    // Takes a failed asset out of the table while readers still hold it:
    // they keep it (and its failure) until they close, and the next opening
    // of the track makes a new asset with a new download.
    void retire(const std::shared_ptr<Asset>& asset);
    bool isOpen(const std::shared_ptr<Asset>& asset) const;
    size_t size() const { return assets.size(); }

private:
    uint64_t max_readers;
    std::unordered_map<int64_t, std::shared_ptr<Asset>> assets;
    // A reader keeps its own asset: after retire() a track's readers may
    // belong to an asset that is no longer the open one.
    struct ReaderEntry {
        int64_t id;
        std::shared_ptr<Asset> asset;
    };
    std::unordered_map<void*, ReaderEntry> readers;
};

}  // namespace dudovozi
