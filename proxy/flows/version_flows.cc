/*
 * Answers the three version requests. Each flow's init and middle steps only log and set
 * FLOW_SUCCESS; finish does the work by reading the device manager's version tables, sending one
 * response and ending the flow with end_answered. build_version_payload turns product/version
 * pairs into the encoded answer for the exchange and get requests. A payload too short to hold the
 * client's version is answered at once through refuse_short_payload. Warnings about incompatible
 * client versions go through two process-wide repeated lines shared by every validate flow.
 */
#include "proxy/flows/version_flows.h"

#include <oxa/zq_status.h>

#include <map>
#include <sstream>

#include "common/utils/bounded_copy.h"
#include "proxy/device_manager/device_manager.h"

namespace vlt::zeu::proxy::flows {
namespace {

// The product name under which the client library's own version is looked up and reported.
constexpr char kClientLib[] = "client_lib";

// Every session's first request is its version's check: a client library of another minor version
// (the one shipped with this service among them) has its warning written at most once a period,
// however fast sessions come and go. Never destroyed: a flow may end while the process exits.
logger::RepeatedLine& other_minor_line() {
  static auto* const line = new logger::RepeatedLine;
  return *line;
}
// A client of another major version is refused; it may ask again at once, and again.
logger::RepeatedLine& other_major_line() {
  // Shared by every validate flow, like the minor-version line, so its limit holds across
  // sessions.
  static auto* const line = new logger::RepeatedLine;
  return *line;
}

// "major.minor.patch.build".
std::string dotted(const utils::PackedVersion& v) {
  std::ostringstream os;
  os << int{v.major} << '.' << int{v.minor} << '.' << int{v.patch} << '.' << int{v.patch_minor};
  return os.str();
}

}  // namespace

int build_version_payload(const std::vector<ProductVersion>& entries, PayloadPtr* out) {
  // Fetched once, outside the loop, for the product-id lookups.
  const auto manager = device_manager::get_device_manager();
  std::vector<protocol::VersionRecord> records;
  records.reserve(entries.size());
  for (const auto& [product, version] : entries) {
    // The product name is replaced by the device manager's numeric id, and the four version fields
    // are copied in order.
    records.push_back({static_cast<uint32_t>(manager->get_product_id(product)),
                       {version.major, version.minor, version.patch, version.patch_minor}});
  }
  auto bytes = std::make_shared<transporter::PayloadBytes>();
  // On an encoding failure its code is returned, and *out is left as it was because it is assigned
  // only after success.
  if (const int rc = protocol::encode_version_list(records, bytes.get()); rc != ZQ_SUCCESS) {
    return rc;
  }
  *out = std::move(bytes);
  return ZQ_SUCCESS;
}

VersionFlow::VersionFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                         PayloadPtr payload,
                         std::shared_ptr<client_manager::IConnectedClient> client,
                         std::shared_ptr<IFlow> parent_flow, uint64_t work_id, int32_t work_type,
                         const std::string& logger_name)
    : BaseFlow(std::move(instance_name), std::move(request), std::move(payload), std::move(client),
               std::move(parent_flow), work_id, work_type, nullptr),
      logger_(logger::get_logger(logger_name)) {}

int VersionFlow::init() {
  start_time_ = std::chrono::steady_clock::now();
  logger_->debug(get_instance_name(), ": flow is in init state");
  set_state(FLOW_SUCCESS);
  return 0;
}

int VersionFlow::run() { return step(": flow is in run state"); }

int VersionFlow::begin() { return step(": flow is in begin state"); }

int VersionFlow::wait() { return step(": flow is in wait state"); }

int VersionFlow::step(const char* text) {
  logger_->debug(get_instance_name(), text);
  set_state(FLOW_SUCCESS);
  return 0;
}

int VersionFlow::abort() {
  set_state(FLOW_ABORTED);
  logger_->debug(get_instance_name(), ": flow is in abort state");
  // Abort also takes the finish time, so get_cycles covers an aborted flow up to its abort.
  finish_time_ = std::chrono::steady_clock::now();
  return 0;
}

int32_t VersionFlow::get_cycles() {
  logger_->debug(get_instance_name(), ": compute total flow execution time");
  // For example, init at t and end_answered at t + 35 ms give 35.
  return static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(finish_time_ - start_time_).count());
}

int VersionFlow::copy_client_version(utils::PackedVersion* version) const {
  const auto& bytes = payload();
  // With no payload, the copy gets a null source of size 0, so an absent payload counts as one
  // shorter than the version and gets the bounded copy's failure code.
  return utils::vlt_memcpy(version, sizeof(*version), bytes ? bytes->data() : nullptr,
                           bytes ? bytes->size() : 0, sizeof(*version));
}

int VersionFlow::refuse_short_payload(int status) {
  // Answered, so that the client does not wait out its time-out for a request that cannot be
  // served.
  set_status(status);
  (void)send_response(status, nullptr);
  end_answered();
  return status;
}

void VersionFlow::end_answered() {
  set_state(FLOW_SUCCESS);
  finish_time_ = std::chrono::steady_clock::now();
}

ClientVersionValidateFlow::ClientVersionValidateFlow(
    std::string instance_name, std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent_flow,
    uint64_t work_id)
    : VersionFlow(std::move(instance_name), std::move(request), std::move(payload),
                  std::move(client), std::move(parent_flow), work_id, kWorkType,
                  "ClientVersionValidateFlow") {}

int ClientVersionValidateFlow::finish() {
  utils::PackedVersion version{};
  if (const int rc = copy_client_version(&version); rc != 0) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(log(), logger::kError, "vlt_memcpy failed");
    // Here the error code is returned, unlike the answered mismatch path, which returns 0.
    return refuse_short_payload(ZQ_INVALID_VALUE);
  }
  log().debug("client with version", dotted(version), "under validation");

  const utils::VersionTable supported =
      device_manager::get_device_manager()->get_supported_versions();
  const auto it = supported.find(kClientLib);
  // With no "client_lib" row, the compatibility check is given an empty list.
  const std::vector<utils::PackedVersion> allowed =
      it != supported.end() ? it->second : std::vector<utils::PackedVersion>{};
  int32_t status = ZQ_SUCCESS;
  // Both repeated lines are passed, so minor- and major-version warnings are limited across every
  // session rather than per flow.
  if (!utils::is_version_compatible(allowed, version, log(), &other_minor_line(),
                                    &other_major_line())) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(log(), logger::kError, get_instance_name(),
                     ": client version is not supported");
    // Only the answered status changes: the flow still ends in success and finish returns 0, since
    // the client was answered.
    status = ZQ_CLIENT_VERSION_MISMATCH;
  }
  (void)send_response(status, nullptr);
  end_answered();
  return 0;
}

VersionExchangeFlow::VersionExchangeFlow(std::string instance_name,
                                         std::shared_ptr<protocol::proxy_req> request,
                                         PayloadPtr payload,
                                         std::shared_ptr<client_manager::IConnectedClient> client,
                                         std::shared_ptr<IFlow> parent_flow, uint64_t work_id)
    : VersionFlow(std::move(instance_name), std::move(request), std::move(payload),
                  std::move(client), std::move(parent_flow), work_id, kWorkType,
                  "VersionExchangeFlow") {}

int VersionExchangeFlow::finish() {
  utils::PackedVersion version{};
  if (const int rc = copy_client_version(&version); rc != 0) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(log(), logger::kError,
                     "vlt_memcpy failed to copy client version data, status:", rc);
    return refuse_short_payload(ZQ_INVALID_VALUE);
  }
  log().debug("client with", dotted(version), "connected");

  // Ordered by product name, like the table it copies.
  std::map<std::string, utils::PackedVersion> current;
  for (const auto& [product, recorded] :
       device_manager::get_device_manager()->get_current_versions()) {
    // Products whose current version is not recorded are left out of the answer.
    if (recorded) {
      current.emplace(product, *recorded);
    }
  }
  // emplace does not overwrite, so a "client_lib" row already in the table wins over the client's
  // version.
  current.emplace(kClientLib, version);  // kept when the table has the product already

  PayloadPtr bytes;
  // The sorted map is copied into the entry vector, so entries go out in product-name order.
  if (const int rc = build_version_payload({current.begin(), current.end()}, &bytes); rc != 0) {
    OXA_LOG_REPEATED(log(), logger::kError, "vlt_memcpy failed to copy prod_count, status:", rc);
    // On an encode failure the client is not answered: the code is returned and the flow is not
    // ended.
    return rc;
  }
  (void)send_response(ZQ_SUCCESS, std::move(bytes));
  end_answered();
  return 0;
}

VersionGetFlow::VersionGetFlow(std::string instance_name,
                               std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                               std::shared_ptr<client_manager::IConnectedClient> client,
                               std::shared_ptr<IFlow> parent_flow, uint64_t work_id)
    : VersionFlow(std::move(instance_name), std::move(request), std::move(payload),
                  std::move(client), std::move(parent_flow), work_id, kWorkType, "VersionGetFlow") {
}

int VersionGetFlow::init() {
  set_state(FLOW_INIT);
  return VersionFlow::init();
}

int VersionGetFlow::finish() {
  const utils::VersionTable supported =
      device_manager::get_device_manager()->get_supported_versions();
  std::vector<ProductVersion> entries;
  // Every version of every product becomes one entry. For example, product a with two versions and
  // b with one give entries a, a, b, three in all.
  for (const auto& [product, versions] : supported) {
    for (const auto& version : versions) {
      entries.emplace_back(product, version);
    }
  }
  log().debug("prod_count:", entries.size());

  PayloadPtr bytes;
  if (const int rc = build_version_payload(entries, &bytes); rc != 0) {
    OXA_LOG_REPEATED(log(), logger::kError, "vlt_memcpy failed to copy prod_count, status:", rc);
    // Unlike the exchange flow, the failure code is also kept as the flow's status; nothing is
    // sent.
    set_status(rc);
    return rc;
  }
  // A failed send therefore shows in get_status, while finish still returns 0.
  set_status(send_response(ZQ_SUCCESS, std::move(bytes)));
  end_answered();
  return 0;
}

}  // namespace vlt::zeu::proxy::flows
