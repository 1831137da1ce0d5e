// tw_reader_poke PID stop|closed: plays a capture reader taken over by the
// frames it parses, from outside: as root, writes the reader's stop flag
// (the queue's cancel word) or the queue's closed flag through
// /proc/PID/mem, in the memory the reader shares with the daemon, as code
// running inside the reader could. The queue's mapping is the one shared
// anonymous mapping of its size. Exit 0 once written; 2 with a message
// when the mapping is not found or cannot be written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "detect/packet_queue.h"
#include "tests/support/packet_queue_peer.h"

namespace {

int failWith(const std::string& text) {
  std::fprintf(stderr, "tw_reader_poke: %s\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using tw::PacketQueue;
  using tw::PacketQueuePeer;
  if (argc != 3) return failWith("usage: tw_reader_poke PID stop|closed");
  const std::string pid = argv[1];
  const std::string word = argv[2];
  std::size_t offset = 0;
  if (word == "stop") {
    offset = PacketQueuePeer::cancelledOffset();
  } else if (word == "closed") {
    offset = PacketQueuePeer::closedOffset();
  } else {
    return failWith("unknown word " + word);
  }
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t want = (PacketQueuePeer::sharedBytesFor(PacketQueue::defaultCapacity()) + page - 1) / page * page;

  std::ifstream maps("/proc/" + pid + "/maps");
  if (!maps) return failWith("cannot read /proc/" + pid + "/maps");
  std::vector<std::uint64_t> found;
  for (std::string line; std::getline(maps, line);) {
    // start-end perms offset dev inode path
    std::istringstream in(line);
    std::string range, perms, off, dev, inode, path;
    in >> range >> perms >> off >> dev >> inode;
    std::getline(in, path);
    if (perms != "rw-s" || path.find("/dev/zero") == std::string::npos) continue;
    const std::size_t dash = range.find('-');
    const std::uint64_t start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    const std::uint64_t end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    if (end - start == want) found.push_back(start);
  }
  if (found.size() != 1)
    return failWith(std::to_string(found.size()) + " shared mappings of " + std::to_string(want) + " bytes");

  const int fd = ::open(("/proc/" + pid + "/mem").c_str(), O_RDWR);
  if (fd < 0) return failWith("open /proc/" + pid + "/mem: " + std::strerror(errno));
  const std::uint32_t one = 1;
  const ssize_t n = ::pwrite(fd, &one, sizeof one, static_cast<off_t>(found.front() + offset));
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof one)) return failWith(std::string("write: ") + std::strerror(errno));
  return 0;
}
