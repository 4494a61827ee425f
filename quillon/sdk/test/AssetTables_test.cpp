// The cache and locker id lists beside their tables, and the table of open
// assets with its reader limit.
#include <gtest/gtest.h>

#include <memory>

#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "dudovozi/asset_container.h"
#include "dudovozi/opened_assets.h"

using dudovozi::Asset;
using dudovozi::AssetContainer;
using dudovozi::DataStore;
using dudovozi::OpenedAssets;
using dudovozi::PartnerLoadCallback;
using dudovozi_test::CapturingLogger;
using dudovozi_test::sqlite3Tool;

namespace {

// Holds a store on its own database file, which ask() queries from outside through sqlite3Tool. A
// test therefore sees what really reached the table, not what AssetContainer remembers, and can
// plant rows or drop a table behind the container's back.
class Containers : public ::testing::Test {
protected:
    void SetUp() override {
        path = dudovozi_test::freshFolder("containers") + "/sqlite3.db";
        // The cast comes before the shift because 1 << 40 does not fit a 32-bit int.
        store = std::make_unique<DataStore>(log.get(), path, uint64_t(1) << 40);
    }
    std::string ask(const std::string& text) { return sqlite3Tool(path, text); }
    // Inserts the multiples of ten in one statement: 3 rows give "(10),(20),(30)". At least one
    // row is needed, since VALUES with nothing after it is not valid SQL.
    void fillCache(int rows) {
        std::string values;
        for (int id = 1; id <= rows; ++id) values += (id > 1 ? ",(" : "(") + std::to_string(id * 10) + ")";
        ask("INSERT INTO track_cache VALUES " + values + ";");
    }

    // Declared before the store, which is given a pointer to it. Members are destroyed in reverse
    // order, so the log outlives the store.
    CapturingLogger log;
    std::string path;
    std::unique_ptr<DataStore> store;
};

TEST_F(Containers, LoadKeepsTheCapacityAndDeletesTheRest) {
    fillCache(25);
    AssetContainer cache(*store, 20, "track_cache");
    // Rows in the table do not count until load() has read them: 25 are waiting, yet the list is
    // still empty.
    EXPECT_FALSE(cache.is_full());
    EXPECT_TRUE(cache.load());
    EXPECT_EQ(cache.list().size(), 20u);
    EXPECT_TRUE(cache.is_full());
    EXPECT_EQ(ask("SELECT count(*) FROM track_cache;"), "20");
    // Which 20 of the 25 ids survive is left open. Each listed id must have its row, and with 20
    // rows in total the list and the table then hold the same ids.
    for (int64_t id : cache.list()) EXPECT_EQ(ask("SELECT count(*) FROM track_cache WHERE id = " + std::to_string(id) + ";"), "1");
    EXPECT_TRUE(cache.remove(*cache.list().begin()));
    EXPECT_FALSE(cache.is_full());
    EXPECT_EQ(ask("SELECT count(*) FROM track_cache;"), "19");
}

// An empty list already meets a capacity of zero, so the container is full before load(), which
// then deletes both planted rows.
TEST_F(Containers, CapacityZeroEmptiesTheTableAndIsFullAtOnce) {
    ask("INSERT INTO track_locker VALUES (1), (2);");
    AssetContainer locker(*store, 0, "track_locker");
    EXPECT_TRUE(locker.is_full());
    EXPECT_TRUE(locker.load());
    EXPECT_TRUE(locker.list().empty());
    EXPECT_EQ(ask("SELECT count(*) FROM track_locker;"), "0");
}

TEST_F(Containers, AddAndRemoveKeepTheTableInStep) {
    AssetContainer cache(*store, 3, "track_cache");
    ASSERT_TRUE(cache.load());
    EXPECT_TRUE(cache.add(5));
    // Adding a listed id again succeeds without a second row, and negative ids are as good as
    // positive ones.
    EXPECT_TRUE(cache.add(5));
    EXPECT_TRUE(cache.add(-9));
    EXPECT_EQ(cache.list(), (std::set<int64_t>{-9, 5}));
    EXPECT_EQ(ask("SELECT id FROM track_cache ORDER BY id;"), "-9\n5");
    // An id missing from the list makes remove() answer false.
    EXPECT_FALSE(cache.remove(6));
    EXPECT_TRUE(cache.remove(5));
    EXPECT_FALSE(cache.contains(5));
    EXPECT_EQ(ask("SELECT id FROM track_cache;"), "-9");

    // A row the list does not know (its delete failed, on a full disk say)
    // is the entry asked for: the list takes it, the table keeps one row.
    ask("INSERT INTO track_cache VALUES (7);");
    EXPECT_TRUE(cache.add(7));
    EXPECT_TRUE(cache.contains(7));
    EXPECT_EQ(ask("SELECT group_concat(id) FROM (SELECT id FROM track_cache ORDER BY id);"), "-9,7");
    // Any other failure of the insert leaves the list as it was.
    ask("DROP TABLE track_cache; CREATE TABLE track_cache (id PRIMARY KEY CHECK (id < 100));");
    // 200 breaks the CHECK and not the primary key, so it must not pass for a row that was already
    // there, as 7 did.
    EXPECT_FALSE(cache.add(200));
    EXPECT_FALSE(cache.contains(200));
}

// With the table gone the delete cannot succeed, yet remove() answers true: its result tells
// whether the list held the id, not whether a row was deleted. The list also takes ids here
// without a load() first.
TEST_F(Containers, RemoveForgetsTheIdEvenWhenTheDeleteFails) {
    AssetContainer locker(*store, 3, "track_locker");
    ASSERT_TRUE(locker.add(4));
    ask("DROP TABLE track_locker;");
    EXPECT_TRUE(locker.remove(4));
    EXPECT_FALSE(locker.contains(4));
}

// Builds an asset whose file name comes from its id, so two calls with one id give distinct
// objects on the same path. The first hook notes the id each time a reader opens; it keeps the
// bare pointer, so the vector has to outlive the use of the asset.
std::shared_ptr<Asset> makeAsset(int64_t id, std::vector<int64_t>* opened = nullptr) {
    return std::make_shared<Asset>(
        id, dudovozi_test::workFolder() + "/" + std::to_string(id) + ".trk",
        Asset::Hooks{[opened](int64_t i) {
                         if (opened) opened->push_back(i);
                     },
                     [](int64_t, uint64_t) {}, [](int64_t) {}});
}

TEST(OpenedAssets, ReadersAreLimitedAndFollowTheirAssets) {
    OpenedAssets opened(2);
    std::vector<int64_t> plays;
    auto a = makeAsset(1, &plays), b = makeAsset(2);
    EXPECT_EQ(opened.openReader(a, {}), nullptr);  // not open yet
    EXPECT_EQ(opened.open(nullptr), nullptr);
    EXPECT_EQ(opened.open(a), a);
    opened.open(b);
    void* r1 = opened.openReader(a, {});
    void* r2 = opened.openReader(a, {});
    ASSERT_TRUE(r1 && r2);
    // Opening a reader through the table runs the asset's own hook, once for each reader.
    EXPECT_EQ(plays, (std::vector<int64_t>{1, 1}));
    EXPECT_TRUE(opened.fullOnReaders());
    // Asset b has no reader yet and is refused all the same, because the limit of 2 is shared
    // between the assets.
    EXPECT_EQ(opened.openReader(b, {}), nullptr);
    // Readers the manager opens itself are not counted.
    b->open_reader();
    EXPECT_EQ(opened.numReaders(), 2u);
    EXPECT_EQ(opened.numReaders(1), 2u);
    EXPECT_EQ(opened[r1], a);
    EXPECT_TRUE(opened.contains(r1));
    // The index takes either a reader pointer or an asset id, and the casts choose which. The
    // address of plays stands for a pointer the table never handed out; unknown keys give null.
    EXPECT_EQ(opened[static_cast<void*>(&plays)], nullptr);
    EXPECT_EQ(opened[int64_t(3)], nullptr);
    EXPECT_EQ(opened.size(), 2u);

    EXPECT_TRUE(opened.closeReader(r1));
    EXPECT_FALSE(opened.closeReader(r1));
    // closeReader() also takes the reader away from the asset, leaving one of two, and frees a
    // place under the limit.
    EXPECT_EQ(a->readers.size(), 1u);
    EXPECT_FALSE(opened.fullOnReaders());

    opened.closeReaders(1);
    EXPECT_EQ(opened.numReaders(), 0u);
    EXPECT_EQ(a->readers.size(), 1u);  // the reader itself stays with its asset
}

TEST(OpenedAssets, ClosingAnAssetDropsItsEntriesAndItsReference) {
    OpenedAssets opened(8);
    auto a = makeAsset(1), b = makeAsset(2);
    opened.open(a);
    opened.open(b);
    void* ra = opened.openReader(a, {});
    void* rb = opened.openReader(b, {});
    std::weak_ptr<Asset> watch = a;

    // This asset shares id 1 with a but is another object. Calls that take an asset compare the
    // object, so they neither find nor close the entry of a.
    auto stranger = makeAsset(1);
    EXPECT_FALSE(opened.isOpen(stranger));
    EXPECT_FALSE(opened.closeAsset(stranger));
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_FALSE(opened.closeAsset(int64_t(5)));

    // Once the test lets go of its own reference, the table holds the last one. The expired weak
    // pointer then proves that closing released it.
    a.reset();
    EXPECT_TRUE(opened.closeAsset(int64_t(1)));
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(opened.contains(ra));
    EXPECT_TRUE(opened.contains(rb));
    EXPECT_EQ(opened.size(), 1u);

    // Opening another object under a known id replaces the entry.
    auto c = makeAsset(2);
    EXPECT_EQ(opened.open(c), c);
    EXPECT_TRUE(opened.isOpen(c));
    EXPECT_FALSE(opened.isOpen(b));
}

// The asset itself may be open at a limit of zero. Its empty reader list shows that the refusal
// leaves no reader behind.
TEST(OpenedAssets, NoReaderAtALimitOfZero) {
    OpenedAssets opened(0);
    auto a = makeAsset(1);
    opened.open(a);
    EXPECT_TRUE(opened.fullOnReaders());
    EXPECT_EQ(opened.openReader(a, PartnerLoadCallback{}), nullptr);
    EXPECT_TRUE(a->readers.empty());
}

}  // namespace
