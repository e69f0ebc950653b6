// Symbol visibility for the veltro-llm shared library: it is built with hidden visibility and
// marks only its public classes and functions for export.
#pragma once

#if defined(__GNUC__)
#define VELTRO_LLM_EXPORT __attribute__((visibility("default")))
#else
#define VELTRO_LLM_EXPORT
#endif
