// Who is at the other end of an accepted connection, taken once when it is accepted: the user
// whose rights open the files a client names (common/files/file_user.h), and the user its
// connection is counted under for the bounds (holdings.h). One uid is one user over either
// transport:
// - a socket file: the kernel's record of the connecting process (SO_PEERCRED, SO_PEERGROUPS);
// - TCP: the owner of the peer's socket as the kernel's socket diagnostics give it, whichever of
//   the host's addresses the peer connects from, with that user's groups from the user database
//   (a kernel without the diagnostics: the owner its socket table gives, for a peer from a
//   loopback address or the address the connection came in on);
// - TCP from another host (a peer whose socket this host does not have, from any other address):
//   files open as the user "nobody"; counted by the peer's address;
// - a peer that cannot be told (a socket file without the peer's record, a TCP peer from a
//   loopback address or the connection's own whose socket has no owner the kernel names, a TCP
//   peer without an address): files open as "nobody"; every such peer is counted as one user of
//   its own, kUnknownPeer.
// Whether the peer is privileged (may read and write the chips' registers and memory) follows
// from its uid alone: is_privileged.
// Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "common/files/file_user.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::proxy::transporter {

// One end of a TCP connection; an IPv4 address is kept in its IPv6-mapped form (::ffff:a.b.c.d).
struct SocketEnd {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;

  friend bool operator==(const SocketEnd&, const SocketEnd&) = default;
};

// The connection's own (local) or far (peer) end; nullopt when the socket has no such address.
[[nodiscard]] std::optional<SocketEnd> local_end(int fd);
[[nodiscard]] std::optional<SocketEnd> peer_end(int fd);

// True when its addresses alone tell that `peer` is on this host: a loopback address, or the
// address `local` (the connection came from the address it reached). A peer from another of the
// host's addresses is told by its socket (ask_socket_owner).
[[nodiscard]] bool is_on_this_host(const SocketEnd& peer, const SocketEnd& local);

// The uid owning the socket whose local end is `own` and far end `far`, read from a table in the
// format of /proc/net/tcp or /proc/net/tcp6; nullopt when no socket with an owner (a socket file
// behind it: inode not 0) matches.
[[nodiscard]] std::optional<uint32_t> find_socket_owner(std::istream& table, const SocketEnd& own,
                                                        const SocketEnd& far);

// What the kernel's socket diagnostics say of the TCP socket whose local end is `own` and far end
// `far`: its owner, that no such socket (with a socket file behind it) exists, or nothing (the
// kernel offers no such diagnostics; the tables above are read instead). One socket is looked up
// by its ends, so the cost does not grow with the host's connections as a table read's does.
struct SocketOwner {
  enum class Answer { kOwner, kNoSuchSocket, kNotAnswered };
  Answer answer = Answer::kNotAnswered;
  uint32_t uid = 0;
};
[[nodiscard]] SocketOwner ask_socket_owner(const SocketEnd& own, const SocketEnd& far);

// The user every peer that cannot be told is counted under.
inline constexpr const char* kUnknownPeer = "unknown peer";

struct PeerIdentity {
  // Whose rights open the files named over the connection.
  utils::FileUser files;
  // The user the connection's holdings count under: "uid N" for a peer of uid N (socket file or
  // TCP from this host), "tcp A" for a TCP peer of address A on another host, else kUnknownPeer.
  std::string user;
  // A peer counted by its address: its connections count in other hosts' share of the service's
  // (a client in another network namespace of this host is another host too).
  bool other_host = false;
  // The peer's uid as the kernel names it (a socket-file peer, a TCP peer whose socket is on this
  // host); none for a peer on another host or one that cannot be told.
  std::optional<uint32_t> uid = std::nullopt;
};

// The uids of the privileged peers, who may read and write the chips' registers and memory
// (debug accesses) where every user's models, inputs and results lie: root and the user the
// service runs as.
[[nodiscard]] std::vector<uint32_t> privileged_uids();

// Whether `peer` is privileged: its uid is named and is one of `privileged`. A peer on another
// host, or one that cannot be told, never is.
[[nodiscard]] bool is_privileged(const PeerIdentity& peer, const std::vector<uint32_t>& privileged);
// The same for a peer whose uid alone is known (peer_uid): none is never privileged.
[[nodiscard]] bool is_privileged(std::optional<uint32_t> uid,
                                 const std::vector<uint32_t>& privileged);

// The uid of the peer of the accepted connection `fd` where the kernel names it in a call or two,
// as identify_peer takes it: a socket file's SO_PEERCRED; a TCP peer's socket owner as the socket
// diagnostics give it (one socket looked up by its ends). None otherwise: no socket table is read
// (its cost grows with the host's connections), no user database asked, no line written. For
// deciding, where only privileged peers are taken, before anything more is spent on the peer.
[[nodiscard]] std::optional<uint32_t> peer_uid(int fd, bool tcp);

// Whom the TCP peer at `peer`, connected to this host's `local`, is, from what the kernel's socket
// diagnostics answered of the peer's socket (`asked`): the socket's owner, whatever the address.
// Only where the kernel did not answer and the peer is on this host (is_on_this_host) is
// `table_owner` called, for the owner the socket table names. A peer without an owner is
// kUnknownPeer on this host and "tcp A" from elsewhere.
[[nodiscard]] PeerIdentity tcp_peer_identity(
    const SocketEnd& peer, const SocketEnd& local, const SocketOwner& asked,
    const std::function<std::optional<uint32_t>()>& table_owner);

// Who is at the other end of the accepted connection `fd`; `tcp` tells a TCP connection from a
// socket file. Lines go to `log` (the user chosen at debug level, a peer that cannot be told at
// warning level).
[[nodiscard]] PeerIdentity identify_peer(int fd, bool tcp, logger::LoggerFacade& log);

}  // namespace vlt::zeu::proxy::transporter
