// ternbell: answers every TCP connection on port 9999 with a fixed warning and
// closes it. No arguments, no state, no signal handling; it runs until killed.
#include <cstdio>
#include <string>

#include "banner/banner.h"
#include "banner/listener.h"
#include "banner/responder.h"

namespace {

int failStart(const std::string& error) {
  std::string line = "Error starting banner service: " + error + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main() {
  ternbell::ListenResult listener = ternbell::openListener(ternbell::kPort);
  if (!listener.fd.valid()) return failStart(listener.error);

  ternbell::Responder responder;
  if (std::string error = responder.start(std::move(listener.fd)); !error.empty())
    return failStart(error);

  std::string error = responder.run();
  std::fprintf(stderr, "ternbell: %s\n", error.c_str());
  return 1;
}
