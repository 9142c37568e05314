// The HTTP half of a road's limit: the logged requests sent again, in their order, from one client
// loop over one libcurl handle, which keeps its connection to each peer open between requests
// (keep-alive, TCP_NODELAY). Each goes with the method, target, headers and body the service sent;
// libcurl writes Host and Content-Length again, and adds no header the service's request did not
// carry. A BioStar 2 session id answered on the way ("bs-session-id") takes the logged one's place
// in the requests after it, since the twin fake hands out ids of its own.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "RequestLog.h"

namespace bench {

struct ReplayOutcome {
  std::size_t requests = 0;
  std::size_t connections = 0;  // connections opened (a peer may close a kept one)
  std::size_t differing = 0;    // answers whose status differs from the logged one (where known)
};

// Sends the requests to 127.0.0.1 at the port of their peer; throws std::runtime_error when a
// request gets no answer at all.
ReplayOutcome Replay(const std::vector<LoggedRequest>& requests, const std::map<Peer, int>& ports);

}  // namespace bench
