/* A client of OxaProxyService: opens a session over the socket file and over TCP, exchanges
 * versions, registers a shared-memory buffer on the socket-file session, and closes.
 * Usage: oxa_demo [socket-file] [ipv4-address] [port] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <oxa/zq_api.h>

static const char* product_name(uint32_t id) {
  static const char* const kNames[] = {"proxy",     "pci_driver", "firmware", "cnn_model",
                                       "llm_model", "client_lib", "sysapi"};
  return id < sizeof(kNames) / sizeof(kNames[0]) ? kNames[id] : "other";
}

static int report(const char* what, int status) {
  printf("  %-36s %d %s\n", what, status, zq_stringify_status_code(status));
  return status;
}

static void print_versions(const zq_version_record* records, uint8_t count) {
  for (uint8_t i = 0; i < count; ++i) {
    printf("    %-12s %u.%u.%u.%u\n", product_name(records[i].product_id), records[i].version[0],
           records[i].version[1], records[i].version[2], records[i].version[3]);
  }
}

/* Runs the work of one session; returns the number of failed steps that must succeed. */
static int use_session(zq_session* session) {
  int failures = 0;
  zq_version_record* records = NULL;
  uint8_t count = 0;
  if (report("zq_retrieve_version_details", zq_retrieve_version_details(session, &records, &count)) ==
      ZQ_SUCCESS) {
    print_versions(records, count);
    zq_free_version_details(records);
  } else {
    ++failures;
  }
  records = NULL;
  count = 0;
  if (report("zq_exchange_current_version_details",
             zq_exchange_current_version_details(session, &records, &count)) == ZQ_SUCCESS) {
    print_versions(records, count);
    zq_free_version_details(records);
  } else {
    ++failures;
  }

  /* The service's endpoints: one per simulated chip it brought up. */
  zq_endpoint* list = NULL;
  int endpoints = 0;
  const int listed = zq_endpoint_get_list(session, &list, &endpoints);
  if (listed == 238) { /* no endpoint in service */
    printf("  %-36s %3d %s (the service has no endpoints)\n", "zq_endpoint_get_list", listed,
           zq_stringify_status_code(listed));
  } else if (report("zq_endpoint_get_list", listed) == ZQ_SUCCESS) {
    for (int i = 0; i < endpoints; ++i) {
      int state = -1;
      const int checked = zq_endpoint_check_status(session, &list[i], &state);
      printf("    endpoint mask 0x%llx: status %d %s, state %d%s\n",
             (unsigned long long)list[i].ep_mask, checked, zq_stringify_status_code(checked), state,
             state == 2 ? " (working)" : "");
      failures += checked != ZQ_SUCCESS;
    }
  } else {
    ++failures;
  }
  return failures;
}

/* Shared memory travels only over socket-file sessions: a sealed memfd is registered with the
 * service, which maps it, and is released again. Returns the number of failed steps. */
static int use_shared_memory(zq_session* session) {
  const int size = 1 << 20;
  const int fd = memfd_create("oxa_demo", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, size) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
    perror("  memfd");
    if (fd >= 0) {
      close(fd);
    }
    return 1;
  }
  int failures = 0;
  zq_shm_desc* desc = NULL;
  if (report("zq_shmfd_register (1 MiB memfd)",
             zq_shmfd_register(session, fd, size, 0, 0, &desc)) == ZQ_SUCCESS) {
    printf("    buffer id %llu\n", (unsigned long long)desc->buf_id);
    failures += report("zq_shmfd_unregister", zq_shmfd_unregister(desc)) != ZQ_SUCCESS;
  } else {
    ++failures;
  }
  close(fd);
  return failures;
}

int main(int argc, char** argv) {
  const char* socket_file = argc > 1 ? argv[1] : "oxa_proxy.sock";
  const char* address = argc > 2 ? argv[2] : "127.0.0.1";
  const int port = argc > 3 ? atoi(argv[3]) : 15000;
  int failures = 0;

  uint32_t version = 0;
  zq_get_client_lib_version(&version);
  printf("oxaclient %u.%u.%u.%u\n", version & 0xFF, (version >> 8) & 0xFF, (version >> 16) & 0xFF,
         version >> 24);

  zq_session* session = NULL;
  printf("session over the socket file %s\n", socket_file);
  if (report("zq_session_create_via_unix_socket",
             zq_session_create_via_unix_socket(socket_file, &session)) == ZQ_SUCCESS) {
    failures += use_session(session);
    failures += use_shared_memory(session);
    failures += report("zq_session_close", zq_session_close(session)) != ZQ_SUCCESS;
  } else {
    ++failures;
  }

  session = NULL;
  printf("session over TCP %s:%d\n", address, port);
  if (report("zq_session_create_via_tcp_ipv4_socket",
             zq_session_create_via_tcp_ipv4_socket(address, port, &session)) == ZQ_SUCCESS) {
    failures += use_session(session);
    failures += report("zq_session_close", zq_session_close(session)) != ZQ_SUCCESS;
  } else {
    ++failures;
  }

  printf("%s\n", failures == 0 ? "demo: done" : "demo: some steps failed");
  return failures == 0 ? 0 : 1;
}
