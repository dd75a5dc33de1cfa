// The local media server under many players, side by side with two anchors serving the
// same file to the same kind of player in the same run, in interleaved rounds:
//   - players on loopback read a channel at exactly its byte rate (each one reads what its
//     budget allows and lets TCP hold the rest back), over plain HTTP and over MMS over
//     HTTP (a live channel); 1, 10, 100 and 500 players;
//   - the server's CPU time per player-second of steady state, after a warm-up in which
//     the players connect and fill their buffers (the players run in a program of their
//     own, so the server's process time is the server's; in nanoseconds), and the same
//     over the whole run, from the first connection to the last close (a server that
//     writes ahead into the kernel's socket buffers, as nginx does with the whole file,
//     does its work before the steady state and is idle in it; the whole run shows
//     that work), its
//     memory per player (resident growth while the players run), the pacing error (how
//     far each player's bytes are from the channel's byte rate, mean absolute, percent;
//     also for the anchors, which shows whether they served every player),
//     and how long the engine clock's push call took (the server pushes on its own thread)
//     beside the push on that thread (how long a player's next data may wait), each as
//     the 99th percentile and the longest of a round, min/median/max over the rounds, and
//     how many pushes spent their byte budget before the last connection ("shared");
//   - nginx (one worker, sendfile) serving the channel's file as a plain file, and VLC
//     (cvlc, --sout '#std{access=http,mux=asf}', started afresh on the same file for each
//     of its runs; run as the user
//     nobody with a temporary HOME when we are root, since VLC refuses to run as root),
//     both started on loopback ports with their own temporary configuration;
//   - every measurement is paired with its anchors in the same round (the order turns
//     from round to round); the ratios ours / anchor are printed as min / median / max.
// Ends with the table of goals met or not (HTTP players at 100 and 500: CPU at most half
// of VLC's and within 3x of nginx's, memory under 512 KiB per player beyond the kernel's
// socket buffers, the clock's push at most 10 ms in every round, the longest push on the
// server's thread at 100 and 500 players at most 100 ms in the median round), each goal
// also as one line
// "GOAL<TAB>name<TAB>measured<TAB>target<TAB>met|NOT met" for scripts/bench.
// Run: bench/mediaserver/mediaserver_bench [seconds measured per run, after the warm-up; default 10]
// [player counts, default 1,10,100,500] [rounds, default 3].
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "mediaserver/media_server.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/media/media_files.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user + system) of a process in clock ticks, from /proc.
double ProcessStatCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) stime = std::atof(f.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of a process to the nanosecond (its CPU-time clock, which counts every
// thread, also those that ended); the clock-tick figure when that clock cannot be had. A
// run of a few seconds at 100 players is a few clock ticks of nginx's time, too coarse
// for a ratio.
double ProcessCpuSeconds(pid_t pid) {
  clockid_t id;
  timespec t{};
  if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &t) != 0) return ProcessStatCpuSeconds(pid);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Resident memory of a process, bytes.
double ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024;
  }
  return 0;
}

uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// The players, in a child process: `count` connections that each send `request` and then
// read at `byte_rate` for `seconds`. Writes the bytes each one read, one per line, to `out`.
[[noreturn]] void RunPlayers(uint16_t port, const std::string& request, size_t count, uint32_t byte_rate,
                             double seconds, int out) {
  std::vector<int> fds;
  for (size_t i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 64 * 1024;  // a player's own buffer: what a media player keeps
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      _exit(2);
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    fds.push_back(fd);
  }
  std::vector<uint64_t> got(count, 0);
  std::vector<char> buf(1 << 16);
  const auto start = Clock::now();
  while (true) {
    const double t = Seconds(Clock::now() - start);
    if (t >= seconds) break;
    const uint64_t allowed = static_cast<uint64_t>(byte_rate * t);
    for (size_t i = 0; i < count; ++i) {
      while (got[i] < allowed) {
        const size_t want = std::min<uint64_t>(buf.size(), allowed - got[i]);
        const ssize_t r = recv(fds[i], buf.data(), want, 0);
        if (r <= 0) break;
        got[i] += static_cast<uint64_t>(r);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string text;
  for (uint64_t g : got) text += std::to_string(g) + "\n";
  (void)!write(out, text.data(), text.size());
  _exit(0);
}

// The first argument that makes the program the players of one run (see Measure).
constexpr const char* kPlayersFlag = "--players";

struct Result {
  double cpu_per_player_second = 0;  // ms of CPU per player-second of steady state
  double run_cpu_per_player_second = 0;  // the same over the whole run, connections included
  double memory_per_player = 0;      // bytes
  double pacing_error = 0;           // percent
};

// Starts the players against `port` and measures the server process `server_pid`.
// The players connect and fill their buffers (and the server's) during the warm-up; CPU
// time is then counted over `seconds` of steady state, as a player that watches for long
// costs it.
constexpr double kWarmUpSeconds = 3;

Result Measure(pid_t server_pid, uint16_t port, const std::string& request, size_t players, uint32_t byte_rate,
               double seconds) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const double mem_before = ResidentBytes(server_pid);
  const double run_seconds = kWarmUpSeconds + seconds;
  // The players run in a program of their own (this one, started afresh): a fork of the
  // server's process would charge the copy of its page tables, and the copies of every
  // page it writes while the child lives, to the server and not to the anchors.
  const std::string port_text = std::to_string(port), count_text = std::to_string(players),
                    rate_text = std::to_string(byte_rate), seconds_text = std::to_string(run_seconds),
                    fd_text = std::to_string(pipe_fds[1]);
  const char* const args[] = {"mediaserver_bench", kPlayersFlag, port_text.c_str(), request.c_str(),
                              count_text.c_str(), rate_text.c_str(), seconds_text.c_str(), fd_text.c_str(), nullptr};
  const double cpu_start = ProcessCpuSeconds(server_pid);
  pid_t child = -1;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, const_cast<char* const*>(args), environ) != 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return {};
  }
  close(pipe_fds[1]);
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUpSeconds));
  const double cpu_before = ProcessCpuSeconds(server_pid);
  // Memory is read late in the run, while every player is connected.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.8));
  const double mem_during = ResidentBytes(server_pid);
  std::string text;
  char buf[4096];
  ssize_t r;
  while ((r = read(pipe_fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(r));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  const double cpu_after = ProcessCpuSeconds(server_pid);
  Result res;
  res.cpu_per_player_second = (cpu_after - cpu_before) * 1000 / (players * seconds);
  res.run_cpu_per_player_second = (cpu_after - cpu_start) * 1000 / (players * run_seconds);
  res.memory_per_player = std::max(0.0, mem_during - mem_before) / static_cast<double>(players);
  std::istringstream lines(text);
  double err = 0;
  size_t n = 0;
  uint64_t g = 0;
  const double want = byte_rate * run_seconds;
  while (lines >> g) {
    err += std::fabs(static_cast<double>(g) - want) / want;
    ++n;
  }
  res.pacing_error = n == players ? 100 * err / static_cast<double>(n) : 100;
  return res;
}

// nginx on a loopback port, one worker with sendfile, serving `dir`; stopped with the object.
class Nginx {
 public:
  Nginx(const std::string& dir, uint16_t port) {
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir
                        << "/nginx.pid;\nerror_log " << dir << "/nginx_error.log;\n"
                        << "events { worker_connections 4096; }\n"
                        << "http { access_log off; sendfile on; tcp_nopush on; client_body_temp_path " << dir
                        << "/tmp; proxy_temp_path " << dir << "/tmp; fastcgi_temp_path " << dir
                        << "/tmp; uwsgi_temp_path " << dir << "/tmp; scgi_temp_path " << dir << "/tmp;\n"
                        << "  server { listen 127.0.0.1:" << port << "; root " << dir << "; } }\n";
    (void)RunCommand("mkdir -p '" + dir + "/tmp'", nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-c", conf.c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// VLC streaming `file` over HTTP (ASF mux) on a loopback port; stopped with the object. VLC refuses to run as root: then it runs as nobody with its own HOME.
class Vlc {
 public:
  Vlc(const std::string& dir, const std::string& file, uint16_t port) {
    const std::string home = dir + "/vlc-home";
    (void)RunCommand("mkdir -p '" + home + "'", nullptr);
    const bool root = geteuid() == 0;
    if (root) {
      // nobody must reach the file and own its HOME.
      (void)chmod(dir.c_str(), 0755);
      (void)chmod(file.c_str(), 0644);
      (void)RunCommand("chown nobody '" + home + "'", nullptr);
    }
    const std::string sout = "#std{access=http,mux=asf,dst=127.0.0.1:" + std::to_string(port) + "/}";
    const std::string log = dir + "/vlc.log";
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      setenv("HOME", home.c_str(), 1);
      if (root) {
        execlp("setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "cvlc", "-q",
               "--no-video-title-show", file.c_str(), "--sout", sout.c_str(), static_cast<char*>(nullptr));
      } else {
        execlp("cvlc", "cvlc", "-q", "--no-video-title-show", file.c_str(), "--sout", sout.c_str(),
               static_cast<char*>(nullptr));
      }
      _exit(127);
    }
  }
  ~Vlc() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

bool WaitForPort(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The engine formats its debug lines and drops them when no debugger listens; so does the
// benchmark (a recording output would keep every line in memory).
class QuietOutput final : public EngineOutput {
 public:
  void Log(std::string_view) override {}
  void Debug(std::string_view) override {}
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Ratios ours / anchor of the rounds, as "min/median/max".
// The p-th percentile (nearest rank; 100 = the largest) of `v`; 0 when empty.
double Percentile(std::vector<double> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = (v.size() * static_cast<size_t>(p) + 99) / 100;
  return v[std::max<size_t>(rank, 1) - 1];
}

// A figure of the rounds as "min/median/max".
std::string Spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  std::string out;
  char one[32];
  for (double x : {*std::min_element(v.begin(), v.end()), Median(v), *std::max_element(v.begin(), v.end())}) {
    std::snprintf(one, sizeof(one), format, x);
    if (!out.empty()) out += '/';
    out += one;
  }
  return out;
}

std::string RatioText(const std::vector<double>& ratios) {
  if (ratios.empty()) return "-";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.2f/%.2f/%.2f", *std::min_element(ratios.begin(), ratios.end()), Median(ratios),
                *std::max_element(ratios.begin(), ratios.end()));
  return buf;
}

// The push on the server's own thread, at 100 and 500 players: how long a player's next
// data may wait behind the other players'. At most a third of the 300 ms tick, so that no
// tick waits for the one before.
constexpr double kPushMaxGoalMs = 100;

struct Goal {
  std::string name;
  std::string measured;
  std::string target;
  bool met = false;
};

int Main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 8 && std::string(argv[1]) == kPlayersFlag) {
    RunPlayers(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], static_cast<size_t>(std::atoll(argv[4])),
               static_cast<uint32_t>(std::atoll(argv[5])), std::atof(argv[6]), std::atoi(argv[7]));
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  std::vector<size_t> counts = {1, 10, 100, 500};
  if (argc > 2) {
    counts.clear();
    std::istringstream list(argv[2]);
    std::string c;
    while (std::getline(list, c, ',')) counts.push_back(static_cast<size_t>(std::atoi(c.c_str())));
  }
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  struct rlimit files {};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  // A channel of about 435 kbit/s: an ASF file long enough for a run, made by ffmpeg.
  const TempDir temp("miravo-media");
  const std::string& dir = temp.path();
  const std::string asf = dir + "/channel.asf";
  const int file_seconds = static_cast<int>(seconds) * 3 + 10;
  std::string out;
  const int made = RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                              "sine=frequency=440 -t " + std::to_string(file_seconds) +
                                  " -c:v wmv2 -b:v 400k -c:a wmav2 -b:a 32k '" + asf + "' 2>&1",
                              &out);
  std::vector<uint8_t> file;
  AsfLayout layout;
  if (made != 0 || !ReadBinaryFile(asf, &file) || !ReadAsfLayout(file, &layout)) {
    std::fprintf(stderr, "cannot make the channel file: %s\n", out.c_str());
    return 1;
  }
  const uint32_t byte_rate = static_cast<uint32_t>(static_cast<double>(file.size()) / file_seconds);

  QuietOutput output;
  EngineContext ctx(nullptr, &output);
  ComponentBus bus;
  RecordingChannelManager cm(&ctx);
  cm.AttachTo(&bus);
  cm.RecordPacketMessages(false);
  cm.SetRecording(false);
  const Id16 channel = Id16::FromString("be5c");
  ctx.SetCurrentChannelId(channel);
  // As the engine runs it: the pushes on the server's own thread.
  MediaServer server(&bus, &ctx, nullptr, kDefaultListenAddress, MediaServerLimits{}, MediaServerPush::kOwnThread);
  if (!server.Start(0, 0)) return 1;
  uint16_t port = 0;
  server.GetPort(&port);
  // The engine clock: a push every 300 ms; how long the call keeps the clock is measured.
  std::atomic<bool> stop{false};
  Mutex clock_mu;
  std::vector<double> clock_push_ms;  // the calls' durations since the last reset, under clock_mu
  std::thread clock([&] {
    uint32_t tick = 0;
    while (!stop) {
      const auto t0 = Clock::now();
      server.Push(tick += 3);
      const double ms = Seconds(Clock::now() - t0) * 1000;
      {
        MutexLock lock(&clock_mu);
        clock_push_ms.push_back(ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  auto end_clock = [&] {
    stop = true;
    clock.join();
  };

  const uint16_t nginx_port = FreeLoopbackPort();
  Nginx nginx(dir, nginx_port);
  if (!WaitForPort(nginx_port)) {
    std::fprintf(stderr, "nginx did not start (see %s/nginx_error.log)\n", dir.c_str());
    end_clock();
    return 1;
  }
  // VLC plays the file once from its start for every run of its own (its ASF stream does
  // not survive a loop of the input), on a fresh port.
  auto start_vlc = [&](uint16_t* vlc_port) {
    *vlc_port = FreeLoopbackPort();
    auto vlc = std::make_unique<Vlc>(dir, asf, *vlc_port);
    if (!WaitForPort(*vlc_port)) vlc.reset();
    return vlc;
  };
  {
    uint16_t vlc_port = 0;
    if (start_vlc(&vlc_port) == nullptr) {
      std::fprintf(stderr, "VLC did not start (see %s/vlc.log)\n", dir.c_str());
      end_clock();
      return 1;
    }
  }

  const auto data = AsfDataPackets(file, layout);
  std::printf("channel: %u bytes/s, %zu ASF packets; %.0f s per run, %d rounds; ratios ours/anchor min/median/max\n",
              byte_rate, data.size(), seconds, rounds);
  std::printf("%-5s %7s %11s %11s %11s %16s %16s %16s %16s %9s %8s %8s %8s %20s %20s %20s %20s %6s\n", "kind",
              "players", "cpu ms/pl-s", "nginx", "vlc", "cpu x nginx", "cpu x vlc", "run x nginx", "run x vlc",
              "KiB/pl", "pacing%", "nginx%", "vlc%", "clock p99 ms", "clock max ms", "push p99 ms", "push max ms",
              "shared");
  std::vector<Goal> goals;
  double worst_clock_ms = 0, worst_clock_p99_ms = 0;
  for (const char* kind : {"http", "mmsh"}) {
    const bool wms = std::string(kind) == "mmsh";
    ChannelMediaAnswers a;
    if (wms) {
      a.channel_info_xml = "<channel ptl=\"http\" ptlimpl=\"ms_wms\" vod=\"0\" byterate=\"" +
                           std::to_string(byte_rate) + "\"/>";
      a.tag_head = MmsHttpFrame('H', 0, AsfStreamHeader(file, layout));
      for (uint32_t i = 0; i < data.size(); ++i) a.packets[i + 1] = MmsHttpFrame('D', i + 1, data[i]);
      a.no_vod_begin = 1;
      a.master_ahead = true;
      // The players sit at the live edge: the engine holds 1.5 s of the channel past their
      // position, less than a player that fell behind (which the server would catch up
      // above the byte rate), so every player here is paced at the byte rate.
      a.packets_ahead = std::max<uint32_t>(1, byte_rate * 3 / 2 / layout.packet_size);
    } else {
      a.channel_info_xml = "<channel ptl=\"http\" ptlimpl=\"wm\" vod=\"1\" filesize=\"" + std::to_string(file.size()) +
                           "\" avgpacksize=\"" + std::to_string(layout.packet_size) + "\"/>";
      a.vod = true;
      a.packet_size = layout.packet_size;
      a.packets = SplitFixed(file, layout.packet_size);
    }
    a.byte_rate = byte_rate;
    a.check_stream_result = 0;
    if (!wms) a.packets_ahead = 100000;
    cm.SetMediaAnswers(std::move(a));
    const std::string path = "/" + channel.ToString() + ".asf";
    const std::string request =
        wms ? "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nPragma: stream-switch-count=1\r\n\r\n"
            : "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string nginx_request = "GET /channel.asf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string vlc_request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (size_t players : counts) {
      std::vector<double> ours_cpu, nginx_cpu, vlc_cpu, x_nginx, x_vlc, run_x_nginx, run_x_vlc, memory, pacing,
          nginx_pacing, vlc_pacing;
      // Per round, ms: the clock's Push call and the push on the server's thread.
      std::vector<double> clock_p99, clock_max, push_p99, push_max;
      uint32_t shared = 0;
      for (int round = 0; round < rounds; ++round) {
        Result r_ours, r_nginx, r_vlc;
        const std::function<void()> runs[] = {
            [&] {
              {
                MutexLock lock(&clock_mu);
                clock_push_ms.clear();
              }
              server.ResetPushStats();
              r_ours = Measure(getpid(), port, request, players, byte_rate, seconds);
              {
                MutexLock lock(&clock_mu);
                clock_p99.push_back(Percentile(clock_push_ms, 99));
                clock_max.push_back(Percentile(clock_push_ms, 100));
              }
              const MediaServerPushStats stats = server.PushStats();
              push_p99.push_back(stats.p99_push_us / 1000.0);
              push_max.push_back(stats.max_push_us / 1000.0);
              shared += stats.shared;
            },
            [&] { r_nginx = Measure(nginx.pid(), nginx_port, nginx_request, players, byte_rate, seconds); },
            [&] {
              uint16_t vlc_port = 0;
              auto vlc = start_vlc(&vlc_port);
              if (vlc != nullptr) r_vlc = Measure(vlc->pid(), vlc_port, vlc_request, players, byte_rate, seconds);
            },
        };
        // The order turns from round to round, so no server always runs first.
        for (int i = 0; i < 3; ++i) {
          runs[(i + round) % 3]();
          // Let the finished players' connections close before the next run.
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        ours_cpu.push_back(r_ours.cpu_per_player_second);
        nginx_cpu.push_back(r_nginx.cpu_per_player_second);
        vlc_cpu.push_back(r_vlc.cpu_per_player_second);
        if (r_nginx.cpu_per_player_second > 0) x_nginx.push_back(r_ours.cpu_per_player_second / r_nginx.cpu_per_player_second);
        if (r_vlc.cpu_per_player_second > 0) x_vlc.push_back(r_ours.cpu_per_player_second / r_vlc.cpu_per_player_second);
        if (r_nginx.run_cpu_per_player_second > 0) {
          run_x_nginx.push_back(r_ours.run_cpu_per_player_second / r_nginx.run_cpu_per_player_second);
        }
        if (r_vlc.run_cpu_per_player_second > 0) {
          run_x_vlc.push_back(r_ours.run_cpu_per_player_second / r_vlc.run_cpu_per_player_second);
        }
        memory.push_back(r_ours.memory_per_player);
        pacing.push_back(r_ours.pacing_error);
        nginx_pacing.push_back(r_nginx.pacing_error);
        vlc_pacing.push_back(r_vlc.pacing_error);
      }
      const double worst_memory = *std::max_element(memory.begin(), memory.end());
      const double worst_clock = *std::max_element(clock_max.begin(), clock_max.end());
      worst_clock_ms = std::max(worst_clock_ms, worst_clock);
      worst_clock_p99_ms = std::max(worst_clock_p99_ms, *std::max_element(clock_p99.begin(), clock_p99.end()));
      std::printf("%-5s %7zu %11.4f %11.4f %11.4f %16s %16s %16s %16s %9.1f %8.2f %8.2f %8.2f %20s %20s %20s %20s %6u\n",
                  kind, players, Median(ours_cpu), Median(nginx_cpu), Median(vlc_cpu), RatioText(x_nginx).c_str(),
                  RatioText(x_vlc).c_str(), RatioText(run_x_nginx).c_str(), RatioText(run_x_vlc).c_str(),
                  worst_memory / 1024, Median(pacing), Median(nginx_pacing), Median(vlc_pacing),
                  Spread(clock_p99, "%.3f").c_str(), Spread(clock_max, "%.3f").c_str(), Spread(push_p99, "%.1f").c_str(),
                  Spread(push_max, "%.1f").c_str(), shared);
      std::fflush(stdout);
      if (players == 100 || players == 500) {
        // The push on the server's own thread: how long a player's next data may wait. The
        // goal holds the median round's longest push, as the other goals hold the median
        // round (one round's outlier on a shared machine is its load, not the server's
        // work); the worst round is printed beside it.
        const double longest = Median(push_max);
        char measured[128];
        std::snprintf(measured, sizeof(measured), "max %.1f ms (median round; worst %.1f), p99 %.1f ms", longest,
                      *std::max_element(push_max.begin(), push_max.end()), Median(push_p99));
        goals.push_back({std::string("media server push on its own thread, ") + std::to_string(players) + " " + kind +
                             " players",
                         measured, "max <= 100 ms", longest <= kPushMaxGoalMs});
      }
      if (!wms && (players == 100 || players == 500)) {
        char measured[64];
        const std::string at = std::to_string(players) + " HTTP players";
        // A round whose anchor measured no CPU gives no ratio: "no figure", never 0.00.
        auto ratio_text = [&](const std::vector<double>& ratios) {
          if (ratios.empty()) return std::string("no figure");
          std::snprintf(measured, sizeof(measured), "%.2f (median ratio)", Median(ratios));
          return std::string(measured);
        };
        goals.push_back(
            {"media server CPU vs VLC, " + at, ratio_text(x_vlc), "<= 0.50", !x_vlc.empty() && Median(x_vlc) <= 0.5});
        goals.push_back(
            {"media server CPU vs nginx, " + at, ratio_text(x_nginx), "<= 3.00", !x_nginx.empty() && Median(x_nginx) <= 3.0});
        std::snprintf(measured, sizeof(measured), "%.1f KiB (worst round)", worst_memory / 1024);
        goals.push_back({"media server memory per player, " + at, measured, "< 512 KiB", worst_memory < 512 * 1024});
      }
    }
  }
  char measured[64];
  std::snprintf(measured, sizeof(measured), "p99 %.3f ms, max %.3f ms (worst round)", worst_clock_p99_ms, worst_clock_ms);
  goals.push_back({"media server push on the engine clock thread", measured, "<= 10 ms", worst_clock_ms <= 10});
  end_clock();
  server.Stop();

  std::printf("\ngoals (memory is the server's resident growth; the kernel's socket buffers are not in it)\n");
  size_t width = 0;
  for (const Goal& g : goals) width = std::max(width, g.name.size());
  for (const Goal& g : goals) {
    std::printf("%-*s  %-24s %-10s %s\n", static_cast<int>(width), g.name.c_str(), g.measured.c_str(), g.target.c_str(),
                g.met ? "met" : "NOT met");
  }
  for (const Goal& g : goals) {
    std::printf("GOAL\t%s\t%s\t%s\t%s\n", g.name.c_str(), g.measured.c_str(), g.target.c_str(), g.met ? "met" : "NOT met");
  }
  return 0;
}

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) { return miravo::Main(argc, argv); }
