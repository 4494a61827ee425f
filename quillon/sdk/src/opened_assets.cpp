/*
 * Tracks open assets by id and reader handles by pointer, each reader entry sharing ownership of
 * its asset. An asset must be entered with open before openReader accepts it. Retiring removes it
 * from the first table while its readers keep it alive, and closeAsset drops it together with
 * those readers. No method here takes a lock, so callers must keep concurrent calls apart.
 */
#include "dudovozi/opened_assets.h"

#include <algorithm>

namespace dudovozi {
namespace {
// The limit comes from a setting; the table grows past this when it must.
constexpr uint64_t kMostReservedReaders = 256;
}  // namespace

OpenedAssets::OpenedAssets(uint64_t max_readers_) : max_readers(max_readers_) {
    // A limit of 10 reserves 10 places and a limit of 10000 reserves 256; max_readers itself stays
    // 10000.
    readers.reserve(static_cast<size_t>(std::min(max_readers, kMostReservedReaders)));
}

std::shared_ptr<Asset> OpenedAssets::open(std::shared_ptr<Asset> asset) {
    if (!asset) return nullptr;
    // An asset already open under this id is replaced, but its readers still hold it.
    auto& slot = assets[asset->id];
    slot = std::move(asset);
    return slot;
}

std::shared_ptr<Asset> OpenedAssets::operator[](int64_t id) const {
    auto found = assets.find(id);
    return found == assets.end() ? nullptr : found->second;
}

std::shared_ptr<Asset> OpenedAssets::operator[](void* handle) const {
    auto found = readers.find(handle);
    return found == readers.end() ? nullptr : found->second.asset;
}

void* OpenedAssets::openReader(const std::shared_ptr<Asset>& asset, PartnerLoadCallback callback) {
    // These checks come first, so a refused call opens no reader.
    if (fullOnReaders() || !asset || !contains(asset->id)) return nullptr;
    void* handle = asset->open_reader(callback);
    if (handle) readers[handle] = ReaderEntry{asset->id, asset};
    return handle;
}

bool OpenedAssets::closeReader(void* handle) {
    auto found = readers.find(handle);
    // An unknown handle is refused, so closing the same handle twice returns false the second
    // time.
    if (found == readers.end()) return false;
    // The entry goes first: it may hold the last reference to the asset.
    const std::shared_ptr<Asset> asset = std::move(found->second.asset);
    readers.erase(found);
    if (asset) asset->close_reader(handle);
    return true;
}

bool OpenedAssets::closeAsset(const std::shared_ptr<Asset>& asset) {
    if (!isOpen(asset)) return false;
    // Copied because the parameter may refer to the very table entry that is erased below.
    const int64_t id = asset->id;
    // Only this asset's readers: a retired asset of the same track keeps its own.
    for (auto it = readers.begin(); it != readers.end();)
        it = it->second.asset == asset ? readers.erase(it) : std::next(it);
    assets.erase(id);
    return true;
}

bool OpenedAssets::closeAsset(int64_t id) { return closeAsset((*this)[id]); }

// Matches by id, so readers of a retired asset go as well, unlike in closeAsset.
void OpenedAssets::closeReaders(int64_t id) {
    for (auto it = readers.begin(); it != readers.end();) it = it->second.id == id ? readers.erase(it) : std::next(it);
}

size_t OpenedAssets::numReaders(int64_t id) const {
    return static_cast<size_t>(
        std::count_if(readers.begin(), readers.end(), [id](const auto& entry) { return entry.second.id == id; }));
}

void OpenedAssets::retire(const std::shared_ptr<Asset>& asset) {
    if (isOpen(asset)) assets.erase(asset->id);
}

bool OpenedAssets::isOpen(const std::shared_ptr<Asset>& asset) const {
    if (!asset) return false;
    auto found = assets.find(asset->id);
    // Compares the object too: another asset with the same id does not count as open.
    return found != assets.end() && found->second == asset;
}

}  // namespace dudovozi
