// The local media server under many players, side by side with nginx serving the same
// file to the same kind of player in the same run:
//   - players on loopback read a channel at exactly its byte rate (each one reads what its
//     budget allows and lets TCP hold the rest back), over plain HTTP and over MMS over
//     HTTP (a live channel); 1, 10, 100 and 500 players;
//   - the server's CPU time per player-second (the players run in a child process, so the
//     server's process time is the server's), its memory per player (resident growth while
//     the players run), and the pacing error (how far each player's bytes are from the
//     channel's byte rate over the run, mean of the absolute error, percent);
//   - nginx (one worker, sendfile, started on a loopback port with its own temporary
//     configuration) serving the channel's file as a plain file; its worker's CPU time and
//     memory are read from /proc.
// Prints one table with the ratios ours / nginx. Run: bench/mediaserver/mediaserver_bench
// [seconds per run, default 10] [player counts, default 1,10,100,500].
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mediaserver/media_server.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/media/media_files.h"

namespace miravo {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user + system) of a process, from /proc.
double ProcessCpuSeconds(pid_t pid) {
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
  const int ep = epoll_create1(0);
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

struct Result {
  double cpu_per_player_second = 0;  // ms of CPU per player-second
  double memory_per_player = 0;      // bytes
  double pacing_error = 0;           // percent
};

// Starts the players against `port` and measures the server process `server_pid`.
Result Measure(pid_t server_pid, uint16_t port, const std::string& request, size_t players, uint32_t byte_rate,
               double seconds) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const double cpu_before = ProcessCpuSeconds(server_pid);
  const double mem_before = ResidentBytes(server_pid);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    RunPlayers(port, request, players, byte_rate, seconds, pipe_fds[1]);
  }
  close(pipe_fds[1]);
  // Memory is read in the middle of the run, while every player is connected.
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
  res.memory_per_player = std::max(0.0, mem_during - mem_before) / static_cast<double>(players);
  std::istringstream lines(text);
  double err = 0;
  size_t n = 0;
  uint64_t g = 0;
  const double want = byte_rate * seconds;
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

int Main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  std::vector<size_t> counts = {1, 10, 100, 500};
  if (argc > 2) {
    counts.clear();
    std::istringstream list(argv[2]);
    std::string c;
    while (std::getline(list, c, ',')) counts.push_back(static_cast<size_t>(std::atoi(c.c_str())));
  }
  struct rlimit files {};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  // A channel of about 435 kbit/s: an ASF file long enough for the run, made by ffmpeg.
  const std::string dir = MakeMediaTempDir();
  const std::string asf = dir + "/channel.asf";
  std::string out;
  const int made = RunCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                              "sine=frequency=440 -t " + std::to_string(static_cast<int>(seconds) * 3 + 10) +
                                  " -c:v wmv2 -b:v 400k -c:a wmav2 -b:a 32k '" + asf + "' 2>&1",
                              &out);
  std::vector<uint8_t> file;
  AsfLayout layout;
  if (made != 0 || !ReadBinaryFile(asf, &file) || !ReadAsfLayout(file, &layout)) {
    std::fprintf(stderr, "cannot make the channel file: %s\n", out.c_str());
    return 1;
  }
  const double duration = static_cast<double>(file.size()) / (seconds * 3 + 10);
  const uint32_t byte_rate = static_cast<uint32_t>(duration);

  RecordingOutput output;
  EngineContext ctx(nullptr, &output);
  ComponentBus bus;
  RecordingChannelManager cm(&ctx);
  cm.AttachTo(&bus);
  cm.RecordPacketMessages(false);
  cm.SetRecording(false);
  const Id16 channel = Id16::FromString("be5c");
  ctx.SetCurrentChannelId(channel);
  MediaServer server(&bus, &ctx);
  if (!server.Start(0, 0)) return 1;
  uint16_t port = 0;
  server.GetPort(&port);
  std::atomic<bool> stop{false};
  std::thread clock([&] {
    uint32_t tick = 0;
    while (!stop) {
      server.Push(tick += 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });

  const uint16_t nginx_port = FreeLoopbackPort();
  Nginx nginx(dir, nginx_port);
  if (!WaitForPort(nginx_port)) {
    std::fprintf(stderr, "nginx did not start (see %s/nginx_error.log)\n", dir.c_str());
    stop = true;
    clock.join();
    return 1;
  }

  const auto data = AsfDataPackets(file, layout);
  std::printf("channel: %u bytes/s, %zu ASF packets; %.0f s per run\n", byte_rate, data.size(), seconds);
  std::printf("%-6s %-8s %12s %12s %10s %12s %12s %10s %9s %9s\n", "kind", "players", "cpu ms/pl-s", "mem KiB/pl",
              "pacing %", "nginx cpu", "nginx KiB/pl", "nginx pac", "cpu x", "mem x");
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
    } else {
      a.channel_info_xml = "<channel ptl=\"http\" ptlimpl=\"wm\" vod=\"1\" filesize=\"" + std::to_string(file.size()) +
                           "\" avgpacksize=\"" + std::to_string(layout.packet_size) + "\"/>";
      a.vod = true;
      a.packet_size = layout.packet_size;
      a.packets = SplitFixed(file, layout.packet_size);
    }
    a.byte_rate = byte_rate;
    a.check_stream_result = 0;
    a.packets_ahead = 100000;
    cm.SetMediaAnswers(std::move(a));
    const std::string path = "/" + channel.ToString() + ".asf";
    const std::string request =
        wms ? "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nPragma: stream-switch-count=1\r\n\r\n"
            : "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string nginx_request = "GET /channel.asf HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (size_t players : counts) {
      const Result ours = Measure(getpid(), port, request, players, byte_rate, seconds);
      const Result theirs = Measure(nginx.pid(), nginx_port, nginx_request, players, byte_rate, seconds);
      const double cpu_ratio = theirs.cpu_per_player_second > 0 ? ours.cpu_per_player_second / theirs.cpu_per_player_second : 0;
      const double mem_ratio = theirs.memory_per_player > 0 ? ours.memory_per_player / theirs.memory_per_player : 0;
      std::printf("%-6s %-8zu %12.4f %12.1f %10.2f %12.4f %12.1f %10.2f %9.2f %9.2f\n", kind, players,
                  ours.cpu_per_player_second, ours.memory_per_player / 1024, ours.pacing_error,
                  theirs.cpu_per_player_second, theirs.memory_per_player / 1024, theirs.pacing_error, cpu_ratio,
                  mem_ratio);
      std::fflush(stdout);
      // Let the server close the finished players' connections before the next run.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  stop = true;
  clock.join();
  server.Stop();
  (void)RunCommand("rm -rf '" + dir + "'", nullptr);
  return 0;
}

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) { return miravo::Main(argc, argv); }
