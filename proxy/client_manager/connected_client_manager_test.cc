#include "proxy/client_manager/connected_client_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "proxy/client_manager/client_test_fakes.h"
#include "proxy/client_manager/connected_client.h"
#include "proxy/client_manager/mock_connected_client.h"

namespace vlt::zeu::proxy::client_manager {
namespace {

using namespace std::chrono_literals;
using conf_mgmnt::proxy::ClientManagerType;
using conf_mgmnt::proxy::ClientType;

std::shared_ptr<ClientType> client_type(ClientManagerType type) {
  auto config = std::make_shared<ClientType>();
  config->type = type;
  return config;
}

class ConnectedClientManagerTest : public ::testing::Test {
 protected:
  logger::testing::LogFileCapture capture_;
  concurrent::ScopedWaitScale fast_{0.01};
  testing::FakeDeviceServices services_;
  testing::FakeFlowFactory factory_;
  ConnectedClientManager manager_{"ConnectedClientManager", ClientServices{&services_, &factory_}};
};

TEST_F(ConnectedClientManagerTest, IdsCountUpAndAreNeverReused) {
  EXPECT_FALSE(manager_.create_client());  // no configuration yet: no id is used up
  manager_.init(client_type(ClientManagerType::NORMAL));
  std::vector<std::shared_ptr<IConnectedClient>> clients;
  for (int i = 0; i < 3; ++i) {
    auto client = manager_.create_client();
    ASSERT_TRUE(client && *client);
    clients.push_back(*client);
  }
  for (uint64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[i]->get_id(), i + 1);
    EXPECT_EQ(clients[i]->get_instance_name(), "ConnectedClient_" + std::to_string(i + 1));
    EXPECT_EQ(manager_.get_client(i + 1), clients[i]);
  }
  manager_.remove_client(2);
  manager_.remove_client(99);  // never given out: nothing changes
  EXPECT_EQ(manager_.client_count(), 2u);
  EXPECT_FALSE(manager_.get_client(2));
  EXPECT_NE(capture_.contents().find("No client found with the id:  2"), std::string::npos);
  auto next = manager_.create_client();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->get_instance_name(), "ConnectedClient_4");
}

TEST_F(ConnectedClientManagerTest, MockClientsByConfiguration) {
  manager_.init(client_type(ClientManagerType::MOCK));
  auto client = manager_.create_client();
  ASSERT_TRUE(client && *client);
  EXPECT_EQ((*client)->get_instance_name(), "MockConnectedClient_1");
  EXPECT_TRUE(std::dynamic_pointer_cast<MockConnectedClient>(*client));
}

TEST_F(ConnectedClientManagerTest, UnknownClientTypeBuildsNothing) {
  manager_.init(client_type(static_cast<ClientManagerType>(5)));
  EXPECT_FALSE(manager_.create_client());
  EXPECT_NE(capture_.contents().find("Provide either MOCK or NORMAL as client type"),
            std::string::npos);
}

TEST(ClientManager, ProcessWideManager) {
  IConnectedClientManager* manager = get_client_manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager, get_client_manager());
  EXPECT_EQ(manager->get_instance_name(), "ConnectedClientManager");
}

}  // namespace
}  // namespace vlt::zeu::proxy::client_manager
