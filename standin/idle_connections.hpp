// Kept-alive HTTP connections between two requests, watched so that they end when their client
// goes away or they stay idle too long. A workaround: libsoup 3.2 never notices a client that
// closes a kept-alive connection before its next request, and keeps the connection and its
// descriptor open (in CLOSE-WAIT) until the whole server is shut. Check again, and delete this
// if it is fixed, when the stand-in moves to a newer libsoup.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace standin {

class IdleConnections {
 public:
  IdleConnections(std::chrono::microseconds idle_timeout, std::string component);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Called once libsoup has finished `message`: when libsoup keeps its connection for another
  // request, it is watched until that request begins. The connection ends at once when its
  // client closes it, and after the idle timeout otherwise.
  void watch(SoupServerMessage* message, GSocket* socket, const std::string& client);

  // A request began on the connection of `socket`: it is no longer idle.
  void busy(GSocket* socket);

  // Stops watching every connection, leaving them to libsoup.
  void clear();

  struct Idle;

 private:
  std::chrono::microseconds idle_timeout_;
  std::string component_;
  std::map<GSocket*, std::unique_ptr<Idle>> idle_;
};

}  // namespace standin
