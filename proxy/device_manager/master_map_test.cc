#include "proxy/device_manager/master_map.h"

#include <gtest/gtest.h>

#include <memory>

#include "proxy/client_manager/client_test_fakes.h"
#include "proxy/device_manager/fake_device.h"
#include "testing/fake_connected_client.h"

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

}  // namespace
}  // namespace vlt::zeu::proxy::model_map
