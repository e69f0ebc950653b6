#include "proxy/device_manager/device_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging/log_capture.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

using logger::testing::LogFileCapture;
using utils::PackedVersion;

TEST(DeviceManagerVersions, ProductIdsByName) {
  DeviceManager manager("DeviceManager");
  const std::pair<const char*, int> cases[] = {
      {"proxy", 0},      {"pci_driver", 1}, {"firmware", 2}, {"cnn_model", 3}, {"llm_model", 4},
      {"client_lib", 5}, {"sysapi", 6},     {"", -1},        {"Proxy", -1},    {"client_lib ", -1},
  };
  for (const auto& [name, id] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(manager.get_product_id(name), id);
  }
}

TEST(DeviceManagerVersions, InitRecordsTheOwnComponentsAndLoadsTheSupportedTableOnce) {
  LogFileCapture capture;
  DeviceManager manager("DeviceManager");
  EXPECT_TRUE(manager.get_supported_versions().empty());
  EXPECT_TRUE(manager.get_current_versions().empty());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    manager.init({});
    const auto& current = manager.get_current_versions();
    ASSERT_EQ(current.size(), 2u);
    ASSERT_TRUE(current.at("proxy") && current.at("sysapi"));
    EXPECT_EQ(*current.at("proxy"), (PackedVersion{1, 1, 0, 1}));
    EXPECT_EQ(*current.at("sysapi"), (PackedVersion{1, 1, 56, 0}));

    // The built-in table, loaded afresh by every init.
    const auto& supported = manager.get_supported_versions();
    std::vector<std::string> products;
    for (const auto& [product, versions] : supported) {
      products.push_back(product);
    }
    EXPECT_EQ(products, (std::vector<std::string>{"client_lib", "cnn_model", "firmware",
                                                  "llm_model", "pci_driver", "proxy"}));
    EXPECT_EQ(supported.at("client_lib"), std::vector<PackedVersion>{(PackedVersion{1, 0, 0, 0})});
  }
  const std::string text = capture.contents();
  EXPECT_NE(text.find("product: proxy    current version: 1.1.0.1"), std::string::npos);
  EXPECT_NE(text.find("product: sysapi    current version: 1.1.56.0"), std::string::npos);
  EXPECT_NE(text.find("number of products with supported product versions: 6"), std::string::npos);
  EXPECT_NE(text.find("   supported version: 1 . 0 . 4 . 0"), std::string::npos);
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
