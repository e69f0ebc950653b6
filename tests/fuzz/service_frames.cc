// Fuzz target: a byte stream, cut where the input says, written into one connection of the
// service's receiver over a socket pair; frames that announce descriptors may bring them.
// Frames of inference on passed handles (type 103) carry one 16-byte record per announced
// descriptor after their payload.
// Input: byte 0 holds the number of extra cuts (low 3 bits) and whether descriptor frames bring
// their descriptors (bit 3); then a little-endian u16 per cut; the rest is the stream.
// Checked against a plain parse of the stream: the receiver delivers exactly its complete frames,
// header and payload bytes unchanged; after a wrong magic or a payload_size above the limit it
// delivers nothing more and closes the connection; afterwards nothing the run opened is left open
// (the socket pair, with the receiver's copy of its end, the loop's descriptors and those passed
// with frames).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "proxy/transporter/uv_trans_receiver.h"
#include "testing/fake_connected_client.h"
#include "testing/process_descriptors.h"
#include "tests/fuzz/quiet_logs.h"

namespace {

using namespace vlt::zeu;
using proxy::transporter::IOxaPayload;
using proxy::transporter::ITransReceiver;

constexpr std::size_t kHeaderSize = sizeof(protocol::proxy_req);
constexpr uint64_t kMaxPayload = 64 * 1024;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "service_frames: %s\n", what);
  std::abort();
}

struct Frame {
  std::size_t at = 0;  // offset of its header in the stream
  protocol::proxy_req header{};
  std::vector<uint8_t> payload;
};

struct Reference {
  std::vector<Frame> frames;
  bool refused = false;  // a header the receiver closes the connection on
};

// What the receiver must deliver: every complete frame up to the first refused header.
Reference reference_parse(std::span<const uint8_t> stream) {
  Reference ref;
  std::size_t at = 0;
  while (stream.size() - at >= kHeaderSize) {
    Frame frame;
    frame.at = at;
    std::memcpy(&frame.header, stream.data() + at, kHeaderSize);
    const uint64_t magic = frame.header.vermagic;
    const uint64_t announced = frame.header.payload_size;
    // An inference on passed handles has its records after the payload; the bound is on both.
    const uint64_t records = protocol::trailing_record_bytes(frame.header);
    if (magic != protocol::kVerMagic || announced > kMaxPayload ||
        announced + records > kMaxPayload) {
      ref.refused = true;
      break;
    }
    const uint64_t size = announced + records;
    if (stream.size() - at - kHeaderSize < size) {
      break;
    }
    const auto* payload = stream.data() + at + kHeaderSize;
    frame.payload.assign(payload, payload + size);
    at += kHeaderSize + size;
    ref.frames.push_back(std::move(frame));
  }
  return ref;
}

// Records what the receiver hands on; its disconnect ends the receiver, as a client's does.
class RecordingClient final : public fakes::FakeConnectedClient {
 public:
  struct Delivered {
    protocol::proxy_req header{};
    int32_t kind = -1;
    std::vector<uint8_t> payload;
    std::size_t pieces = 0;
    std::size_t descriptors = 0;
  };

  int on_request(std::shared_ptr<protocol::proxy_req> header,
                 std::shared_ptr<IOxaPayload> payload) override {
    Delivered got;
    got.header = *header;
    got.kind = payload->get_type();
    if (const auto bytes = payload->get_payload()) {
      got.payload = *bytes;
    }
    if (const auto pieces = payload->get_fd_attributes()) {
      got.pieces = pieces->size();
    }
    got.descriptors = payload->take_descriptors().size();  // closed here
    delivered.push_back(std::move(got));
    return 0;
  }
  int set_transreceiver(std::shared_ptr<ITransReceiver> r) override {
    receiver = std::move(r);
    return 0;
  }
  int disconnect() override {
    ++disconnects;
    if (auto r = std::move(receiver)) {
      r->exit();
    }
    return 0;
  }

  std::vector<Delivered> delivered;
  std::shared_ptr<ITransReceiver> receiver;
  int disconnects = 0;
};

// Runs the loop until the receiver has read everything the socket holds (or gave up on it).
void pump(uv_loop_t* loop, int receiving_fd) {
  for (int turn = 0; turn < 10000; ++turn) {
    (void)uv_run(loop, UV_RUN_NOWAIT);
    int pending = 0;
    if (::ioctl(receiving_fd, FIONREAD, &pending) != 0 || pending == 0) {
      (void)uv_run(loop, UV_RUN_NOWAIT);
      return;
    }
  }
  fail("the receiver stopped reading");
}

// Writes `bytes` whole, letting the receiver read whenever the socket is full; with
// `descriptors`, the first byte brings that many fresh descriptors (recorded in `files`).
void write_all(uv_loop_t* loop, int fd, int receiving_fd, std::span<const uint8_t> bytes,
               std::size_t descriptors, fakes::RecordedFiles* files) {
  std::size_t done = 0;
  if (descriptors > 0 && !bytes.empty()) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < descriptors; ++i) {
      fds.push_back(::memfd_create("frame", MFD_CLOEXEC));
      files->add(fds.back());
    }
    char control[CMSG_SPACE(sizeof(int) * proxy::transporter::kMaxFrameDescriptors * 2)] = {};
    iovec iov{const_cast<uint8_t*>(bytes.data()), 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    while (::sendmsg(fd, &msg, MSG_NOSIGNAL) != 1) {
      if (errno != EAGAIN) {
        fail("sendmsg failed");
      }
      pump(loop, receiving_fd);
    }
    for (const int d : fds) {
      ::close(d);  // the receiver holds its own copies now
    }
    done = 1;
  }
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pump(loop, receiving_fd);
    } else {
      return;  // the receiver closed the connection: the rest is not read
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzing::quiet_logs()) {
    fail("no loggers");
  }
  if (size == 0) {
    return 0;
  }
  const unsigned cut_count = data[0] & 7U;
  const bool bring_descriptors = (data[0] & 8U) != 0;
  if (size < 1 + 2 * std::size_t{cut_count}) {
    return 0;
  }
  const std::span<const uint8_t> stream(data + 1 + 2 * cut_count, size - 1 - 2 * cut_count);
  std::vector<std::size_t> cuts = {0, stream.size()};
  for (unsigned i = 0; i < cut_count; ++i) {
    const std::size_t at = data[1 + 2 * i] | (std::size_t{data[2 + 2 * i]} << 8);
    cuts.push_back(stream.empty() ? 0 : at % stream.size());
  }
  const Reference ref = reference_parse(stream);
  // Descriptor frames bring their descriptors with their first byte: cut there too.
  std::vector<std::pair<std::size_t, std::size_t>> brought;  // stream offset, count
  if (bring_descriptors) {
    for (const Frame& f : ref.frames) {
      const std::size_t count = f.header.handle_count;
      if (count > 0 && count <= proxy::transporter::kMaxFrameDescriptors) {
        brought.emplace_back(f.at, count);
        cuts.push_back(f.at);
      }
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  // What the run opens, known by its files: the process's other threads open and close
  // descriptors of their own meanwhile.
  fakes::RecordedFiles files;
  uv_loop_t loop;
  if (uv_loop_init(&loop) != 0) {
    fail("no loop");
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    fail("no socket pair");
  }
  files.add(fds[0]);  // the receiver's end, and its copy for reading with descriptors
  files.add(fds[1]);
  auto client = std::make_shared<RecordingClient>();
  {
    auto handle = std::make_unique<proxy::transporter::StreamHandle>();
    std::memset(handle.get(), 0, sizeof(proxy::transporter::StreamHandle));
    uv_pipe_init(&loop, &handle->pipe, 0);
    uv_pipe_open(&handle->pipe, fds[0]);
    auto receiver = std::make_shared<proxy::transporter::UVTransReceiver>(
        "UVTransReceiver", std::move(handle), nullptr, client,
        std::make_shared<proxy::transporter::Holdings>(
            proxy::transporter::service_budgets(16384, 1, uint64_t{1} << 30, kMaxPayload))
            ->open("fuzz"));
    (void)client->set_transreceiver(receiver);
    receiver->init();
    (void)receiver->run();
  }
  // One turn puts every watcher in the loop's epoll instance: its wake-up and signal descriptors
  // are recorded among those it watches.
  (void)uv_run(&loop, UV_RUN_NOWAIT);
  files.add(uv_backend_fd(&loop));
  for (const int watched : fakes::watched_descriptors(uv_backend_fd(&loop))) {
    files.add(watched);
  }
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const auto piece = stream.subspan(cuts[i], cuts[i + 1] - cuts[i]);
    std::size_t count = 0;
    for (const auto& [at, n] : brought) {
      if (at == cuts[i]) {
        count = n;
      }
    }
    write_all(&loop, fds[1], fds[0], piece, count, &files);
    pump(&loop, fds[0]);
  }

  if (ref.refused) {
    // The connection is closed: the peer reads its end.
    char byte = 0;
    const ssize_t n = ::recv(fds[1], &byte, 1, 0);
    if (n != 0 && !(n < 0 && errno != EAGAIN)) {
      fail("a refused header left the connection open");
    }
  }
  if (client->delivered.size() != ref.frames.size()) {
    fail("delivered frames differ from the stream's complete frames");
  }
  for (std::size_t i = 0; i < ref.frames.size(); ++i) {
    const Frame& want = ref.frames[i];
    const auto& got = client->delivered[i];
    if (std::memcmp(&got.header, &want.header, kHeaderSize) != 0) {
      fail("a delivered header differs");
    }
    const std::size_t count = want.header.handle_count;
    if (count == 0) {
      // A shared-memory inference's payload is read as its pieces, never as bytes.
      const bool bytes_kept = want.header.req_type != protocol::kReqInferShm;
      if (got.kind != proxy::transporter::kRawPayload ||
          (bytes_kept && got.payload != want.payload)) {
        fail("a delivered payload differs");
      }
    } else if (got.kind != proxy::transporter::kSfdPayload ||
               (got.pieces != 0 && got.pieces != count) || got.descriptors != got.pieces) {
      fail("a descriptor frame was delivered with pieces it did not announce");
    }
  }

  // The peer goes; the receiver ends and closes its handles.
  ::close(fds[1]);
  for (int turn = 0; turn < 100 && uv_run(&loop, UV_RUN_NOWAIT) != 0; ++turn) {
  }
  if (client->disconnects == 0) {
    (void)client->disconnect();
  }
  for (int turn = 0; turn < 100 && uv_run(&loop, UV_RUN_NOWAIT) != 0; ++turn) {
  }
  if (uv_loop_close(&loop) != 0) {
    fail("the receiver left a handle open");
  }
  client.reset();
  if (const auto open = files.still_open(); !open.empty()) {
    for (const auto& [fd, file] : open) {
      std::fprintf(stderr, "service_frames: %s is still open as descriptor %d\n",
                   file.name.c_str(), fd);
    }
    fail("a descriptor was left open");
  }
  return 0;
}
