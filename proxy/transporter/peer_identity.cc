/*
 * Works out who is at the other end of an accepted connection. For a socket file it uses the
 * kernel's peer credentials and groups, falling back to the user database when the groups cannot
 * be read. For TCP, both ends become SocketEnd values, with IPv4 held in mapped form, and a
 * netlink socket-diagnostics query asks the kernel for the owner of the peer's socket. If the
 * kernel does not answer and the addresses place the peer on this host, /proc/net/tcp and then
 * /proc/net/tcp6 are scanned. tcp_peer_identity and find_socket_owner take their inputs as
 * arguments, so they can be driven without live sockets.
 */
#include "proxy/transporter/peer_identity.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vlt::zeu::proxy::transporter {
namespace {

// The 12 bytes that come before an IPv4 address in its ::ffff:a.b.c.d form.
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Families other than IPv4 and IPv6, such as a socket file's, give nullopt.
std::optional<SocketEnd> end_of(const sockaddr_storage& addr) {
  SocketEnd end;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    std::memcpy(end.address.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
    // sin_addr is in network order and is copied as it is, so address[12] is the first octet.
    std::memcpy(end.address.data() + 12, &in.sin_addr, 4);
    // Ports are kept in host order; ask_socket_owner turns them back with htons.
    end.port = ntohs(in.sin_port);
    return end;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    std::memcpy(end.address.data(), &in6.sin6_addr, 16);
    end.port = ntohs(in6.sin6_port);
    return end;
  }
  return std::nullopt;
}

// An address of the kernel's table: 8 (IPv4) or 32 (IPv6) hex digits, each group of 8 being one
// 32-bit word of the address as the host stores it.
bool parse_table_end(const std::string& text, SocketEnd& end) {
  const auto colon = text.find(':');
  // Where the colon falls tells the family: 8 hex digits for IPv4, 32 for IPv6; anything else is
  // refused.
  if (colon == std::string::npos || (colon != 8 && colon != 32)) {
    return false;
  }
  std::array<uint8_t, 16> bytes{};
  const std::size_t words = colon / 8;
  for (std::size_t w = 0; w < words; ++w) {
    uint32_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const char c = text[w * 8 + i];
      const int digit = (c >= '0' && c <= '9')   ? c - '0'
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                 : -1;
      if (digit < 0) {
        return false;
      }
      // Digits fill each word most significant first, and the word is then stored in host order.
      // On a little-endian host "0100007F" becomes the word 0x0100007F, stored as the bytes 7F 00
      // 00 01, which is 127.0.0.1.
      word = (word << 4) | static_cast<uint32_t>(digit);
    }
    std::memcpy(bytes.data() + w * 4, &word, 4);
  }
  if (words == 1) {
    std::memcpy(end.address.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
    std::memcpy(end.address.data() + 12, bytes.data(), 4);
  } else {
    end.address = bytes;
  }
  const std::string port = text.substr(colon + 1);
  // At most 4 hex digits, so stoul cannot throw or pass 0xFFFF: "1F90" gives 8080.
  if (port.empty() || port.size() > 4 ||
      port.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
    return false;
  }
  end.port = static_cast<uint16_t>(std::stoul(port, nullptr, 16));
  return true;
}

std::optional<uint32_t> owner_in(const char* table_path, const SocketEnd& own,
                                 const SocketEnd& far) {
  std::ifstream table(table_path);
  // A table that cannot be opened gives nullopt, so the caller moves on to the next table.
  return table ? find_socket_owner(table, own, far) : std::nullopt;
}

std::string uid_user(uint32_t uid) { return "uid " + std::to_string(uid); }

PeerIdentity unknown_peer() { return {utils::FileUser::nobody(), kUnknownPeer}; }

// The kernel's record of a socket-file peer; false when there is none.
bool peer_credentials(int fd, ucred& cred) {
  socklen_t length = sizeof cred;
  // A record shorter than ucred also counts as no record.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred;
}

PeerIdentity socket_file_peer(int fd, logger::LoggerFacade& log) {
  ucred cred{};
  if (!peer_credentials(fd, cred)) {
    log.warning("the peer of a socket-file connection cannot be told (", std::strerror(errno),
                "); its files open as nobody, and it counts as the ", kUnknownPeer);
    return unknown_peer();
  }
  // Tries room for 64 groups first. On ERANGE the kernel puts the needed size in length, and the
  // call is made once more.
  std::vector<gid_t> groups(64);
  auto length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  int r = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length);
  if (r != 0 && errno == ERANGE) {  // `length` now holds the size needed
    groups.resize(length / sizeof(gid_t));
    r = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length);
  }
  // Any remaining failure falls back to the groups the user database gives that uid.
  if (r != 0) {
    // A kernel without the peer's groups: those the user database gives the user.
    return {utils::FileUser::of(cred.uid, cred.gid,
                                utils::FileUser::from_user_database(cred.uid).groups),
            uid_user(cred.uid), false, cred.uid};
  }
  // Shrinks the vector to the groups the kernel actually wrote.
  groups.resize(length / sizeof(gid_t));
  return {
      utils::FileUser::of(cred.uid, cred.gid, std::vector<uint32_t>(groups.begin(), groups.end())),
      uid_user(cred.uid), false, cred.uid};
}

PeerIdentity tcp_peer(int fd, logger::LoggerFacade& log) {
  const auto local = local_end(fd);
  const auto peer = peer_end(fd);
  // Either address can be missing, for example when the peer has already reset the connection.
  if (!local || !peer) {
    // A client that resets its connection before the service looks meets this too: a line a
    // period. Never destroyed: a connection may still be accepted while the process exits.
    static auto* const untold = new logger::RepeatedLine;
    log.log_repeated(*untold, logger::kWarning, "the peer of a TCP connection cannot be told (",
                     std::strerror(errno), "); its files open as nobody, and it counts as the ",
                     kUnknownPeer);
    return unknown_peer();
  }
  // The peer's socket has the connection's ends the other way round.
  PeerIdentity identity = tcp_peer_identity(*peer, *local, ask_socket_owner(*peer, *local), [&] {
    // Called lazily by tcp_peer_identity. The ends go in as (peer, local) because the row being
    // sought belongs to the peer's socket, whose local end is this connection's far end.
    const auto owner = owner_in("/proc/net/tcp", *peer, *local);
    return owner ? owner : owner_in("/proc/net/tcp6", *peer, *local);
  });
  // The user string equals kUnknownPeer only when the peer is on this host and no owner was found.
  if (identity.user == kUnknownPeer) {
    // Every client that connects and closes at once meets this: a line a period, not a line a
    // connection. Never destroyed: a connection may still be accepted while the process exits.
    static auto* const gone = new logger::RepeatedLine;
    log.log_repeated(*gone, logger::kWarning,
                     "the owner of a TCP connection from this host is not in the socket table; "
                     "its files open as nobody, and it counts as the ",
                     kUnknownPeer);
  }
  return identity;
}

}  // namespace

std::optional<SocketEnd> local_end(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return std::nullopt;
  }
  return end_of(addr);
}

std::optional<SocketEnd> peer_end(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return std::nullopt;
  }
  return end_of(addr);
}

// IPv4 loopback is recognised by its first octet (127.x.x.x), IPv6 by ::1. A peer at the
// connection's own local address also counts, while one at any other of the host's addresses does
// not.
bool is_on_this_host(const SocketEnd& peer, const SocketEnd& local) {
  const bool v4 = std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), peer.address.begin());
  if (v4 && peer.address[12] == 127) {
    return true;
  }
  constexpr std::array<uint8_t, 16> kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return peer.address == kIpv6Loopback || peer.address == local.address;
}

PeerIdentity tcp_peer_identity(const SocketEnd& peer, const SocketEnd& local,
                               const SocketOwner& asked,
                               const std::function<std::optional<uint32_t>()>& table_owner) {
  const bool on_this_host = is_on_this_host(peer, local);
  std::optional<uint32_t> owner;
  // The diagnostics' owner wins whatever the address. kNoSuchSocket never leads to a table read;
  // only kNotAnswered on this host does.
  if (asked.answer == SocketOwner::Answer::kOwner) {
    owner = asked.uid;
  } else if (asked.answer == SocketOwner::Answer::kNotAnswered && on_this_host) {
    // A table read costs as much as the host has connections: only for a peer the addresses
    // place on this host.
    owner = table_owner();
  }
  if (owner) {
    return {utils::FileUser::from_user_database(*owner), uid_user(*owner), false, *owner};
  }
  // A peer on this host without an owner is never counted by its address.
  if (on_this_host) {
    return unknown_peer();
  }
  char text[INET6_ADDRSTRLEN] = {};
  (void)::inet_ntop(AF_INET6, peer.address.data(), text, sizeof text);
  // The uid stays empty for a peer on another host.
  return {utils::FileUser::nobody(), std::string("tcp ") + text, true};
}

std::optional<uint32_t> find_socket_owner(std::istream& table, const SocketEnd& own,
                                          const SocketEnd& far) {
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    uint32_t uid = 0;
    std::string timeout;
    uint64_t inode = 0;
    // The columns are read in order: the uid is the 8th field and the inode the 10th. Lines that
    // do not parse are skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    SocketEnd l;
    SocketEnd r;
    // Rows with inode 0 have no owner and are skipped. Both address and port must match at both
    // ends.
    if (inode != 0 && parse_table_end(local, l) && parse_table_end(remote, r) && l == own &&
        r == far) {
      return uid;
    }
  }
  return std::nullopt;
}

SocketOwner ask_socket_owner(const SocketEnd& own, const SocketEnd& far) {
  SocketOwner result;
  // AF_INET only when both ends are mapped IPv4; otherwise AF_INET6 with all 16 bytes.
  const bool v4 = std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), own.address.begin()) &&
                  std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), far.address.begin());
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.sdiag_protocol = IPPROTO_TCP;
  // All TCP states are matched, so the socket is found whatever state it is in.
  request.idiag_states = ~0U;
  request.id.idiag_sport = htons(own.port);
  request.id.idiag_dport = htons(far.port);
  // For IPv4 the 12-byte prefix is skipped and 4 bytes are copied to the start of each address
  // field.
  const std::size_t skip = v4 ? kV4MappedPrefix.size() : 0;
  std::memcpy(request.id.idiag_src, own.address.data() + skip, own.address.size() - skip);
  std::memcpy(request.id.idiag_dst, far.address.data() + skip, far.address.size() - skip);
  // No cookie: the socket is found by its ends alone.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // If the socket cannot be made, the result stays kNotAnswered, so the table fallback may run.
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return result;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Aligned so that the start of the reply can be read as an nlmsghdr.
  alignas(nlmsghdr) char answer[8192];
  ssize_t n = -1;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    // The kernel answers within the send: a reply that is not there at once is none.
    do {
      // Only EINTR is retried; with MSG_DONTWAIT, an empty queue fails at once and counts as no
      // answer.
      n = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  // A failed or short receive leaves the result kNotAnswered.
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
    return result;
  }
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(reply, static_cast<unsigned int>(n))) {
    return result;
  }
  // Only ENOENT means the socket does not exist. Other errors leave kNotAnswered, which still
  // allows the table read.
  if (reply->nlmsg_type == NLMSG_ERROR &&
      reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
    if (static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error == -ENOENT) {
      result.answer = SocketOwner::Answer::kNoSuchSocket;
    }
    return result;
  }
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return result;
  }
  const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  // As in the table: a connection without a socket file (one waiting out its close) has no owner.
  if (socket->idiag_inode == 0) {
    result.answer = SocketOwner::Answer::kNoSuchSocket;
    return result;
  }
  // The kernel's reply carries the owner's uid directly.
  result.answer = SocketOwner::Answer::kOwner;
  result.uid = socket->idiag_uid;
  return result;
}

// Root and the effective uid; under root, 0 is listed twice, which does not change find's result.
std::vector<uint32_t> privileged_uids() { return {0, static_cast<uint32_t>(::geteuid())}; }

bool is_privileged(const PeerIdentity& peer, const std::vector<uint32_t>& privileged) {
  // A peer on another host is refused before its uid is looked at.
  return !peer.other_host && is_privileged(peer.uid, privileged);
}

bool is_privileged(std::optional<uint32_t> uid, const std::vector<uint32_t>& privileged) {
  return uid && std::find(privileged.begin(), privileged.end(), *uid) != privileged.end();
}

// A socket file gives the uid only; neither the groups nor the user database are asked.
std::optional<uint32_t> peer_uid(int fd, bool tcp) {
  if (!tcp) {
    ucred cred{};
    return peer_credentials(fd, cred) ? std::optional<uint32_t>(cred.uid) : std::nullopt;
  }
  const auto local = local_end(fd);
  const auto peer = peer_end(fd);
  if (!local || !peer) {
    return std::nullopt;
  }
  // A socket the diagnostics name is on this host, whatever its address (tcp_peer_identity).
  const SocketOwner asked = ask_socket_owner(*peer, *local);
  if (asked.answer != SocketOwner::Answer::kOwner) {
    return std::nullopt;
  }
  return asked.uid;
}

PeerIdentity identify_peer(int fd, bool tcp, logger::LoggerFacade& log) {
  // The transport flag alone picks the path; peer_end is never consulted for a socket file.
  PeerIdentity peer = tcp ? tcp_peer(fd, log) : socket_file_peer(fd, log);
  log.debug("the connection counts as ", peer.user, "; files named over it open as uid ",
            peer.files.uid, " gid ", peer.files.gid, " with ", peer.files.groups.size(),
            " supplementary groups");
  return peer;
}

}  // namespace vlt::zeu::proxy::transporter
