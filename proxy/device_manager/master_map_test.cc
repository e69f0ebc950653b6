#include "proxy/device_manager/master_map.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/concurrent/queue.h"
#include "proxy/client_manager/client_test_fakes.h"
#include "proxy/device_manager/fake_device.h"
#include "testing/fake_connected_client.h"
#include "testing/fake_map_client.h"

namespace vlt::zeu::proxy::model_map {
namespace {

using client_manager::testing::FakeModel;
using device_manager::testing::FakeDevice;

std::shared_ptr<ClientModelDeviceMap> client_map(const ModelPtr& model,
                                                 std::initializer_list<DevicePtr> devices) {
  auto map = std::make_shared<ClientModelDeviceMap>();
  map->set(model, std::make_shared<DeviceSet>(devices));
  return map;
}

class MasterMapTest : public ::testing::Test {
 protected:
  MasterMap master_;
  std::shared_ptr<fakes::FakeConnectedClient> a_ = std::make_shared<fakes::FakeConnectedClient>(1);
  std::shared_ptr<fakes::FakeConnectedClient> b_ = std::make_shared<fakes::FakeConnectedClient>(2);
  ModelPtr model_ = std::make_shared<FakeModel>(11, 1);
  ModelPtr other_model_ = std::make_shared<FakeModel>(12, 1);
  DevicePtr device_ = std::make_shared<FakeDevice>(0);
  DevicePtr other_device_ = std::make_shared<FakeDevice>(1);
};

TEST_F(MasterMapTest, NoClientHoldsNothing) {
  EXPECT_TRUE(master_.get_client_maps().empty());
  EXPECT_FALSE(master_.is_model_loaded(model_));
  EXPECT_FALSE(master_.is_model_loaded_on_device(model_, device_));
}

TEST_F(MasterMapTest, AModelStaysInUseUntilTheLastClientDropsIt) {
  const auto map_a = client_map(model_, {device_});
  const auto map_b = client_map(model_, {device_});
  master_.insert(a_, map_a);
  master_.insert(b_, map_b);
  EXPECT_TRUE(master_.is_model_loaded_on_device(model_, device_));
  EXPECT_FALSE(master_.is_model_loaded_on_device(model_, other_device_));
  EXPECT_FALSE(master_.is_model_loaded(other_model_));

  master_.erase(a_);  // A disconnects
  EXPECT_TRUE(master_.is_model_loaded_on_device(model_, device_));
  map_b->erase(model_);  // B's own map, seen through the master map
  // A's clean-up has not taken its model yet: the model is still on the device for it.
  EXPECT_TRUE(master_.is_model_loaded_on_device(model_, device_));
  map_a->erase(model_);
  EXPECT_FALSE(master_.is_model_loaded_on_device(model_, device_));
  EXPECT_FALSE(master_.is_model_loaded(model_));
  master_.erase(a_);  // absent: nothing happens
  EXPECT_EQ(master_.get_client_maps().size(), 1u);
}

TEST_F(MasterMapTest, ASecondInsertReplacesTheClientsMap) {
  const auto first = client_map(model_, {device_});
  const auto second = client_map(other_model_, {});
  master_.insert(a_, first);
  master_.insert(a_, second);
  const auto maps = master_.get_client_maps();
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0], second);
  EXPECT_FALSE(master_.is_model_loaded(model_));
}

TEST_F(MasterMapTest, AModelWithAnEmptySetIsLoadedButOnNoDevice) {
  master_.insert(a_, client_map(model_, {}));
  EXPECT_TRUE(master_.is_model_loaded(model_));
  EXPECT_FALSE(master_.is_model_loaded_on_device(model_, device_));
  EXPECT_FALSE(master_.is_model_loaded_on_device(model_, other_device_));
}

// Clients giving up one model on one device, as their unloads and disconnects do: the holds they
// release stay counted until settled, and only the settle that leaves no hold behind unloads.
class MasterMapReleaseTest : public ::testing::Test {
 protected:
  std::shared_ptr<fakes::MapClient> holder(uint64_t id, std::initializer_list<DevicePtr> devices) {
    auto client = std::make_shared<fakes::MapClient>(id);
    master_->insert(client, client->map());
    for (const auto& device : devices) {
      client->get_client_model_map()->add_device(model_, device);
    }
    return client;
  }
  MasterMap::Release release(const std::shared_ptr<fakes::MapClient>& client,
                             const DevicePtr& device) {
    return master_->release(client, model_, device).value();  // throws when not held
  }

  std::shared_ptr<MasterMap> master_ = std::make_shared<MasterMap>();
  // The same model id under another object: a later load of the same file by another client.
  ModelPtr model_ = std::make_shared<FakeModel>(21, 1);
  ModelPtr same_id_ = std::make_shared<FakeModel>(21, 1);
  DevicePtr device_ = std::make_shared<FakeDevice>(0);
  DevicePtr other_device_ = std::make_shared<FakeDevice>(1);
};

TEST_F(MasterMapReleaseTest, OnlyTheLastOfReleasesTakenTogetherUnloads) {
  struct Case {
    const char* name;
    std::vector<int> settle_order;
  };
  const Case cases[] = {{"in the order released", {0, 1, 2}},
                        {"in the reverse order", {2, 1, 0}},
                        {"the first last", {1, 2, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<fakes::MapClient>> clients;
    std::vector<MasterMap::Release> releases;
    for (uint64_t id = 1; id <= 3; ++id) {
      clients.push_back(holder(id, {device_, other_device_}));
    }
    for (const auto& client : clients) {
      releases.push_back(release(client, device_));
      EXPECT_TRUE(client->devices_of(model_) == std::vector<uint64_t>{1});
    }
    // Out of every client's map, yet still on the device until the last release settles.
    EXPECT_TRUE(master_->is_model_loaded_on_device(model_, device_));
    EXPECT_TRUE(master_->is_model_id_loaded_on_device(21, device_));
    for (std::size_t i = 0; i < c.settle_order.size(); ++i) {
      SCOPED_TRACE(i);
      const bool last = i + 1 == c.settle_order.size();
      EXPECT_EQ(releases[c.settle_order[i]].settle(), last);
      EXPECT_EQ(master_->is_model_loaded_on_device(model_, device_), !last);
    }
    // Settled once only; the other device stays held.
    EXPECT_FALSE(releases[c.settle_order.back()].settle());
    EXPECT_TRUE(master_->is_model_loaded_on_device(model_, other_device_));
    for (const auto& client : clients) {
      master_->erase(client);
      client->map()->erase(model_);
    }
  }
}

TEST_F(MasterMapReleaseTest, AHoldTakenBeforeTheSettleKeepsTheModel) {
  const auto leaving = holder(1, {device_});
  auto released = release(leaving, device_);
  // A load decides while the release is parked: the model is on the device, the load takes it up.
  EXPECT_TRUE(master_->is_model_loaded_on_device(model_, device_));
  const auto loading = holder(2, {device_});
  EXPECT_FALSE(released.settle());
  EXPECT_TRUE(master_->is_model_loaded_on_device(model_, device_));
  // Any object under the model's id holds the device's one binding of that id.
  loading->map()->erase(model_);
  loading->get_client_model_map()->add_device(same_id_, device_);
  auto again = release(holder(3, {device_}), device_);
  EXPECT_FALSE(again.settle());
  auto by_id = master_->release(loading, same_id_, device_);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_TRUE(by_id->settle());
}

TEST_F(MasterMapReleaseTest, ARestoredHoldIsTheClientsAgain) {
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "after its unload failed" : "before it was settled");
    const auto client = holder(1, {device_});
    auto released = release(client, device_);
    EXPECT_TRUE(client->devices_of(model_).empty());
    if (settled) {
      EXPECT_TRUE(released.settle());
    }
    released.restore();
    EXPECT_TRUE(client->devices_of(model_) == std::vector<uint64_t>{0});
    EXPECT_FALSE(released.settle());
    released.restore();  // once only
    EXPECT_TRUE(master_->is_model_loaded_on_device(model_, device_));
    auto next = release(client, device_);
    EXPECT_TRUE(next.settle());
    master_->erase(client);
  }
}

TEST_F(MasterMapReleaseTest, ADroppedReleaseCountsNoMore) {
  const auto client = holder(1, {device_});
  {
    auto released = release(client, device_);
    MasterMap::Release moved = std::move(released);
    EXPECT_FALSE(released.settle());  // moved from
    EXPECT_TRUE(master_->is_model_loaded(model_));
  }
  EXPECT_FALSE(master_->is_model_loaded(model_));
  EXPECT_FALSE(master_->release(client, model_, device_).has_value());  // no longer held
}

TEST_F(MasterMapReleaseTest, AClientThatLeftHoldsUntilItsCleanUpReleases) {
  const auto gone = holder(1, {device_});
  const auto staying = holder(2, {device_});
  master_->erase(gone);
  EXPECT_EQ(master_->get_client_maps().size(), 1u);
  auto unload = release(staying, device_);
  EXPECT_FALSE(unload.settle());  // the gone client's clean-up unloads
  auto cleanup = release(gone, device_);
  EXPECT_TRUE(cleanup.settle());
  EXPECT_FALSE(master_->is_model_loaded(model_));
  // Its unload failed: the hold is the gone client's again, still counted for it.
  cleanup.restore();
  EXPECT_TRUE(master_->is_model_loaded_on_device(model_, device_));
  auto retried = release(gone, device_);
  EXPECT_TRUE(retried.settle());
}

// Releases come from the clients' own tasks while one task settles them: whatever the interleaving,
// exactly one settle finds itself the last.
TEST_F(MasterMapReleaseTest, ManyClientsReleasingAtOnceLeaveExactlyOneLastSettle) {
  constexpr int kClients = 16;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::shared_ptr<fakes::MapClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(holder(static_cast<uint64_t>(i + 1), {device_}));
    }
    concurrent::Queue<std::shared_ptr<MasterMap::Release>> released;
    std::vector<std::thread> releasers;
    for (const auto& client : clients) {
      releasers.emplace_back([&, client] {
        auto r = master_->release(client, model_, device_);
        EXPECT_TRUE(r.has_value());
        if (r) {
          released.push(std::make_shared<MasterMap::Release>(std::move(*r)));
        }
      });
    }
    int last = 0;
    for (int settled = 0; settled < kClients; ++settled) {
      auto next = released.wait_pop(std::chrono::seconds(30));
      ASSERT_TRUE(next.has_value());
      last += (*next)->settle() ? 1 : 0;
    }
    for (auto& t : releasers) {
      t.join();
    }
    EXPECT_EQ(last, 1);
    EXPECT_FALSE(master_->is_model_loaded(model_));
  }
}

}  // namespace
}  // namespace vlt::zeu::proxy::model_map
