// The helper daemon's server: one thread, one poll loop over the listening socket, the clients,
// a signal descriptor and the timers of delayed replies.
//
// Every client's user id is checked on accept (SO_PEERCRED) before anything is read from it: root,
// the daemon's own user id and the ids given with --allow-uid are served, others are closed at
// once. A client that sends a malformed request is logged and dropped; the others are not affected.
// Delayed replies wait on timers in the loop, so a delay never holds up other requests.
//
// Thread: the daemon's main thread only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/Fd.h"
#include "tools/helperd/Behaviour.h"

namespace helperd {

// Writes "helperd[pid] <line>" to standard output in one write, so that it reaches the log whole.
void logLine(std::string_view line);

struct ServerOptions {
  std::string version;
  std::string build;
  Behaviour behaviour;                       // from --set
  std::optional<std::string> behaviourFile;  // re-read on each request and on SIGHUP
  std::vector<uid_t> allowedUids;            // besides root and the daemon's own user id
};

class Server {
 public:
  Server(platform::io::UniqueFd listener, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Serves until exitHelper arrives or SIGTERM/SIGINT does; returns the exit status (0), or 1 when
  // the loop itself failed.
  int run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace helperd
