/*
 * Keeps one entry per client address, so a client refused over and over costs about one line and
 * one sum per second. The first refusal is written at once, later ones within the interval are
 * only counted, and a repeating GLib timer calls flush() to write the sums and drop old entries.
 * No lock guards the map, so calls must come from the thread that runs the default main context.
 */
#include "standin/refusal_log.hpp"

#include <glib.h>

namespace standin {
namespace {

// At most one line per client address and this span.
constexpr auto kLineInterval = std::chrono::seconds(1);

}  // namespace

RefusalLog::RefusalLog(Writer write, Clock clock)
    : write_(std::move(write)), clock_(std::move(clock)) {}

RefusalLog::~RefusalLog() {
  // The timer's callback holds a bare pointer to this object, so it must not outlive it.
  if (timer_ != 0) g_source_remove(timer_);
}

void RefusalLog::refused(const std::string& address, const std::string& line) {
  const auto now = clock_();
  auto [client, fresh] = clients_.try_emplace(address);
  if (fresh || now - client->second.last_line >= kLineInterval) {
    if (client->second.more > 0) {
      write_(std::to_string(client->second.more) + " more refused requests from " + address);
      client->second.more = 0;
    }
    client->second.last_line = now;
    write_(line);
  } else {
    ++client->second.more;
  }
  if (timer_ == 0) {
    timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::chrono::milliseconds(kLineInterval).count()),
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<RefusalLog*>(data);
          self->flush();
          if (!self->clients_.empty()) return G_SOURCE_CONTINUE;
          // Zero lets the next refusal start a new timer and keeps the destructor from removing a
          // source that is already gone.
          self->timer_ = 0;
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

void RefusalLog::flush() {
  const auto now = clock_();
  for (auto client = clients_.begin(); client != clients_.end();) {
    // Counted refusals do not move last_line, so a client that never pauses still gets its sum
    // written.
    if (now - client->second.last_line < kLineInterval) {
      ++client;
      continue;
    }
    if (client->second.more > 0) {
      write_(std::to_string(client->second.more) + " more refused requests from " + client->first);
    }
    client = clients_.erase(client);
  }
}

}  // namespace standin
