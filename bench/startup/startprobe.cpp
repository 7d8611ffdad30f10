// startprobe: how long a server takes from exec to a listening socket, and how much memory it
// holds when idle. Each run forks, notes the time just before execve, and polls the port with
// connect() in a tight loop; then it sends one request and waits for the first reply byte. Every
// few runs it lets the server idle for a second and reads its VmRSS (and its children's, for a
// master-worker server). The server is stopped with SIGINT, then SIGKILL if it lingers.
//
// usage: startprobe [--runs N] [--rss-runs M] [--port P] -- COMMAND ARGS...

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace startprobe {

double nowUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// One blocking connect attempt; the socket on success, -1 while nothing listens.
int tryConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
}

bool firstReply(int fd) {
  static constexpr char probeRequest[] =
      "PUT /v1/state/abc/party HTTP/1.1\r\nHost: probe\r\nCookie: uuid=abc\r\n"
      "Content-Length: 0\r\n\r\n";
  if (::send(fd, probeRequest, sizeof probeRequest - 1, MSG_NOSIGNAL) < 0) {
    return false;
  }
  char c;
  return ::recv(fd, &c, 1, 0) == 1;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::atol(line.c_str() + 6);
    }
  }
  return 0;
}

// The pid's own RSS plus that of its direct children (nginx's workers).
long treeRssKiB(pid_t pid) {
  long total = rssKiB(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child;
  while (in >> child) {
    total += rssKiB(child);
  }
  return total;
}

void stop(pid_t pid) {
  ::kill(pid, SIGINT);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      return;
    }
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct Run {
  double listenUs = -1;
  double replyUs = -1;
  long rssKiB = -1;
  long rssTreeKiB = -1;
};

Run probeOnce(char** command, int port, bool measureRss, double* execStamp) {
  Run r;
  pid_t pid = ::fork();
  if (pid == 0) {
    *execStamp = nowUs();
    ::execvp(command[0], command);
    std::_Exit(127);
  }
  double deadline = nowUs() + 5e6;
  int fd = -1;
  while (fd < 0 && nowUs() < deadline) {
    fd = tryConnect(port);
    if (fd < 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "startprobe: %s exited before listening\n", command[0]);
      return r;
    }
  }
  double listened = nowUs();
  if (fd >= 0) {
    r.listenUs = listened - *execStamp;
    if (firstReply(fd)) {
      r.replyUs = nowUs() - *execStamp;
    }
    ::close(fd);
  }
  if (measureRss) {
    ::sleep(1);
    r.rssKiB = rssKiB(pid);
    r.rssTreeKiB = treeRssKiB(pid);
  }
  stop(pid);
  return r;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return -1;
  }
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int run(int argc, char** argv) {
  int runs = 50, rssRuns = 3, port = 18090;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) {
      break;
    }
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--runs")
      runs = v;
    else if (a == "--rss-runs")
      rssRuns = v;
    else if (a == "--port")
      port = v;
  }
  if (i >= argc - 1) {
    std::fprintf(stderr, "usage: startprobe [--runs N] [--rss-runs M] [--port P] -- COMMAND...\n");
    return 2;
  }
  char** command = argv + i + 1;
  // The child writes its exec time where the parent can read it.
  auto* stamp = static_cast<double*>(
      ::mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::vector<double> listen, reply, rss, rssTree;
  int failed = 0;
  for (int k = 0; k < runs; ++k) {
    Run r = probeOnce(command, port, k < rssRuns, stamp);
    if (r.listenUs < 0) {
      failed++;
      continue;
    }
    listen.push_back(r.listenUs);
    if (r.replyUs >= 0)
      reply.push_back(r.replyUs);
    if (r.rssKiB >= 0)
      rss.push_back(static_cast<double>(r.rssKiB));
    if (r.rssTreeKiB >= 0)
      rssTree.push_back(static_cast<double>(r.rssTreeKiB));
  }
  std::printf("runs=%d\nfailed=%d\n", runs, failed);
  std::printf("listen_p50_ms=%.2f\nlisten_p99_ms=%.2f\nlisten_max_ms=%.2f\n",
              percentile(listen, 50) / 1000, percentile(listen, 99) / 1000,
              percentile(listen, 100) / 1000);
  std::printf("reply_p50_ms=%.2f\nreply_p99_ms=%.2f\n", percentile(reply, 50) / 1000,
              percentile(reply, 99) / 1000);
  std::printf("idle_rss_kib=%.0f\nidle_rss_tree_kib=%.0f\n", percentile(rss, 50),
              percentile(rssTree, 50));
  return failed == 0 ? 0 : 1;
}

}  // namespace startprobe

int main(int argc, char** argv) {
  return startprobe::run(argc, argv);
}
