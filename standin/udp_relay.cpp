/*
 * Moves UDP datagrams between one public socket and a loopback socket per client address, from a
 * GLib main loop on its own thread. A packet on the public socket follows its existing mapping, or
 * must pass the signed STUN check in open_mapping to get one; replies arrive on the mapping's
 * socket and leave by the public one. The session table is shared with callers under a mutex,
 * while mappings, read buffer and counters belong to the relay thread, so callers reach them
 * through run_on_relay. Removing a session only sets a flag, which the relay thread acts on later.
 */
#include "standin/udp_relay.hpp"

#include <arpa/inet.h>
#include <glib-unix.h>
#include <interfaces.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>

#include "common/errors.hpp"
#include "standin/log.hpp"
#include "standin/stun_binding.hpp"

namespace standin {
namespace {

// Datagrams read per wake-up of one socket before the others get their turn.
constexpr int kMaxBurst = 64;
// A bigger receive buffer than the default (about 200 KiB) rides out the moments the thread
// is not scheduled on a busy machine; the kernel caps it at net.core.rmem_max.
constexpr int kPublicReceiveBuffer = 4 * 1024 * 1024;
// A silent mapping can outlive its idle limit by about this long, since only the sweep notices it.
constexpr unsigned kSweepIntervalMs = 1000;
// Refusals are logged at most this often: a stray sender must not flood the log.
constexpr gint64 kRefusalLogIntervalUs = 10 * G_TIME_SPAN_SECOND;

// A client address as a map key: family, address, port (and scope of a link-local IPv6
// address), leaving out fields that are not part of who sent the packet.
std::string address_key(const sockaddr_storage& address) {
  // The bytes are raw and may include zeros, so this is a counted string, not text. The family is
  // not stored: an IPv4 key has 6 bytes (4 and 2) and an IPv6 key 22 (16, 2 and 4), so the two
  // cannot collide.
  std::string key;
  const auto append = [&key](const void* bytes, std::size_t size) {
    key.append(static_cast<const char*>(bytes), size);
  };
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    append(&v6.sin6_addr, sizeof v6.sin6_addr);
    append(&v6.sin6_port, sizeof v6.sin6_port);
    append(&v6.sin6_scope_id, sizeof v6.sin6_scope_id);
  } else if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    append(&v4.sin_addr, sizeof v4.sin_addr);
    append(&v4.sin_port, sizeof v4.sin_port);
  }
  return key;
}

// inet_pton resolves nothing, so host names fail both tests. An in6_addr has room for either
// result, which is thrown away.
bool is_ip_address(const std::string& text) {
  in6_addr scratch;
  return inet_pton(AF_INET, text.c_str(), &scratch) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &scratch) == 1;
}

// The descriptor passes to whoever receives this; dual_stack says that IPv4 clients reach it as
// mapped IPv6 addresses.
struct Bound {
  int fd = -1;
  bool dual_stack = false;
};

std::expected<Bound, std::string> bind_public(const ListenAddress& address) {
  sockaddr_storage local{};
  socklen_t local_size = 0;
  bool dual_stack = false;
  // Two views of the same zeroed storage: the branch taken sets the family, which later decides
  // which port field is written.
  auto& v4 = reinterpret_cast<sockaddr_in&>(local);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
  if (address.host.empty()) {
    // Every address, IPv4 ones as mapped IPv6 addresses, where the kernel has IPv6.
    const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      close(probe);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_any;
      local_size = sizeof v6;
      dual_stack = true;
    } else {
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
      local_size = sizeof v4;
    }
  } else if (inet_pton(AF_INET, address.host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    local_size = sizeof v4;
  } else if (inet_pton(AF_INET6, address.host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    local_size = sizeof v6;
    // A host written as :: means every address, so it accepts IPv4 like an empty host; a specific
    // IPv6 address does not.
    dual_stack = IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
  } else {
    return std::unexpected("'" + address.host + "' is not an IP address");
  }
  const int port = static_cast<int>(address.port);
  if (local.ss_family == AF_INET) v4.sin_port = htons(port);
  if (local.ss_family == AF_INET6) v6.sin6_port = htons(port);
  const int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("cannot make a UDP socket: " + xelvo::last_os_error());
  if (local.ss_family == AF_INET6) {
    // Set both ways because the system default is configurable, and before bind, after which the
    // kernel no longer accepts the change.
    const int v6_only = dual_stack ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPublicReceiveBuffer, sizeof kPublicReceiveBuffer);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), local_size) != 0) {
    // The error text is taken before close, which may overwrite errno.
    const std::string error = xelvo::last_os_error();
    close(fd);
    return std::unexpected("cannot listen on UDP " + address.text + ": " + error);
  }
  return Bound{fd, dual_stack};
}

// Asks the kernel rather than the configuration, so that a configured port of 0 yields the port
// actually picked.
unsigned bound_port(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  if (local.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
}

// A socket on 127.0.0.1 connected to the agent's port: what the agent sees as the client.
int open_agent_side(unsigned agent_port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in agent = local;
  agent.sin_port = htons(static_cast<std::uint16_t>(agent_port));
  // The local port is left at 0, so the kernel picks a free one and the agent sees a distinct
  // source for each mapping. Connecting fixes the peer: send needs no address, and datagrams from
  // other senders are not delivered here.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&agent), sizeof agent) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Shared by the session table and the session's mappings, so it outlives remove_session until the
// last mapping lets go. The password and port are set before it enters the table and not changed
// afterwards, so the relay thread reads them without the lock.
struct UdpRelay::Session {
  std::string password;
  unsigned agent_port = 0;
  // Atomic because remove_session sets it on the caller's thread while the relay thread reads it
  // without the mutex.
  std::atomic<bool> ended{false};
  // Touched on the relay's thread only.
  std::size_t mappings = 0;
};

// Owns its descriptor and a reference to its source, but has no destructor to release them: erase
// it through close_mapping only. The source's callback holds a raw pointer to it, so it must stay
// at one heap address.
struct UdpRelay::Mapping {
  UdpRelay* relay = nullptr;
  std::string key;
  std::shared_ptr<Session> session;
  int fd = -1;
  GSource* source = nullptr;
  sockaddr_storage client{};
  socklen_t client_size = 0;
  gint64 last_seen = 0;
};

std::expected<std::unique_ptr<UdpRelay>, std::string> UdpRelay::open(const ListenAddress& address,
                                                                     Limits limits) {
  auto bound = bind_public(address);
  if (!bound) return std::unexpected(bound.error());
  return std::unique_ptr<UdpRelay>(
      new UdpRelay(bound->fd, bound_port(bound->fd), bound->dual_stack, address.host, limits));
}

UdpRelay::UdpRelay(int fd, unsigned port, bool dual_stack, std::string host, Limits limits)
    : fd_(fd),
      port_(port),
      dual_stack_(dual_stack),
      host_(std::move(host)),
      limits_(limits),
      context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)),
      buffer_(kMaxRelayedDatagram) {
  public_source_ = g_unix_fd_source_new(fd_, G_IO_IN);
  g_source_set_callback(public_source_,
                        G_SOURCE_FUNC(+[](int, GIOCondition, gpointer self) -> gboolean {
                          static_cast<UdpRelay*>(self)->on_public_readable();
                          return G_SOURCE_CONTINUE;
                        }),
                        this, nullptr);
  g_source_attach(public_source_, context_);
  sweep_source_ = g_timeout_source_new(kSweepIntervalMs);
  g_source_set_callback(
      sweep_source_,
      +[](gpointer self) -> gboolean {
        auto* relay = static_cast<UdpRelay*>(self);
        relay->drop_idle_here(g_get_monotonic_time());
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(sweep_source_, context_);
  // Started last, when both sources are attached and the members their callbacks use are ready.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

UdpRelay::~UdpRelay() {
  // Queued rather than called, so that a loop not yet running still sees it.
  g_main_context_invoke(
      context_,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  // Once the thread has ended no callback can run, so the mappings may be closed from here. Their
  // sources must go while the context still exists.
  thread_.join();
  while (!mappings_.empty()) close_mapping(mappings_.begin()->first);
  for (GSource* source : {public_source_, sweep_source_}) {
    g_source_destroy(source);
    g_source_unref(source);
  }
  close(fd_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::vector<std::string> UdpRelay::announced_addresses(
    const std::vector<std::string>& additional) const {
  std::vector<std::string> addresses;
  // With a host given, dual_stack_ is true only for the unspecified IPv6 address, so this catches
  // it in any spelling, such as 0:0:0:0:0:0:0:0.
  const bool every_interface =
      host_.empty() || host_ == "0.0.0.0" || (dual_stack_ && is_ip_address(host_));
  if (every_interface) {
    GList* local = nice_interfaces_get_local_ips(TRUE);
    for (GList* item = local; item != nullptr; item = item->next) {
      const std::string address = static_cast<const char*>(item->data);
      const bool v6 = address.find(':') != std::string::npos;
      // A link-local address needs a scope that a candidate cannot carry.
      if (v6 && (!dual_stack_ || address.starts_with("fe80"))) continue;
      addresses.push_back(address);
    }
    g_list_free_full(local, g_free);
  } else {
    addresses.push_back(host_);
  }
  for (const auto& host : additional) {
    // Host names are left out; only literal addresses are announced.
    if (is_ip_address(host)) addresses.push_back(host);
  }
  return addresses;
}

bool UdpRelay::add_session(const std::string& ufrag, const std::string& password,
                           unsigned agent_port) {
  // Filled in before it enters the table, where the relay thread may find it as soon as the lock
  // is released. For a ufrag already present emplace changes nothing, so the earlier session keeps
  // its password and mappings.
  auto session = std::make_shared<Session>();
  session->password = password;
  session->agent_port = agent_port;
  std::lock_guard lock(sessions_mutex_);
  return sessions_.emplace(ufrag, std::move(session)).second;
}

void UdpRelay::remove_session(const std::string& ufrag) {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(ufrag);
  if (found == sessions_.end()) return;
  // Its mappings see the flag on their next packet, or at the next sweep, and close.
  found->second->ended = true;
  // Frees the ufrag for a new session at once. Old mappings hold their own pointer to the ended
  // session, so they cannot slip into the new one.
  sessions_.erase(found);
}

// On the relay thread the work runs directly, as waiting there would block the only thread able to
// do it. Elsewhere the call record can live on the stack because the wait outlasts the callback.
// Do not call this with sessions_mutex_ held: the relay thread may be waiting for that lock in
// open_mapping.
void UdpRelay::run_on_relay(const std::function<void()>& work) {
  if (std::this_thread::get_id() == thread_.get_id()) {
    work();
    return;
  }
  struct Call {
    const std::function<void()>* work;
    std::promise<void> done;
  } call{&work, {}};
  auto finished = call.done.get_future();
  g_main_context_invoke(
      context_,
      +[](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        (*call->work)();
        call->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  finished.wait();
}

void UdpRelay::drop_idle(gint64 now) {
  run_on_relay([this, now] { drop_idle_here(now); });
}

void UdpRelay::drop_idle_here(gint64 now) {
  // Keys are gathered first because close_mapping erases from the map being walked.
  std::vector<std::string> stale;
  for (const auto& [key, mapping] : mappings_) {
    // Only client packets renew last_seen, so an agent that keeps sending does not keep a route
    // open. With a limit of 30 s, a mapping seen exactly 30 s ago stays.
    if (mapping->session->ended || now - mapping->last_seen > limits_.mapping_idle_us) {
      stale.push_back(key);
    }
  }
  for (const auto& key : stale) close_mapping(key);
}

// Copied on the relay thread, so the figures belong to one moment between packets. The number of
// mappings is not kept in counts_ but taken from the map.
UdpRelay::Counts UdpRelay::counts() {
  Counts counts;
  run_on_relay([this, &counts] {
    counts = counts_;
    counts.mappings = mappings_.size();
  });
  return counts;
}

void UdpRelay::on_public_readable() {
  for (int read = 0; read < kMaxBurst; ++read) {
    sockaddr_storage client{};
    socklen_t client_size = sizeof client;
    // MSG_TRUNC: the datagram's whole length is returned, so an oversized one is noticed.
    const ssize_t size = recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&client), &client_size);
    // The socket does not block, so an empty queue ends the burst here. Datagrams left after a
    // full burst make the source ready again on the loop's next turn.
    if (size < 0) return;
    // A datagram of 8192 bytes fits; one of 9000 is reported as 9000 and dropped whole rather than
    // forwarded cut short.
    if (static_cast<std::size_t>(size) > buffer_.size()) {
      ++counts_.oversized;
      continue;
    }
    from_client(std::span(buffer_.data(), static_cast<std::size_t>(size)), client, client_size);
  }
}

void UdpRelay::from_client(std::span<const std::uint8_t> packet, const sockaddr_storage& client,
                           socklen_t client_size) {
  const std::string key = address_key(client);
  auto found = mappings_.find(key);
  Mapping* mapping = found == mappings_.end() ? nullptr : found->second.get();
  if (mapping != nullptr && mapping->session->ended) {
    // The client may be starting a new session from the same address.
    close_mapping(key);
    mapping = nullptr;
  }
  if (mapping == nullptr) mapping = open_mapping(packet, key, client, client_size);
  if (mapping == nullptr) return;
  // The packet that opened the mapping goes on to the agent too, which has to answer that binding
  // request itself. A datagram the socket will not take is neither retried nor counted.
  mapping->last_seen = g_get_monotonic_time();
  if (send(mapping->fd, packet.data(), packet.size(), 0) >= 0) ++counts_.to_agents;
}

UdpRelay::Mapping* UdpRelay::open_mapping(std::span<const std::uint8_t> packet,
                                          const std::string& key, const sockaddr_storage& client,
                                          socklen_t client_size) {
  // Counts every refusal, but a null reason stays out of the log and does not use up the log
  // interval.
  const auto refuse = [this](const char* why) -> Mapping* {
    ++counts_.refused;
    const gint64 now = g_get_monotonic_time();
    if (why != nullptr && now - last_refusal_log_ >= kRefusalLogIntervalUs) {
      last_refusal_log_ = now;
      log_warn("WebRTC", std::string("media port: refused a client address: ") + why);
    }
    return nullptr;
  };
  const auto request = read_stun_binding_request(packet);
  // Anything else from an unknown address (late media of an ended session, scans) is
  // dropped without a word.
  if (!request) return refuse(nullptr);
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(sessions_mutex_);
    auto found = sessions_.find(std::string(receiver_ufrag(*request)));
    // Copying the pointer under the lock keeps the session alive if it is removed meanwhile; the
    // mapping then closes on its ended flag.
    if (found != sessions_.end()) session = found->second;
  }
  // Comes before the limits, so that only correctly signed requests can cause their log lines.
  if (!session || !signed_with(*request, packet, session->password)) return refuse(nullptr);
  if (mappings_.size() >= limits_.max_mappings) {
    return refuse("as many client addresses as the server maps are mapped already");
  }
  if (session->mappings >= limits_.max_mappings_per_session) {
    return refuse("its session maps as many client addresses as one session may");
  }
  // Opened after all the checks, so a refused packet costs no descriptor.
  const int fd = open_agent_side(session->agent_port);
  if (fd < 0) return refuse("no loopback socket to its session");
  auto mapping = std::make_unique<Mapping>();
  mapping->relay = this;
  mapping->key = key;
  mapping->session = session;
  mapping->fd = fd;
  mapping->client = client;
  mapping->client_size = client_size;
  mapping->source = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_callback(mapping->source,
                        G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
                          auto* mapping = static_cast<Mapping*>(data);
                          return mapping->relay->on_agent_readable(*mapping);
                        }),
                        mapping.get(), nullptr);
  g_source_attach(mapping->source, context_);
  ++session->mappings;
  // Taken before the move; the object itself stays put when the map rehashes.
  Mapping* raw = mapping.get();
  mappings_.emplace(key, std::move(mapping));
  return raw;
}

gboolean UdpRelay::on_agent_readable(Mapping& mapping) {
  if (mapping.session->ended) {
    // Closing destroys the mapping along with its key, hence the copy, and nothing may touch the
    // mapping afterwards.
    close_mapping(std::string(mapping.key));
    return G_SOURCE_REMOVE;
  }
  for (int read = 0; read < kMaxBurst; ++read) {
    // Both directions share buffer_, which works because both callbacks run on one thread and
    // finish a datagram before reading the next.
    const ssize_t size = recv(mapping.fd, buffer_.data(), buffer_.size(), MSG_TRUNC);
    if (size < 0) break;
    if (static_cast<std::size_t>(size) > buffer_.size()) {
      ++counts_.oversized;
      continue;
    }
    // Sent from the public socket, so the client sees the reply come from the port it wrote to.
    if (sendto(fd_, buffer_.data(), static_cast<std::size_t>(size), 0,
               reinterpret_cast<const sockaddr*>(&mapping.client), mapping.client_size) >= 0) {
      ++counts_.to_clients;
    }
  }
  return G_SOURCE_CONTINUE;
}

void UdpRelay::close_mapping(const std::string& key) {
  auto found = mappings_.find(key);
  if (found == mappings_.end()) return;
  Mapping& mapping = *found->second;
  // The source goes before its descriptor, so the loop never polls a closed number or one reused
  // for another socket.
  g_source_destroy(mapping.source);
  g_source_unref(mapping.source);
  close(mapping.fd);
  // Done before the erase, which may free the session along with its last mapping.
  --mapping.session->mappings;
  mappings_.erase(found);
}

}  // namespace standin
