// Log lines for refused requests, bounded per client: anyone can send requests without
// credentials as fast as the network carries them, and each refusal would otherwise add a
// line to the control panel's log.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace standin {

class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Writer = std::function<void(const std::string& line)>;

  explicit RefusalLog(Writer write, Clock clock = std::chrono::steady_clock::now);
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Writes `line` unless `address` has had a line within the last second; such refusals
  // are counted and summed up as "N more refused requests from <address>" a second later.
  void refused(const std::string& address, const std::string& line);

  // Writes the sums of the refusals counted and forgets addresses that went quiet;
  // runs once a second on the main context while counts are pending.
  void flush();

 private:
  struct Client {
    std::chrono::steady_clock::time_point last_line;
    unsigned long more = 0;
  };

  Writer write_;
  Clock clock_;
  std::map<std::string, Client> clients_;
  unsigned timer_ = 0;
};

}  // namespace standin
