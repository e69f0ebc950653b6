// An inference as the device runtime carries it: submitted to the chip, waited for, finished.
// The runtime's submitter task calls submit, its waiter task wait and then finish, one item at a
// time; implementations say what else may touch them.
#pragma once

#include "proxy/lb/i_work_item.h"

namespace vlt::zeu::oxadevice::oxa2device {

class IInferenceWorkItem : public proxy::lb::IWorkItem {
 public:
  // Each: 0 or a status.
  virtual int submit() = 0;
  virtual int wait() = 0;
  virtual int finish() = 0;
};

}  // namespace vlt::zeu::oxadevice::oxa2device
