// Sending an answer whose work is spread over many turns of the main loop: a pending answer
// is stepped from idle callbacks until it is known, and a body made while it is sent goes
// out a bounded piece at a time as the client takes it, so that one long answer never holds
// the loop (nor memory in proportion to its length) while other requests wait.
#pragma once

#include <libsoup/soup.h>

#include <cstddef>
#include <string>

#include "standin/http_types.hpp"

namespace standin {

// The body bytes handed to libsoup and not yet written to the client, at most: a few pieces,
// enough to keep a fast client's socket busy between two turns of the main loop.
constexpr std::size_t kMaxQueuedBody = 1024 * 1024;
// The most bytes put in that queue at once, read from the recording files in one go.
constexpr std::size_t kBodyPiece = 256 * 1024;

// Sends `answer`, whose `pending` or `source` is set, on `message`; the answer's own headers
// are added to the one `pending` gives. `component` names the listener in the log line that
// says, once the answer has gone out, how much of it was ever queued at once.
void send_streamed(SoupServerMessage* message, const HttpAnswer& answer, std::string component);

}  // namespace standin
