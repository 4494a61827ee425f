/*
 * Asks the Linux kernel, over a netlink socket, which user owns the other end of a connected IPv4
 * TCP socket. The two addresses of the connection are read first, then sent in one query with the
 * sides swapped, and the answer counts only if it names that same pair. Each step that fails gives
 * nothing, and so does any other system.
 */
#include "PeerOwner.h"

#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace mixloom::peer {

#if defined(__linux__)
namespace {
// Closes the netlink socket on each of the many ways out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

std::optional<uid_t> ownerOfLoopbackPeer(int socket) {
  sockaddr_in local{}, remote{};
  socklen_t localSize = sizeof local, remoteSize = sizeof remote;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 || local.sin_family != AF_INET ||
      remote.sin_family != AF_INET)
    return std::nullopt;

  Descriptor diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.fd < 0) return std::nullopt;
  // The kernel answers at once; the bound only guards against one that never does.
  const timeval bound{0, 200 * 1000};
  ::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  // One bit per TCP state: the search is not limited to established connections.
  query.request.idiag_states = ~0u;
  // The peer's socket, named from its own side: its address and port first.
  query.request.id.idiag_sport = remote.sin_port;
  // For a peer on port 40000 connected to our port 9000, the source is 40000 and the destination
  // 9000. Ports and addresses stay in network byte order, as the kernel gave them.
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = remote.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  // No cookie is known for the peer's socket, so it is looked up by its addresses alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  // The port id left at zero addresses the kernel itself.
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof query)) return std::nullopt;

  alignas(nlmsghdr) unsigned char answer[8192];
  ssize_t got;
  do {
    got = ::recv(diag.fd, answer, sizeof answer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  auto remaining = static_cast<unsigned int>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, remaining);
       header = NLMSG_NEXT(header, remaining)) {
    // A refusal, such as for a socket that no longer exists, comes as a message of another type
    // and ends here.
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    // The length is checked before any field of the record is read.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // Only the very socket asked for counts.
    if (found->id.idiag_sport != remote.sin_port || found->id.idiag_dport != local.sin_port ||
        found->id.idiag_src[0] != remote.sin_addr.s_addr || found->id.idiag_dst[0] != local.sin_addr.s_addr)
      return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}
#else
std::optional<uid_t> ownerOfLoopbackPeer(int) { return std::nullopt; }
#endif

}  // namespace mixloom::peer
