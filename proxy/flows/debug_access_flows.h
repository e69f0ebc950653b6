// The flows that carry a client's debug requests: read or write one chip register (requests 120
// and 122), one 32-bit word of device memory (121, 123) or a block of device memory (124, 125) on
// the devices an endpoint bit mask names, answering with the value or data and the time the
// access took. The factory wraps them in the abortable decorator; the client's debug-access task
// calls init and run, run hands the flow itself to the device manager, whose task calls begin,
// wait and finish one flow at a time. A request the flow refuses in init (a block read above
// protocol::kMaxBlockReadSize, a block write whose payload is shorter than its size) still travels to that
// task, which answers it from finish without touching a device. An access a device refuses (a chip
// not ready or not responding) is answered with that device's status, never with the value or data
// it left behind. abort may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proxy/flows/endpoint_flows.h"

namespace vlt::zeu::proxy::flows {

class SondarAccessFlow : public DeviceQueryFlow,
                         public std::enable_shared_from_this<SondarAccessFlow> {
 public:
  enum class Access { kRegRead, kRegWrite, kMemRead, kMemWrite, kBlkRead, kBlkWrite };

  SondarAccessFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                   PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                   std::shared_ptr<IFlow> parent_flow, uint64_t work_id, ManagerPtr manager,
                   Access access, int32_t work_type, const char* logger_name);

  int run() override;
  int begin() override;
  int wait() override;
  int finish() override;
  int init() override;
  int32_t get_cycles() override { return 0; }

 protected:
  // The factory's flow of `access`: work type 20 plus the access's place in Access, and the
  // access's flow name as the logger.
  SondarAccessFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                   PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                   std::shared_ptr<IFlow> parent_flow, uint64_t work_id, ManagerPtr manager,
                   Access access);

 private:
  // The register read and the block flows keep their status through the steps; the others
  // answer 401 once failed or aborted.
  [[nodiscard]] bool keeps_status() const {
    return access_ == Access::kRegRead || access_ == Access::kBlkRead ||
           access_ == Access::kBlkWrite;
  }
  [[nodiscard]] bool is_block() const {
    return access_ == Access::kBlkRead || access_ == Access::kBlkWrite;
  }
  [[nodiscard]] bool ended_badly() {
    const FlowState state = get_state();
    return state == FLOW_FAILURE || state == FLOW_ABORTED;
  }
  // One access on `device`; returns the device call's status.
  [[nodiscard]] int access(device_manager::IDevice& device);

  const Access access_;
  uint64_t mask_ = 0;
  uint64_t address_ = 0;
  uint32_t size_ = 0;
  uint32_t value_ = 0;
  std::vector<uint8_t> buffer_;
  float elapsed_ms_ = 0;
  // The first failing device's status; the answer carries it.
  int32_t access_status_ = 0;
};

using SondarRegReadFlow = FlowOfKind<SondarAccessFlow, SondarAccessFlow::Access::kRegRead>;
using SondarRegWriteFlow = FlowOfKind<SondarAccessFlow, SondarAccessFlow::Access::kRegWrite>;
using SondarMemReadFlow = FlowOfKind<SondarAccessFlow, SondarAccessFlow::Access::kMemRead>;
using SondarMemWriteFlow = FlowOfKind<SondarAccessFlow, SondarAccessFlow::Access::kMemWrite>;
using SondarBlkReadFlow = FlowOfKind<SondarAccessFlow, SondarAccessFlow::Access::kBlkRead>;
using SondarBlkWriteFlow = FlowOfKind<SondarAccessFlow, SondarAccessFlow::Access::kBlkWrite>;

}  // namespace vlt::zeu::proxy::flows
