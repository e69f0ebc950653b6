/* The C inference example: a client of OxaProxyService written against the public zq_ interface
 * alone (<oxa/zq_api.h>, liboxaclient). It opens a session, lists the endpoints, loads a vision
 * model on all of them, sizes its buffers from the model record, runs COUNT synchronous
 * inferences, then COUNT asynchronous ones waited for together, then (on a socket-file session)
 * one inference whose tensors lie in a sealed memfd registered with the service and one whose
 * tensors lie in a sealed memfd passed with the request itself, unloads the model and closes. Every call is printed with its status name; every inference with a digest of its
 * outputs and its statistics. The exit status is 0 when every step succeeded, 1 otherwise.
 *
 * Usage: oxa_demo [SOCKET_FILE | HOST:PORT] [VISION_MODEL_FILE] [COUNT]
 *   defaults: oxa_proxy.sock, sim-data/models/vision_pattern.blob (both as the service run from the
 *   build directory has them), 4.
 *
 * Inputs are a fixed pattern so that runs can be compared: byte j of inference n (over the model's
 * inputs one after another) is (7j + 13n + 1) mod 256. The digest is FNV-1a (32 bits, basis
 * 0x811C9DC5, prime 0x01000193) over the outputs one after another. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <oxa/zq_api.h>

enum { kTimeoutMs = 30000, kMaxCount = 64 };

static int report(const char* what, int status) {
  printf("  %-38s %3d %s\n", what, status, zq_stringify_status_code(status));
  return status;
}

static uint32_t fnv1a(uint32_t hash, const uint8_t* bytes, uint64_t size) {
  for (uint64_t i = 0; i < size; ++i) {
    hash = (hash ^ bytes[i]) * 0x01000193u;
  }
  return hash;
}

/* One inference's tensors in host memory (kind 0), sized from the model record. */
typedef struct Tensors {
  zq_tensor_buffer* inputs;
  zq_tensor_buffer* outputs;
} Tensors;

static void fill_input(uint8_t* bytes, uint64_t size, uint64_t first, int n) {
  for (uint64_t j = 0; j < size; ++j) {
    bytes[j] = (uint8_t)(7 * (first + j) + 13 * (uint64_t)n + 1);
  }
}

static int make_tensors(const zq_model_t* model, int n, Tensors* t) {
  t->inputs = calloc((size_t)model->num_inputs, sizeof(zq_tensor_buffer));
  t->outputs = calloc((size_t)model->num_outputs, sizeof(zq_tensor_buffer));
  if (t->inputs == NULL || t->outputs == NULL) {
    return 0;
  }
  uint64_t first = 0;
  for (int k = 0; k < model->num_inputs; ++k) {
    const uint64_t size = model->inputs[k].size;
    t->inputs[k] = (zq_tensor_buffer){malloc(size ? size : 1), 0, size, 0};
    if (t->inputs[k].base == NULL) {
      return 0;
    }
    fill_input(t->inputs[k].base, size, first, n);
    first += size;
  }
  for (int k = 0; k < model->num_outputs; ++k) {
    const uint64_t size = model->outputs[k].output_buffer_size;
    t->outputs[k] = (zq_tensor_buffer){calloc(1, size ? size : 1), 0, size, 0};
    if (t->outputs[k].base == NULL) {
      return 0;
    }
  }
  return 1;
}

static void free_tensors(const zq_model_t* model, Tensors* t) {
  for (int k = 0; t->inputs != NULL && k < model->num_inputs; ++k) {
    free(t->inputs[k].base);
  }
  for (int k = 0; t->outputs != NULL && k < model->num_outputs; ++k) {
    free(t->outputs[k].base);
  }
  free(t->inputs);
  free(t->outputs);
  t->inputs = t->outputs = NULL;
}

static uint32_t host_digest(const zq_model_t* model, const Tensors* t) {
  uint32_t hash = 0x811C9DC5u;
  for (int k = 0; k < model->num_outputs; ++k) {
    hash = fnv1a(hash, t->outputs[k].base, t->outputs[k].size);
  }
  return hash;
}

/* One line per finished inference: which one, the endpoint that ran it, the digest and the
 * statistics the service sent. */
static void print_inference(const char* kind, int n, const zq_infer_request* request,
                            uint32_t digest) {
  printf("    inference %d (%s): endpoint 0x%llx, output digest 0x%08x", n, kind,
         request->endpoint != NULL ? (unsigned long long)request->endpoint->ep_mask : 0ULL, digest);
  if (request->stats != NULL) {
    const zq_infer_stats* s = request->stats;
    printf(", %u cycles, latency %.1f us, transfers in %.3f ms / out %.3f ms, served %u",
           s->hw_total_cycles, (double)s->latency, (double)s->in_xfer_time,
           (double)s->out_xfer_time, s->value44);
  }
  printf("\n");
}

static int list_endpoints(zq_session* session) {
  zq_endpoint* list = NULL;
  int count = 0;
  if (report("zq_endpoint_get_list", zq_endpoint_get_list(session, &list, &count)) != ZQ_SUCCESS) {
    return 1;
  }
  int failures = count < 1;
  for (int i = 0; i < count; ++i) {
    int state = -1;
    const int checked = zq_endpoint_check_status(session, &list[i], &state);
    printf("    endpoint 0x%llx: zq_endpoint_check_status %d %s, state %d%s\n",
           (unsigned long long)list[i].ep_mask, checked, zq_stringify_status_code(checked), state,
           state == 2 ? " (working)" : "");
    failures += checked != ZQ_SUCCESS;
  }
  return failures;
}

static int run_sync(zq_session* session, zq_endpoint* endpoints, zq_model_t* model, int count) {
  int failures = 0;
  for (int n = 0; n < count; ++n) {
    Tensors t = {NULL, NULL};
    if (!make_tensors(model, n, &t)) {
      printf("  out of memory\n");
      free_tensors(model, &t);
      return failures + 1;
    }
    zq_infer_request* request = NULL;
    if (report("zq_infer_sync", zq_infer_sync(session, endpoints, model, t.inputs, t.outputs,
                                              kTimeoutMs, 0, &request)) == ZQ_SUCCESS) {
      print_inference("sync", n, request, host_digest(model, &t));
    } else {
      ++failures;
    }
    if (request != NULL) {
      (void)zq_infer_free(request);
    }
    free_tensors(model, &t);
  }
  return failures;
}

/* COUNT inferences sent at once, then waited for together. */
static int run_async(zq_session* session, zq_endpoint* endpoints, zq_model_t* model, int count) {
  Tensors tensors[kMaxCount];
  zq_infer_request* requests[kMaxCount];
  zq_infer_request* finished[kMaxCount];
  int failures = 0;
  int sent = 0;
  memset(tensors, 0, sizeof(tensors));
  for (int i = 0; i < count; ++i) {
    const int n = count + i;
    requests[i] = NULL;
    if (!make_tensors(model, n, &tensors[i])) {
      printf("  out of memory\n");
      ++failures;
      break;
    }
    if (report("zq_infer_async", zq_infer_async(session, endpoints, model, tensors[i].inputs,
                                                tensors[i].outputs, 0, &requests[i])) !=
        ZQ_SUCCESS) {
      ++failures;
      break;
    }
    ++sent;
  }
  int done = 0;
  if (sent > 0 &&
      report("zq_infer_wait_for_all_completion",
             zq_infer_wait_for_all_completion(session, requests, sent, kTimeoutMs, finished,
                                              &done)) != ZQ_SUCCESS) {
    ++failures;
  }
  for (int i = 0; i < sent; ++i) {
    /* state 2: completed; anything else did not deliver outputs. */
    if (requests[i]->state == 2) {
      print_inference("async", count + i, requests[i], host_digest(model, &tensors[i]));
    } else {
      printf("    inference %d (async): state %d, no outputs\n", count + i, requests[i]->state);
      ++failures;
    }
    (void)zq_infer_free(requests[i]);
  }
  for (int i = 0; i < count; ++i) {
    free_tensors(model, &tensors[i]);
  }
  return failures;
}

/* Room for a descriptor number in decimal, the handle text of a kind-2 tensor. */
enum { kHandleTextSize = 16 };

/* One inference whose input and outputs lie in a sealed memfd: registered with the service once
 * (tensors of kind 1), or passed with the request (kind 2, each tensor naming a descriptor by its
 * number as decimal text). Either way nothing but the request itself crosses the socket and only
 * the statistics come back. zq_infer_free closes the handles of a kind-2 inference's inputs, so
 * they are passed as copies of the memfd descriptor. */
static int run_memfd(zq_session* session, zq_endpoint* endpoints, zq_model_t* model, int n,
                     int kind) {
  const int tensor_count = model->num_inputs + model->num_outputs;
  uint64_t* offsets = calloc((size_t)tensor_count, sizeof(uint64_t));
  zq_tensor_buffer* tensors = calloc((size_t)tensor_count, sizeof(zq_tensor_buffer));
  char(*texts)[kHandleTextSize] = calloc((size_t)tensor_count, kHandleTextSize);
  if (offsets == NULL || tensors == NULL || texts == NULL) {
    free(offsets);
    free(tensors);
    free(texts);
    return 1;
  }
  /* Each tensor at a 64-byte boundary, inputs first. */
  uint64_t size = 0;
  for (int k = 0; k < tensor_count; ++k) {
    offsets[k] = size;
    const uint64_t bytes = k < model->num_inputs
                               ? model->inputs[k].size
                               : model->outputs[k - model->num_inputs].output_buffer_size;
    size += (bytes + 63) / 64 * 64;
  }
  int failures = 1;
  uint8_t* base = MAP_FAILED;
  zq_shm_desc* desc = NULL;
  const int fd = memfd_create("oxa_demo", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || size > INT32_MAX || ftruncate(fd, (off_t)size) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0 ||
      (base = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
    printf("  memfd of %llu bytes: %s\n", (unsigned long long)size, strerror(errno));
  } else if (kind == 2 ||
             report("zq_shmfd_register", zq_shmfd_register(session, fd, (int)size, 0, 0, &desc)) ==
                 ZQ_SUCCESS) {
    uint64_t first = 0;
    int ready = 1;
    for (int k = 0; k < tensor_count; ++k) {
      const int input = k < model->num_inputs;
      const uint64_t bytes = input ? model->inputs[k].size
                                   : model->outputs[k - model->num_inputs].output_buffer_size;
      void* base_of_tensor = desc;
      if (kind == 2) {
        const int handle = input ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : fd;
        ready = ready && handle >= 0;
        snprintf(texts[k], kHandleTextSize, "%d", handle);
        base_of_tensor = texts[k];
      }
      tensors[k] = (zq_tensor_buffer){base_of_tensor, offsets[k], bytes, kind};
      if (input) {
        fill_input(base + offsets[k], bytes, first, n);
        first += bytes;
      }
    }
    zq_infer_request* request = NULL;
    if (ready &&
        report(kind == 2 ? "zq_infer_sync (passed memfd handles)" : "zq_infer_sync (memfd tensors)",
               zq_infer_sync(session, endpoints, model, tensors, tensors + model->num_inputs,
                             kTimeoutMs, 0, &request)) == ZQ_SUCCESS) {
      uint32_t hash = 0x811C9DC5u;
      for (int k = model->num_inputs; k < tensor_count; ++k) {
        hash = fnv1a(hash, base + offsets[k], tensors[k].size);
      }
      print_inference(kind == 2 ? "handles" : "memfd", n, request, hash);
      failures = 0;
    }
    if (request != NULL) {
      (void)zq_infer_free(request); /* kind 2: closes the inputs' copies */
    } else if (kind == 2) {
      for (int k = 0; k < model->num_inputs; ++k) {
        const int handle = atoi(texts[k]);
        if (handle >= 0 && handle != fd) {
          close(handle);
        }
      }
    }
    if (kind == 1) {
      failures += report("zq_shmfd_unregister", zq_shmfd_unregister(desc)) != ZQ_SUCCESS;
    }
  }
  if (base != MAP_FAILED) {
    munmap(base, size);
  }
  if (fd >= 0) {
    close(fd);
  }
  free(offsets);
  free(tensors);
  free(texts);
  return failures;
}

static void print_model(const zq_model_t* model) {
  printf("    model id %u, %d input(s), %d output(s)\n", model->handle->model_id,
         model->num_inputs, model->num_outputs);
  for (int k = 0; k < model->num_inputs; ++k) {
    printf("      input  %-12s %u bytes\n", model->inputs[k].name ? model->inputs[k].name : "",
           model->inputs[k].size);
  }
  for (int k = 0; k < model->num_outputs; ++k) {
    printf("      output %-12s %u bytes\n", model->outputs[k].name ? model->outputs[k].name : "",
           model->outputs[k].output_buffer_size);
  }
}

static int run_model(zq_session* session, const char* path, int count, int socket_file) {
  zq_endpoint* all = NULL;
  if (report("zq_endpoint_get_default_group", zq_endpoint_get_default_group(session, 0, &all)) !=
      ZQ_SUCCESS) {
    return 1;
  }
  printf("    all endpoints: mask 0x%llx, %d endpoint(s)\n", (unsigned long long)all->ep_mask,
         all->num_ep);
  zq_model_t* model = NULL;
  printf("  loading %s\n", path);
  if (report("zq_model_load_from_file",
             zq_model_load_from_file(session, all, path, "oxa_demo", 0, &model)) != ZQ_SUCCESS) {
    return 1;
  }
  print_model(model);
  int failures = 0;
  if (model->kind != 1 || model->num_inputs < 1 || model->num_outputs < 1) {
    printf("  %s is not a vision model with inputs and outputs\n", path);
    ++failures;
  } else {
    failures += run_sync(session, all, model, count);
    failures += run_async(session, all, model, count);
    if (socket_file) {
      failures += run_memfd(session, all, model, 2 * count, 1);
      failures += run_memfd(session, all, model, 2 * count + 1, 2);
    } else {
      printf("  (memfd tensors travel over socket-file sessions only: skipped over TCP)\n");
    }
  }
  /* A successful unload frees the record; a failed one leaves it to be freed here. */
  if (report("zq_model_unload", zq_model_unload(model)) != ZQ_SUCCESS) {
    ++failures;
    (void)zq_model_free_parameters(model);
  }
  return failures;
}

/* "HOST:PORT" (no '/') is a TCP address; anything else a socket file. */
static int parse_tcp(const char* target, char* host, size_t host_size, int* port) {
  const char* colon = strrchr(target, ':');
  if (colon == NULL || strchr(target, '/') != NULL || (size_t)(colon - target) >= host_size ||
      colon == target) {
    return 0;
  }
  char* end = NULL;
  const long value = strtol(colon + 1, &end, 10);
  if (*(colon + 1) == '\0' || *end != '\0' || value < 1 || value > 65535) {
    return 0;
  }
  memcpy(host, target, (size_t)(colon - target));
  host[colon - target] = '\0';
  *port = (int)value;
  return 1;
}

int main(int argc, char** argv) {
  const char* target = argc > 1 ? argv[1] : "oxa_proxy.sock";
  const char* model_path = argc > 2 ? argv[2] : "sim-data/models/vision_pattern.blob";
  const int count = argc > 3 ? atoi(argv[3]) : 4;
  if (argc > 4 || count < 1 || count > kMaxCount) {
    fprintf(stderr, "usage: %s [SOCKET_FILE | HOST:PORT] [VISION_MODEL_FILE] [COUNT 1..%d]\n",
            argv[0], kMaxCount);
    return 2;
  }

  /* Line by line, so that the library's own lines on standard error fall in place. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  uint32_t version = 0;
  (void)zq_get_client_lib_version(&version);
  printf("oxaclient %u.%u.%u.%u\n", version & 0xFF, (version >> 8) & 0xFF, (version >> 16) & 0xFF,
         version >> 24);

  char host[256];
  int port = 0;
  const int tcp = parse_tcp(target, host, sizeof(host), &port);
  zq_session* session = NULL;
  int status;
  if (tcp) {
    printf("session over TCP %s:%d\n", host, port);
    status = report("zq_session_create_via_tcp_ipv4_socket",
                    zq_session_create_via_tcp_ipv4_socket(host, port, &session));
  } else {
    printf("session over the socket file %s\n", target);
    status = report("zq_session_create_via_unix_socket",
                    zq_session_create_via_unix_socket(target, &session));
  }
  if (status != ZQ_SUCCESS) {
    printf("oxa_demo: no session\n");
    return 1;
  }
  int failures = list_endpoints(session);
  if (failures == 0) {
    failures += run_model(session, model_path, count, !tcp);
  }
  failures += report("zq_session_close", zq_session_close(session)) != ZQ_SUCCESS;
  printf("oxa_demo: %s\n", failures == 0 ? "done" : "some steps failed");
  return failures == 0 ? 0 : 1;
}
