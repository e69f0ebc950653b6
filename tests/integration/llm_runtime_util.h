// The LLM runtime against the in-process service in end-to-end tests: what the chip computes for
// an LLM file of the build's sim-data, and a runtime configuration file that reaches a
// ServiceStack.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "conf_mgmnt/conf_test_util.h"
#include "platform/oxa2sim/fw/llm.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {

inline std::string models_dir() { return fakes::sim_data_dir() + "/models/"; }

// The chip's descriptor, the id limit, the vocabulary and the eos of a model file.
struct ChipModel {
  platform::oxa2sim::SimLlmDescriptor sim;
  uint32_t limit = 0;
  uint32_t vocab = 0;
  uint32_t eos = 0;
};

// Of the model file at `path`.
inline ChipModel chip_model_at(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  ChipModel model;
  if (bytes.size() < platform::oxa2sim::kSimLlmDescriptorOffset + sizeof(model.sim)) {
    ADD_FAILURE() << path;
    return model;
  }
  std::memcpy(&model.sim, bytes.data() + platform::oxa2sim::kSimLlmDescriptorOffset,
              sizeof(model.sim));
  std::memcpy(&model.vocab, bytes.data() + 0x6658, 4);
  std::memcpy(&model.eos, bytes.data() + 0x6674, 4);
  model.limit = platform::oxa2sim::ref::id_limit(model.sim, model.vocab);
  return model;
}

// Of the file `file` of the build's sim-data models.
inline ChipModel chip_model(const std::string& file) { return chip_model_at(models_dir() + file); }

// A runtime configuration file for `stack` over a socket file or TCP.
inline std::string write_config(const conf_mgmnt::testing::TempDir& dir, const ServiceStack& stack,
                                bool tcp, nlohmann::json model) {
  nlohmann::json config = std::move(model);
  if (tcp) {
    config["interface_type"] = "IPV4";
    config["interface_ip_address"] = "127.0.0.1";
    config["interface_port"] = std::to_string(stack.port());
  } else {
    config["interface_type"] = "SOCKET";
    config["interface_socket_file"] = stack.socket_path();
  }
  return dir.write("config.json", config.dump()).string();
}

}  // namespace vlt::zeu::integration
