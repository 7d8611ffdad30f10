// wsload: a WebSocket feed load client. Opens many connections with the handshake and a session
// cookie, ramps up at a bounded rate, holds them open while counting the server's frames and the
// gaps between them, and samples the server's resident memory before the ramp and during the hold.
//
// SIGUSR1 ends the hold before --hold has passed, so that a run can end its feeds with what it
// measures beside them; the report covers the feeds' life up to then.
//
// One process is bounded by its open-files limit, so a run is split over several processes, each
// with its share of the connections and its own range of source addresses (ws.sh does that).
//
// With --cycle 1 each of the --conns connections is a slot that upgrades again and again: connect,
// handshake, wait for the first data frame, close, and at once the next connect, until the process
// ends. The cycles that complete within the window (from 2 s after the ramp, --hold seconds long)
// are counted, with the time from connect to the checked 101 of those upgraded in it; the run ends
// 1 s after the window, so that the server's CPU time can be sampled over the window alone.
//
// Output: "key=value" lines on stdout; with --histogram FILE, the gaps as "bucket_us count" lines
// so that several processes' distributions can be merged.

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "load/common.hpp"

namespace wsload {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string path = "/ws/page/a";
  std::string cookie = "uuid=bench";
  int conns = 1000;
  int threads = 2;
  double rate = 1000;  // connections per second, for this process
  double hold = 10;    // seconds, after the last connection was started
  load::Sources sources;
  int serverPid = 0;
  double startAt = 0;            // CLOCK_REALTIME seconds; lets several processes ramp together
  double handshakeTimeout = 10;  // in --cycle, for the whole cycle up to the first frame
  std::string histogram;
  int cycle = 0;
};

// A connection's record, written only by its own worker thread.
struct ConnRecord {
  // A connection goes from pending to connecting, then to open or to one of the two failures; an
  // open one that ends early becomes dropped. The state that stands at the stop is what tally
  // counts.
  enum class State : uint8_t { pending, connecting, open, connectFailed, handshakeFailed, dropped };
  State state = State::pending;
  uint32_t frames = 0;
  Clock::time_point opened{};
};

// Gaps between frames in 100 µs buckets up to 10 s; the rest lands in the last one. The times
// from connect to 101 in --cycle in 10 µs buckets up to 10 s.
constexpr int64_t bucketUs = 100;
constexpr int64_t upgradeBucketUs = 10;
constexpr size_t bucketCount = 100001;
constexpr size_t upgradeBucketCount = 1000001;

// What the slots of --cycle count: cycles completed in the window, failures over the whole run.
struct Cycles {
  long completed = 0, connectFailed = 0, handshakeFailed = 0, frameFailed = 0, timeouts = 0;
  std::vector<uint32_t> upgradeUs = std::vector<uint32_t>(upgradeBucketCount);
  int64_t maxUpgradeUs = 0;
};

struct Worker {
  asio::io_context ioc{1};
  std::vector<ConnRecord> records;
  std::vector<uint32_t> gaps = std::vector<uint32_t>(bucketCount);
  int64_t maxGapUs = 0;
  std::mt19937_64 rng{std::random_device{}()};
  Cycles cycles;
  Clock::time_point windowFrom{}, windowTo{};
};

std::string base64(const unsigned char* data, size_t n) {
  // Three bytes, or a last group of fewer, become 4 characters: 16 bytes give 4 * (18 / 3) = 24,
  // and 20 give 4 * (22 / 3) = 28. EVP_EncodeBlock also writes a closing NUL, which lands on the
  // string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string randomKey(std::mt19937_64& rng) {
  std::array<unsigned char, 16> raw{};
  for (auto& b : raw) {
    b = static_cast<unsigned char>(rng());
  }
  return base64(raw.data(), raw.size());
}

// The server shows that it understood the handshake by hashing the key with the protocol's fixed
// GUID. The hash covers the key's base64 text as sent, not the 16 raw bytes.
std::string expectedAccept(const std::string& key) {
  std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  return base64(digest, sizeof digest);
}

std::string handshakeRequest(const Options& o, const std::string& key) {
  return "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: " +
         key + "\r\nCookie: " + o.cookie + "\r\n\r\n";
}

// head has to end with the CRLF of its last header line, as readHandshake passes it: the search
// for a non-blank then finds something even after an empty value, and substr gets a valid
// position.
bool headerHasAccept(std::string_view head, const std::string& accept) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading CRLF pins the match to the start of a line. Lower-casing keeps the length, so the
  // position also holds in head, where the value still has the case that base64 needs. 23 is the
  // length of the text searched for.
  auto at = lower.find("\r\nsec-websocket-accept:");
  if (at == std::string::npos) {
    return false;
  }
  auto value = head.substr(at + 23);
  value = value.substr(value.find_first_not_of(" \t"));
  return value.substr(0, accept.size()) == accept;
}

void recordGap(Worker& w, Clock::duration gap) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(gap).count();
  w.maxGapUs = std::max(w.maxGapUs, us);
  // A gap of 1000230 µs goes to bucket 10002; one of 12 s would be index 120000 and is clamped to
  // 100000. maxGapUs keeps the exact value that the clamp loses.
  w.gaps[std::min<size_t>(static_cast<size_t>(us / bucketUs), bucketCount - 1)]++;
}

// Parses as many whole frame headers as buf holds, skipping payloads; returns the bytes consumed.
// skip carries a payload's unread rest over to the next read.
size_t consumeFrames(Worker& w, ConnRecord& rec, const unsigned char* buf, size_t n, uint64_t& skip,
                     Clock::time_point now, Clock::time_point& lastFrame, bool& closed) {
  size_t pos = 0;
  for (;;) {
    // buf starts inside a payload when skip is above zero, else at a frame header. A payload that
    // runs past the buffer uses all of it and leaves the rest in skip, so payloads may be larger
    // than the buffer.
    if (skip > 0) {
      uint64_t take = std::min<uint64_t>(skip, n - pos);
      pos += take;
      skip -= take;
      if (skip > 0) {
        return pos;
      }
    }
    if (n - pos < 2) {
      return pos;
    }
    unsigned opcode = buf[pos] & 0x0f;
    bool masked = buf[pos + 1] & 0x80;
    uint64_t len = buf[pos + 1] & 0x7f;
    // Two bytes, plus 2 or 8 for an extended length, plus 4 for a mask: at most 14. An incomplete
    // header is left unconsumed, so no more than 13 bytes wait for the next read.
    size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (n - pos < head) {
      return pos;
    }
    if (len == 126) {
      len = (uint64_t{buf[pos + 2]} << 8) | buf[pos + 3];
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) {
        len = (len << 8) | buf[pos + 2 + i];
      }
    }
    pos += head;
    skip = len;
    if (opcode == 0x8) {
      closed = true;
      return pos;
    }
    // Text and binary frames count; control frames and continuations are passed over, so a
    // fragmented message counts once.
    if (opcode == 0x1 || opcode == 0x2) {
      // The first frame has no predecessor, so three frames give two gaps. Frames from one read
      // share the same now, which makes the gap between them 0.
      if (rec.frames > 0) {
        recordGap(w, now - lastFrame);
      }
      lastFrame = now;
      rec.frames++;
    }
  }
}

// Reads the server's frames until the connection ends, or with firstOnly until the first data
// frame.
asio::awaitable<void> readFrames(Worker& w, ConnRecord& rec, tcp::socket& sock,
                                 std::array<unsigned char, 1024>& buf, size_t have,
                                 bool firstOnly = false) {
  uint64_t skip = 0;
  Clock::time_point lastFrame{};
  bool closed = false;
  for (;;) {
    size_t used = consumeFrames(w, rec, buf.data(), have, skip, Clock::now(), lastFrame, closed);
    if (closed || (firstOnly && rec.frames > 0)) {
      break;
    }
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) {
      break;
    }
    have += n;
  }
  rec.state = ConnRecord::State::dropped;
}

// Reads the reply head; returns the bytes read past it (the first frames), or -1 on failure.
asio::awaitable<long> readHandshake(tcp::socket& sock, std::array<unsigned char, 1024>& buf,
                                    const std::string& accept) {
  size_t have = 0;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return -1;
    }
    have += n;
    std::string_view text(reinterpret_cast<const char*>(buf.data()), have);
    auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      // The reply head has to fit in the buffer together with its blank line.
      if (have == buf.size()) {
        co_return -1;
      }
      continue;
    }
    auto head = text.substr(0, end + 2);
    if (!head.starts_with("HTTP/1.1 101 ") || !headerHasAccept(head, accept)) {
      co_return -1;
    }
    size_t rest = have - (end + 4);
    // The server may send frames right behind the head; they move to the front, where readFrames
    // expects them. A rest of 0 is a success, which is why failure is -1.
    std::memmove(buf.data(), buf.data() + end + 4, rest);
    co_return static_cast<long>(rest);
  }
}

// Opens the socket and binds it to connection `index`'s source address; false when either failed.
bool bindSocket(tcp::socket& sock, const Options& o, int index) {
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  return !ec && load::bindSource(sock.native_handle(), o.sources, static_cast<uint64_t>(index));
}

asio::awaitable<void> runConn(Worker& w, const Options& o, tcp::endpoint server, size_t slot,
                              int index) {
  ConnRecord& rec = w.records[slot];
  rec.state = ConnRecord::State::connecting;
  boost::system::error_code ec;
  auto sock = std::make_unique<tcp::socket>(w.ioc);
  if (!bindSocket(*sock, o, index)) {
    rec.state = ConnRecord::State::connectFailed;
    co_return;
  }
  // A server that never answers must not hold the ramp: close the socket after the deadline.
  asio::steady_timer deadline(w.ioc);
  deadline.expires_after(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(o.handshakeTimeout)));
  deadline.async_wait([s = sock.get()](boost::system::error_code e) {
    if (!e) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  });
  std::tie(ec) = co_await sock->async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    rec.state = ConnRecord::State::connectFailed;
    deadline.cancel();
    co_return;
  }
  std::string key = randomKey(w.rng);
  std::string request = handshakeRequest(o, key);
  std::array<unsigned char, 1024> buf{};
  auto [wec, _] =
      co_await asio::async_write(*sock, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  long rest = wec ? -1 : co_await readHandshake(*sock, buf, expectedAccept(key));
  deadline.cancel();
  if (rest < 0) {
    rec.state = ConnRecord::State::handshakeFailed;
    co_return;
  }
  rec.state = ConnRecord::State::open;
  rec.opened = Clock::now();
  co_await readFrames(w, rec, *sock, buf, static_cast<size_t>(rest));
}

void recordUpgrade(Cycles& c, Clock::duration took) {
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  c.maxUpgradeUs = std::max(c.maxUpgradeUs, us);
  c.upgradeUs[std::min(static_cast<size_t>(us / upgradeBucketUs), upgradeBucketCount - 1)]++;
}

// One slot of --cycle, for as long as the process runs. The deadline closes the socket of a cycle
// that has not seen its first frame in time; `cycle` tells it whether that cycle is still the
// slot's. A failed cycle waits 100 ms, so that a server refusing at once does not make a busy loop.
asio::awaitable<void> cycleSlot(Worker& w, const Options& o, tcp::endpoint server, int index) {
  enum class Failure { none, connect, handshake, frame };
  tcp::socket sock(w.ioc);
  asio::steady_timer deadline(w.ioc), pause(w.ioc);
  std::array<unsigned char, 1024> buf{};
  Cycles& c = w.cycles;
  uint64_t cycle = 0;
  bool timedOut = false;
  for (;;) {
    const Clock::time_point start = Clock::now();
    timedOut = false;
    deadline.expires_at(start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(o.handshakeTimeout)));
    deadline.async_wait([&sock, &cycle, &timedOut, mine = cycle](boost::system::error_code e) {
      if (!e && cycle == mine) {
        timedOut = true;
        boost::system::error_code ignored;
        sock.close(ignored);
      }
    });
    Failure failed = Failure::connect;
    if (bindSocket(sock, o, index)) {
      auto [ec] = co_await sock.async_connect(server, asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        std::string key = randomKey(w.rng);
        std::string request = handshakeRequest(o, key);
        auto [wec, _] = co_await asio::async_write(sock, asio::buffer(request),
                                                   asio::as_tuple(asio::use_awaitable));
        long rest = wec ? -1 : co_await readHandshake(sock, buf, expectedAccept(key));
        failed = Failure::handshake;
        if (rest >= 0) {
          const Clock::time_point upgraded = Clock::now();
          if (upgraded >= w.windowFrom && upgraded < w.windowTo) {
            recordUpgrade(c, upgraded - start);
          }
          ConnRecord rec;
          co_await readFrames(w, rec, sock, buf, static_cast<size_t>(rest), true);
          failed = rec.frames > 0 ? Failure::none : Failure::frame;
        }
      }
    }
    ++cycle;
    deadline.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
    const Clock::time_point now = Clock::now();
    switch (failed) {
      case Failure::none:
        c.completed += now >= w.windowFrom && now < w.windowTo;
        continue;
      case Failure::connect:
        c.connectFailed++;
        break;
      case Failure::handshake:
        c.handshakeFailed++;
        break;
      case Failure::frame:
        c.frameFailed++;
        break;
    }
    c.timeouts += timedOut;
    pause.expires_after(100ms);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Starts this worker's connections (every threads-th one) on the process-wide schedule.
asio::awaitable<void> ramp(Worker& w, const Options& o, int workerIndex, Clock::time_point t0) {
  tcp::endpoint server(asio::ip::make_address(o.host), static_cast<uint16_t>(o.port));
  asio::steady_timer timer(w.ioc);
  size_t slot = 0;
  for (int i = workerIndex; i < o.conns; i += o.threads) {
    timer.expires_at(t0 + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(i / o.rate)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (o.cycle != 0) {
      asio::co_spawn(w.ioc, cycleSlot(w, o, server, i), asio::detached);
    } else {
      asio::co_spawn(w.ioc, runConn(w, o, server, slot++, i), asio::detached);
    }
  }
}

long readRssBytes(int pid) {
  if (pid <= 0) {
    return -1;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // The kernel gives the value in kB: "VmRSS: 2048 kB" yields 2097152. atol skips the blanks
      // and stops at the unit.
      return std::atol(line.c_str() + 6) * 1024;
    }
  }
  return -1;
}

// Waits until `until`, or until the blocked signal `stop` arrives: whether it did.
bool stopSignalled(Clock::time_point until, const sigset_t& stop) {
  const auto wait = std::max(Clock::duration::zero(), until - Clock::now());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  return ::sigtimedwait(&stop, nullptr, &t) > 0;
}

Clock::time_point startPoint(const Options& o) {
  if (o.startAt <= 0) {
    // The 100 ms leave run time to set up the workers and to sample memory 50 ms before the first
    // connection.
    return Clock::now() + 100ms;
  }
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  // The wall-clock start becomes a distance that is added to the steady clock, so a later change
  // of the system time doesn't shift the ramp. A start already past gives a point behind now.
  auto wait = std::chrono::duration<double>(o.startAt) - wall;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
}

constexpr const char* usageText =
    "usage: wsload [--host H] [--port P] [--path /ws/page/a] [--cookie uuid=bench]\n"
    "  [--conns N] [--threads T] [--rate CONN_PER_S] [--hold SECONDS]\n"
    "  [--src-net 127.0.0] [--src-first A] [--src-count K] [--pid SERVER_PID]\n"
    "  [--start-at EPOCH_S] [--handshake-timeout S] [--histogram FILE] [--cycle 1]\n";

Options parseOptions(int argc, char** argv) {
  Options o;
  load::parseFlags(argc, argv, usageText,
                   {{"--host", load::text(o.host)},
                    {"--port", load::integer(o.port)},
                    {"--path", load::text(o.path)},
                    {"--cookie", load::text(o.cookie)},
                    {"--conns", load::integer(o.conns)},
                    {"--threads", load::count(o.threads)},
                    {"--rate", load::number(o.rate)},
                    {"--hold", load::number(o.hold)},
                    {"--src-net", load::text(o.sources.net)},
                    {"--src-first", load::integer(o.sources.first)},
                    {"--src-count", load::integer(o.sources.count)},
                    {"--pid", load::integer(o.serverPid)},
                    {"--start-at", load::number(o.startAt)},
                    {"--handshake-timeout", load::number(o.handshakeTimeout)},
                    {"--histogram", load::text(o.histogram)},
                    {"--cycle", load::integer(o.cycle)}});
  return o;
}

struct Totals {
  long made = 0, connectFailed = 0, handshakeFailed = 0, dropped = 0, neverStarted = 0;
  long frames = 0, shortConns = 0;
  uint32_t minFrames = UINT32_MAX;
  std::vector<uint64_t> gaps = std::vector<uint64_t>(bucketCount);
  int64_t maxGapUs = 0;
};

// A connection open for s seconds should have seen about s frames; allow one for the phase
// of the server's timer and one for the stop.
Totals tally(const std::vector<std::unique_ptr<Worker>>& workers, Clock::time_point end) {
  Totals t;
  for (const auto& w : workers) {
    for (const auto& r : w->records) {
      using S = ConnRecord::State;
      switch (r.state) {
        case S::pending:
          t.neverStarted++;
          continue;
        case S::connecting:
          t.handshakeFailed++;
          continue;
        case S::connectFailed:
          t.connectFailed++;
          continue;
        case S::handshakeFailed:
          t.handshakeFailed++;
          continue;
        // It did open, so it goes on to count in made and in the frame totals.
        case S::dropped:
          t.dropped++;
          break;
        case S::open:
          break;
      }
      t.made++;
      t.frames += r.frames;
      t.minFrames = std::min(t.minFrames, r.frames);
      double lived = std::chrono::duration<double>(end - r.opened).count();
      // After 10 s open, 8 frames are enough (8 + 2 is not below 10) and 7 are short. Dropped
      // connections are left out, since their records don't say when they ended.
      if (r.state == S::open && r.frames + 2 < lived) {
        t.shortConns++;
      }
    }
    for (size_t i = 0; i < bucketCount; ++i) {
      t.gaps[i] += w->gaps[i];
    }
    t.maxGapUs = std::max(t.maxGapUs, w->maxGapUs);
  }
  return t;
}

double percentileUs(const std::vector<uint64_t>& gaps, double p, int64_t width = bucketUs) {
  uint64_t total = 0;
  for (auto c : gaps) {
    total += c;
  }
  if (total == 0) {
    return 0;
  }
  uint64_t rank = static_cast<uint64_t>(p / 100.0 * static_cast<double>(total - 1)) + 1;
  uint64_t seen = 0;
  for (size_t i = 0; i < gaps.size(); ++i) {
    seen += gaps[i];
    if (seen >= rank) {
      return static_cast<double>(static_cast<int64_t>(i) * width + width / 2);
    }
  }
  return 0;
}

double clientCpuSeconds() {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  return static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
         static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
}

void reportCycles(const Options& o, const std::vector<std::unique_ptr<Worker>>& workers) {
  Cycles t;
  std::vector<uint64_t> upgradeUs(upgradeBucketCount);
  for (const auto& w : workers) {
    const Cycles& c = w->cycles;
    t.completed += c.completed;
    t.connectFailed += c.connectFailed;
    t.handshakeFailed += c.handshakeFailed;
    t.frameFailed += c.frameFailed;
    t.timeouts += c.timeouts;
    t.maxUpgradeUs = std::max(t.maxUpgradeUs, c.maxUpgradeUs);
    for (size_t i = 0; i < upgradeBucketCount; ++i) {
      upgradeUs[i] += c.upgradeUs[i];
    }
  }
  std::printf("slots=%d\nwindow_s=%.3f\ncycles=%ld\ncycles_per_s=%.1f\n", o.conns, o.hold,
              t.completed, static_cast<double>(t.completed) / o.hold);
  std::printf("connect_failed=%ld\nhandshake_failed=%ld\nframe_failed=%ld\ntimeouts=%ld\n",
              t.connectFailed, t.handshakeFailed, t.frameFailed, t.timeouts);
  std::printf("upgrade_p50_ms=%.2f\nupgrade_p99_ms=%.2f\nupgrade_max_ms=%.2f\n",
              percentileUs(upgradeUs, 50, upgradeBucketUs) / 1000,
              percentileUs(upgradeUs, 99, upgradeBucketUs) / 1000,
              static_cast<double>(t.maxUpgradeUs) / 1000);
  std::printf("client_cpu_s=%.2f\n", clientCpuSeconds());
  std::fflush(stdout);
}

void report(const Options& o, const Totals& t, long rssBefore, long rssHold) {
  std::printf("conns_wanted=%d\nconns_made=%ld\nconnect_failed=%ld\nhandshake_failed=%ld\n",
              o.conns, t.made, t.connectFailed, t.handshakeFailed);
  std::printf("dropped=%ld\nnever_started=%ld\nframes=%ld\nmin_frames_per_conn=%u\n", t.dropped,
              t.neverStarted, t.frames, t.made ? t.minFrames : 0);
  std::printf("short_conns=%ld\n", t.shortConns);
  std::printf("gap_p50_ms=%.1f\ngap_p99_ms=%.1f\ngap_max_ms=%.1f\n",
              percentileUs(t.gaps, 50) / 1000, percentileUs(t.gaps, 99) / 1000,
              static_cast<double>(t.maxGapUs) / 1000);
  std::printf("rss_before=%ld\nrss_hold=%ld\n", rssBefore, rssHold);
  // The client's own CPU time, to tell a busy client from a slow server.
  std::printf("client_cpu_s=%.2f\n", clientCpuSeconds());
  if (rssBefore > 0 && t.made > 0) {
    std::printf("rss_bytes_per_conn=%.0f\n",
                static_cast<double>(rssHold - rssBefore) / static_cast<double>(t.made));
  }
  if (!o.histogram.empty()) {
    std::ofstream out(o.histogram);
    out << "max_us " << t.maxGapUs << "\n";
    for (size_t i = 0; i < bucketCount; ++i) {
      if (t.gaps[i] != 0) {
        out << i * bucketUs << " " << t.gaps[i] << "\n";
      }
    }
  }
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  Options o = parseOptions(argc, argv);
  load::raiseFileLimit();
  // SIGUSR1 ends the hold early; blocked before any thread starts, so that only the main
  // thread takes it, when it waits for it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Clock::time_point t0 = startPoint(o);
  auto rampEnd = t0 + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(o.conns / o.rate));
  auto hold = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.hold));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < o.threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->windowFrom = rampEnd + 2s;
    w->windowTo = w->windowFrom + hold;
    w->records.resize(static_cast<size_t>((o.conns - i + o.threads - 1) / o.threads));
    asio::co_spawn(w->ioc, ramp(*w, o, i, t0), asio::detached);
    workers.push_back(std::move(w));
  }
  std::this_thread::sleep_until(t0 - 50ms);
  long rssBefore = readRssBytes(o.serverPid);

  std::vector<std::thread> threads;
  for (auto& w : workers) {
    threads.emplace_back([&ioc = w->ioc] { ioc.run(); });
  }
  if (o.cycle != 0) {
    std::this_thread::sleep_until(rampEnd + 2s + hold + 1s);
    for (auto& w : workers) {
      w->ioc.stop();
    }
    for (auto& t : threads) {
      t.join();
    }
    reportCycles(o, workers);
    std::_Exit(0);
  }
  auto end = rampEnd + hold;
  // Sample once a second through the hold, after the last handshakes have had a moment.
  long rssHold = -1;
  std::this_thread::sleep_until(std::min(end, rampEnd + 1s));
  while (Clock::now() < end) {
    rssHold = std::max(rssHold, readRssBytes(o.serverPid));
    if (stopSignalled(std::min(end, Clock::now() + 1s), stop)) {
      end = Clock::now();
    }
  }
  rssHold = std::max(rssHold, readRssBytes(o.serverPid));
  for (auto& w : workers) {
    w->ioc.stop();
  }
  for (auto& t : threads) {
    t.join();
  }
  report(o, tally(workers, end), rssBefore, rssHold);
  // The suspended connections end with the process; no need to unwind thousands of frames.
  std::_Exit(0);
}

}  // namespace wsload

int main(int argc, char** argv) {
  return wsload::run(argc, argv);
}
