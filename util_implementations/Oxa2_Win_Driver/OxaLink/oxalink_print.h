// The driver's debug print: "[ERR][OxaLink-<version>:<function>:<line>]" or "[INF][...]" in
// front of the text, a newline after it.
#pragma once

#include "platform/kmdf/debug_print.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_public.h"

// `format` is joined to the prefix by string-literal concatenation, so it must be a literal.
// __VA_OPT__ drops the comma when no arguments follow, which lets OXALINK_ERR("text") compile.
#define OXALINK_ERR(format, ...)                                                       \
  ::vlt::zeu::platform::kmdf::DbgPrint("[ERR][OxaLink-%s:%s:%d]" format "\n",          \
                                       ::vlt::zeu::oxalink::kOxaLinkVersion, __func__, \
                                       __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// Same layout as OXALINK_ERR with the INF tag. For example, OXALINK_INF("n %d", 5) in a function f
// prints "[INF][OxaLink-<version>:f:<line>]n 5" and a newline.
#define OXALINK_INF(format, ...)                                                       \
  ::vlt::zeu::platform::kmdf::DbgPrint("[INF][OxaLink-%s:%s:%d]" format "\n",          \
                                       ::vlt::zeu::oxalink::kOxaLinkVersion, __func__, \
                                       __LINE__ __VA_OPT__(, ) __VA_ARGS__)
