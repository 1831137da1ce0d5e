// How a child process ended, from a waitpid status, in the one wording that
// every error and log line about a child uses ("exit status 4",
// "signal: killed", "signal: segmentation fault (core dumped)").
// Pure functions; any thread.
#pragma once

#include <string>

namespace tw {

// "exit status N" (0 included), "signal: <description>" with " (core
// dumped)" when the child left a core image, or "unknown wait status N".
std::string childEndText(int status);

// childEndText for a child that did not end well; "" for exit status 0.
std::string waitStatusText(int status);

// Lower-case description of a signal ("killed", "segmentation fault"); an
// acronym that starts the description keeps its case ("CPU time limit
// exceeded", "I/O possible").
std::string signalText(int sig);

}  // namespace tw
