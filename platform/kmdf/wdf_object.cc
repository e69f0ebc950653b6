// Objects, contexts, the driver object and framework strings.
#include <algorithm>

#include "platform/kmdf/debug_print.h"
#include "platform/kmdf/driver_host.h"
#include "platform/kmdf/wdf.h"

namespace vlt::zeu::platform::kmdf {
namespace {

// Returned by WdfDriverRetrieveVersionString.
constexpr wchar_t kFrameworkVersion[] = L"Oxa user-mode driver framework 1.0";

}  // namespace

// Order: the cleanup callback (skipped if it already ran), then the destroy callback, then the
// primary context via DestroyAt if it was built in place or Destroy otherwise, then each added
// context.
WdfObjectRec::~WdfObjectRec() {
  cleanup();
  if (destroy_ != nullptr) {
    destroy_(this);
  }
  if (context_ != nullptr && context_type_ != nullptr) {
    if (context_inline_) {
      context_type_->DestroyAt(context_);
    } else {
      context_type_->Destroy(context_);
    }
  }
  for (auto& [info, context] : more_contexts_) {
    info->Destroy(context);
  }
}

// A null pointer changes nothing. Each call overwrites the callbacks and scope, but once a primary
// context exists, a later context type is ignored.
void WdfObjectRec::set_attributes(const WDF_OBJECT_ATTRIBUTES* attributes) {
  if (attributes == nullptr) {
    return;
  }
  cleanup_ = attributes->EvtCleanupCallback;
  destroy_ = attributes->EvtDestroyCallback;
  scope_ = attributes->SynchronizationScope;
  if (attributes->ContextTypeInfo != nullptr && context_ == nullptr) {
    context_type_ = attributes->ContextTypeInfo;
    // The context is built in place only when it fits kInlineContextBytes, needs no stricter
    // alignment than max_align_t, and both in-place hooks exist; otherwise Create allocates it.
    context_inline_ = context_type_->ContextSize <= kInlineContextBytes &&
                      context_type_->ContextAlignment <= alignof(std::max_align_t) &&
                      context_type_->CreateAt != nullptr && context_type_->DestroyAt != nullptr;
    context_ = context_inline_ ? context_type_->CreateAt(inline_context_) : context_type_->Create();
  }
}

// Types are matched by the identity of the type-info pointer: the primary context first, then the
// added ones.
void* WdfObjectRec::context(const WDF_OBJECT_CONTEXT_TYPE_INFO* info) const {
  if (info == nullptr) {
    return nullptr;
  }
  if (info == context_type_) {
    return context_;
  }
  for (const auto& [type, context] : more_contexts_) {
    if (type == info) {
      return context;
    }
  }
  return nullptr;
}

// Refuses a type the object already has, leaving *context untouched; otherwise the new context is
// kept until the destructor.
bool WdfObjectRec::add_context(const WDF_OBJECT_CONTEXT_TYPE_INFO* info, void** context) {
  if (this->context(info) != nullptr) {
    return false;
  }
  void* created = info->Create();
  more_contexts_.emplace_back(info, created);
  *context = created;
  return true;
}

// Runs the cleanup callback at most once, since destructors and WdfObjectDelete may all call it.
void WdfObjectRec::cleanup() {
  if (cleaned_) {
    return;
  }
  cleaned_ = true;
  if (cleanup_ != nullptr) {
    cleanup_(this);
  }
}

DriverRec::~DriverRec() {
  cleanup();
  // Strings are destroyed after the driver's own cleanup callback has run.
  strings.clear();
}

void* WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* info) {
  return object == nullptr ? nullptr : object->context(info);
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT object, PWDF_OBJECT_ATTRIBUTES attributes,
                                  PVOID* context) {
  if (object == nullptr || attributes == nullptr || attributes->ContextTypeInfo == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  void* created = nullptr;
  // On a duplicate type the existing context is still handed back, with STATUS_OBJECT_NAME_EXISTS.
  if (!object->add_context(attributes->ContextTypeInfo, &created)) {
    if (context != nullptr) {
      *context = object->context(attributes->ContextTypeInfo);
    }
    return STATUS_OBJECT_NAME_EXISTS;
  }
  if (context != nullptr) {
    *context = created;
  }
  return STATUS_SUCCESS;
}

// Only strings can be deleted here. Erasing the owning pointer from the driver's list destroys the
// string; its cleanup already ran above, so the destructor does not repeat it.
void WdfObjectDelete(WDFOBJECT object) {
  auto* string = dynamic_cast<StringRec*>(object);
  DriverRec* driver = DriverHost::instance().driver();
  if (string != nullptr && driver != nullptr) {
    string->cleanup();
    std::erase_if(driver->strings, [&](const auto& s) { return s.get() == string; });
    return;
  }
  // Devices, queues and DMA objects belong to their parents and go with them.
  DbgPrint("kmdf: WdfObjectDelete of an object the framework deletes itself (%p)\n",
           static_cast<void*>(object));
}

// raw is taken before the move because rec is empty afterwards. *driver is written only on
// success, so a failed registration leaves the caller's handle untouched.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path,
                         PWDF_OBJECT_ATTRIBUTES attributes, WDF_DRIVER_CONFIG* config,
                         WDFDRIVER* driver) {
  if (driver_object == nullptr || registry_path == nullptr || config == nullptr ||
      config->EvtDriverDeviceAdd == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  auto rec = std::make_unique<DriverRec>();
  rec->wdm_object = driver_object;
  rec->config = *config;
  rec->set_attributes(attributes);
  DriverRec* raw = rec.get();
  const NTSTATUS status = DriverHost::instance().register_driver(std::move(rec));
  if (NT_SUCCESS(status) && driver != nullptr) {
    *driver = raw;
  }
  return status;
}

WDFDRIVER WdfGetDriver() { return DriverHost::instance().driver(); }

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver) {
  return driver == nullptr ? nullptr : driver->wdm_object;
}

NTSTATUS WdfDriverRetrieveVersionString(WDFDRIVER driver, WDFSTRING string) {
  if (driver == nullptr || string == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Replaces any earlier text with the constant version string.
  string->text = kFrameworkVersion;
  return STATUS_SUCCESS;
}

// Strings belong to the registered driver, so creation fails without one. Length counts bytes;
// null text or a null buffer gives an empty string.
NTSTATUS WdfStringCreate(PCUNICODE_STRING text, PWDF_OBJECT_ATTRIBUTES attributes,
                         WDFSTRING* string) {
  DriverRec* driver = DriverHost::instance().driver();
  if (string == nullptr || driver == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  auto rec = std::make_unique<StringRec>();
  rec->set_attributes(attributes);
  if (text != nullptr && text->Buffer != nullptr) {
    rec->text.assign(text->Buffer, text->Length / sizeof(wchar_t));
  }
  *string = rec.get();
  driver->strings.push_back(std::move(rec));
  return STATUS_SUCCESS;
}

void WdfStringGetUnicodeString(WDFSTRING string, PUNICODE_STRING text) {
  if (string == nullptr || text == nullptr) {
    return;
  }
  // Buffer points into the string's own storage and stays valid only while that text is unchanged
  // and the string exists. MaximumLength equals Length, so no terminator is counted.
  text->Buffer = string->text.c_str();
  text->Length = static_cast<USHORT>(string->text.size() * sizeof(wchar_t));
  text->MaximumLength = text->Length;
}

}  // namespace vlt::zeu::platform::kmdf
