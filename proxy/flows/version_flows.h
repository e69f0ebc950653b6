// The flows that answer a client's version requests: ClientVersionValidateFlow (request 26)
// checks the client library's version against the built-in compatibility table,
// VersionExchangeFlow (request 11) answers the running components' versions with the client's
// own, VersionGetFlow (request 10) answers every supported version. The connection's dispatch
// makes them and steps them whole (step_flow_inline) on the loop thread; they read copies of the
// device manager's version tables and are never queued, so only that thread calls them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/logger_facade.h"
#include "common/utils/version.h"
#include "proxy/flows/base_flow.h"

namespace vlt::zeu::proxy::flows {

// One version entry of an answer: product name and version.
using ProductVersion = std::pair<std::string, utils::PackedVersion>;

// The payload of the answers to requests 10 and 11: the entry count (one byte), then per entry
// the product's id (the device manager's get_product_id) and its four version bytes. 0, or 201
// when the entries do not fit the count byte (nothing is written then).
[[nodiscard]] int build_version_payload(const std::vector<ProductVersion>& entries,
                                        PayloadPtr* out);

// The steps the three flows share. init already ends the flow in FLOW_SUCCESS, so every later
// request for that state is refused and logged.
class VersionFlow : public BaseFlow {
 public:
  // Takes the start time; logs ": flow is in init state"; FLOW_SUCCESS; 0.
  int init() override;
  // Each logs ": flow is in <step> state", asks for FLOW_SUCCESS again and returns 0.
  int run() override;
  int begin() override;
  int wait() override;
  // FLOW_ABORTED; logs ": flow is in abort state"; takes the finish time; 0.
  int abort() override;
  // Milliseconds from init's start time to the finish time.
  int32_t get_cycles() override;

 protected:
  VersionFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
              PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
              std::shared_ptr<IFlow> parent_flow, uint64_t work_id, int32_t work_type,
              const std::string& logger_name);

  // The client's version from the first 4 payload bytes; the bounded copy's code when the
  // payload is shorter.
  [[nodiscard]] int copy_client_version(utils::PackedVersion* version) const;
  // Sends `status` with no payload after a payload that holds no version; returns `status`.
  int refuse_short_payload(int status);
  // Sets FLOW_SUCCESS and takes the finish time once the request is answered.
  void end_answered();

  logger::LoggerFacade& log() { return *logger_; }

 private:
  // Logs `text` after the instance name, asks for FLOW_SUCCESS; 0.
  int step(const char* text);

  logger::LoggerPtr logger_;
  std::chrono::steady_clock::time_point start_time_;
  std::chrono::steady_clock::time_point finish_time_;
};

class ClientVersionValidateFlow : public VersionFlow,
                                  public std::enable_shared_from_this<ClientVersionValidateFlow> {
 public:
  static constexpr int32_t kWorkType = 27;

  ClientVersionValidateFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                            PayloadPtr payload,
                            std::shared_ptr<client_manager::IConnectedClient> client,
                            std::shared_ptr<IFlow> parent_flow, uint64_t work_id);

  // Answers 0 when the supported "client_lib" versions hold the client's major version, else 300
  // (ZQ_CLIENT_VERSION_MISMATCH); no payload either way; returns 0. A payload shorter than 4
  // bytes is answered with 201 (ZQ_INVALID_VALUE), which is also returned.
  int finish() override;
};

class VersionExchangeFlow : public VersionFlow,
                            public std::enable_shared_from_this<VersionExchangeFlow> {
 public:
  static constexpr int32_t kWorkType = 28;

  VersionExchangeFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                      PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                      std::shared_ptr<IFlow> parent_flow, uint64_t work_id);

  // Answers the current versions, with "client_lib" = the client's version unless the table has
  // that product, in product-name order; returns 0. A payload shorter than 4 bytes is answered
  // with 201 (ZQ_INVALID_VALUE), which is also returned.
  int finish() override;
};

class VersionGetFlow : public VersionFlow, public std::enable_shared_from_this<VersionGetFlow> {
 public:
  static constexpr int32_t kWorkType = 29;

  VersionGetFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                 PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                 std::shared_ptr<IFlow> parent_flow, uint64_t work_id);

  // Asks for FLOW_INIT first (refused and logged), then the common init.
  int init() override;
  // Answers every supported version, products in name order and each product's versions in
  // table order; the send's result becomes the flow's status; returns 0.
  int finish() override;
};

}  // namespace vlt::zeu::proxy::flows
