/* Export and exception markers of the public zq_ interface. */
#ifndef OXA_ZQ_EXPORT_H_
#define OXA_ZQ_EXPORT_H_

/* Shared libraries build with hidden visibility; only the zq_ functions are exported. */
#if defined(__GNUC__)
#define ZQ_API __attribute__((visibility("default")))
#else
#define ZQ_API
#endif

/* The zq_ functions never throw. */
#ifdef __cplusplus
#define ZQ_NOEXCEPT noexcept
#else
#define ZQ_NOEXCEPT
#endif

#endif /* OXA_ZQ_EXPORT_H_ */
