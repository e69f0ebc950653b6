/* A client of OxaProxyService: opens a session over the socket file and over TCP, exchanges
 * versions, registers a shared-memory buffer on the socket-file session, loads a vision model on
 * the first endpoint and runs one inference on it, and closes. The model (examples/vision_echo.json
 * made into a file by oxa-modelgen) is one the simulated chip computes as an echo of its input, so
 * the outputs can be checked here.
 * Usage: oxa_demo [socket-file] [ipv4-address] [port] [vision-model-file] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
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

/* An echo model's output k, byte j, is input byte (bytes of the outputs before k + j) modulo the
 * input's size. Returns the number of bytes that differ. */
static int echo_mismatches(const uint8_t* input, uint64_t input_size, zq_tensor_buffer* outputs,
                           int count) {
  int differ = 0;
  uint64_t before = 0;
  for (int k = 0; k < count; ++k) {
    const uint8_t* out = (const uint8_t*)outputs[k].base;
    for (uint64_t j = 0; j < outputs[k].size; ++j) {
      differ += out[j] != input[(before + j) % input_size];
    }
    before += outputs[k].size;
  }
  return differ;
}

/* Loads the vision model on the session's first endpoint and runs one inference with a known
 * input. Returns the number of failed steps. */
static int use_vision_model(zq_session* session, const char* path) {
  zq_endpoint* list = NULL;
  int endpoints = 0;
  if (zq_endpoint_get_list(session, &list, &endpoints) != ZQ_SUCCESS || endpoints < 1) {
    printf("  no endpoint to load %s on\n", path);
    return 1;
  }
  zq_model_t* model = NULL;
  if (report("zq_model_load_from_file", zq_model_load_from_file(session, &list[0], path,
                                                                 "vision_echo", 0, &model)) !=
      ZQ_SUCCESS) {
    return 1;
  }
  printf("    model id %u: %d input(s), %d output(s)\n", model->handle->model_id, model->num_inputs,
         model->num_outputs);
  int failures = 0;
  zq_tensor_buffer inputs[1];
  zq_tensor_buffer outputs[16];
  uint8_t* input = NULL;
  if (model->num_inputs != 1 || model->num_outputs < 1 || model->num_outputs > 16) {
    printf("  the demo expects one input and up to 16 outputs\n");
    zq_model_free_parameters(model);
    return 1;
  }
  const uint64_t input_size = model->inputs[0].size;
  input = malloc(input_size);
  for (uint64_t i = 0; i < input_size; ++i) {
    input[i] = (uint8_t)(i * 7 + 3);
  }
  inputs[0] = (zq_tensor_buffer){input, 0, input_size, 0};
  for (int k = 0; k < model->num_outputs; ++k) {
    const uint64_t size = model->outputs[k].output_buffer_size;
    outputs[k] = (zq_tensor_buffer){calloc(1, size), 0, size, 0};
  }
  zq_infer_request* request = NULL;
  if (report("zq_infer_sync", zq_infer_sync(session, &list[0], model, inputs, outputs, 30000, 0,
                                             &request)) == ZQ_SUCCESS) {
    const int differ = echo_mismatches(input, input_size, outputs, model->num_outputs);
    printf("    outputs %s the echo of the input (%d byte(s) differ)\n",
           differ == 0 ? "match" : "do not match", differ);
    if (request->stats != NULL) {
      printf("    hw_total_cycles %u\n", request->stats->hw_total_cycles);
    }
    failures += differ != 0;
  } else {
    ++failures;
  }
  if (request != NULL) {
    zq_infer_free(request);
  }
  for (int k = 0; k < model->num_outputs; ++k) {
    free(outputs[k].base);
  }
  free(input);
  zq_model_free_parameters(model);
  return failures;
}

int main(int argc, char** argv) {
  const char* socket_file = argc > 1 ? argv[1] : "oxa_proxy.sock";
  const char* address = argc > 2 ? argv[2] : "127.0.0.1";
  const int port = argc > 3 ? atoi(argv[3]) : 15000;
  const char* vision_model = argc > 4 ? argv[4] : NULL;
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
    if (vision_model != NULL) {
      failures += use_vision_model(session, vision_model);
    }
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
