// The one UDP port that carries every WebRTC session's media (`webrtcLocalUDPAddress`).
// Each session's ICE agent listens on loopback alone; the relay owns the public port and
// forwards datagrams, unchanged, between each client address and the agent of its session.
// A client address is bound to a session by its first packet: a STUN binding request whose
// USERNAME names the session's ICE ufrag and which is signed with its ICE password. From then
// on the address alone routes its packets. The relay runs on a thread of its own, so media
// never waits behind HTTP answers on the main loop.
#pragma once

#include <glib.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "standin/config.hpp"

namespace standin {

// Datagrams longer than this are dropped. WebRTC stacks keep their packets below a path MTU
// of 1500 bytes (most near 1200); 8 KiB leaves room for jumbo-frame LANs and bounds the
// buffer each read needs.
constexpr std::size_t kMaxRelayedDatagram = 8192;
// Client addresses mapped at once. Each costs a loopback socket (a descriptor); a client
// checks from a handful of its addresses, and the sessions one household's computer serves
// number tens, not hundreds.
constexpr std::size_t kMaxRelayMappings = 512;
// Client addresses one session may map: a browser checks from each of its host, reflexive
// and relayed candidates, seldom more than four; the rest are strays.
constexpr std::size_t kMaxMappingsPerSession = 8;
// A mapping that no packet from its client crossed this long is dropped. ICE consent checks
// (RFC 7675) arrive every 5 s from a live client, and a session itself ends after 10 s of
// silence, so only addresses the client gave up on (or that died with it) go.
constexpr gint64 kRelayMappingIdleUs = 30 * G_TIME_SPAN_SECOND;

class UdpRelay {
 public:
  struct Limits {
    std::size_t max_mappings = kMaxRelayMappings;
    std::size_t max_mappings_per_session = kMaxMappingsPerSession;
    gint64 mapping_idle_us = kRelayMappingIdleUs;
  };

  // What the relay has done, for the log and the tests.
  struct Counts {
    std::size_t mappings = 0;
    std::uint64_t to_agents = 0;
    std::uint64_t to_clients = 0;
    // First packets of unknown addresses that did not open a mapping: not a signed binding
    // request of a known session, or over a limit.
    std::uint64_t refused = 0;
    std::uint64_t oversized = 0;
  };

  // Listens on `address` (an empty host: every IPv4 and IPv6 address) and starts the thread.
  static std::expected<std::unique_ptr<UdpRelay>, std::string> open(const ListenAddress& address,
                                                                    Limits limits);
  static std::expected<std::unique_ptr<UdpRelay>, std::string> open(const ListenAddress& address) {
    return open(address, Limits{});
  }
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  unsigned port() const { return port_; }
  // The addresses a session's answer offers with the port: those of the network interfaces
  // (loopback included) that the socket listens on, then `additional`.
  std::vector<std::string> announced_addresses(const std::vector<std::string>& additional) const;

  // Routes clients that sign with `password` for `ufrag` to the agent on 127.0.0.1:`agent_port`.
  // False when a session holds that ufrag already.
  bool add_session(const std::string& ufrag, const std::string& password, unsigned agent_port);
  // Ends the session's routes: its mappings forward nothing more and are closed.
  void remove_session(const std::string& ufrag);

  // Drops the mappings idle since before `now` less the idle time, and those of ended
  // sessions (also done every second by the thread itself).
  void drop_idle(gint64 now);
  Counts counts();

 private:
  struct Session;
  struct Mapping;

  UdpRelay(int fd, unsigned port, bool dual_stack, std::string host, Limits limits);
  // Runs `work` on the relay's thread and waits for it.
  void run_on_relay(const std::function<void()>& work);
  void drop_idle_here(gint64 now);
  void on_public_readable();
  gboolean on_agent_readable(Mapping& mapping);
  void from_client(std::span<const std::uint8_t> packet, const sockaddr_storage& client,
                   socklen_t client_size);
  Mapping* open_mapping(std::span<const std::uint8_t> packet, const std::string& key,
                        const sockaddr_storage& client, socklen_t client_size);
  void close_mapping(const std::string& key);

  int fd_;
  unsigned port_;
  bool dual_stack_;
  std::string host_;
  Limits limits_;
  GMainContext* context_;
  GMainLoop* loop_;
  GSource* public_source_ = nullptr;
  GSource* sweep_source_ = nullptr;
  std::thread thread_;

  std::mutex sessions_mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;

  // Touched on the relay's thread only. Keyed by the client's socket address bytes.
  std::unordered_map<std::string, std::unique_ptr<Mapping>> mappings_;
  std::vector<std::uint8_t> buffer_;
  Counts counts_;
  gint64 last_refusal_log_ = 0;
};

}  // namespace standin
