// What a message costs the client, and whether that cost grows with what was said before:
//
//   transcript   storing one message (about 300 bytes) into a transcript file that holds
//                0, 2 and 10 MB already, as the log writer does it (the append, then the
//                fdatasync apart: it costs the same at any size), beside the way a file is
//                otherwise kept (load it whole, add, save it atomically) for comparison
//   room         the user-interface thread's time per own message in a conversation window
//                with 1 and with 99 other members (each member's transcript takes the
//                message; the writer's work runs beside and is reported apart): the wall
//                clock and the thread's processor time, which the goal compares
//   hostile      the user-interface thread's time per hostile message: a send result whose
//                text declares entities, a message nested 255 levels, bytes that are not
//                UTF-8, a single 32 KB word, 1,000 emoticons
//   log viewer   opening the conversation log viewer over a 16 MiB transcript (the size at
//                which the file rotates) of short messages (~300 bytes) and of long ones
//                (~30 KB, as a peer could push it there): the user-interface thread's
//                longest pass of its event loop from the open until the view is full, the
//                time until the newest message shows, and until every message does; each
//                on a quiet machine and again with 16 busy loops running beside it (threads
//                of the bench that spin until the figure is taken, 150 s at most); taken
//                first, in a client that has not yet built or loaded whole files
//
// The windows are those of the assembled client (offscreen, the shipped skin) logged in to
// the directory fixture, with a conference session of the core that the program feeds with
// the conference server's messages. Each figure is a median (room, transcript) or the worst
// of its rounds (hostile). Ends with one line per goal, "GOAL<TAB>name<TAB>measured<TAB>
// target<TAB>met|NOT met", for scripts/bench.
//
//   build/release/bench/messaging/messaging_bench [messages per figure, default 200]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QTextDocument>
#include <QTextEdit>

#include "base/file_ops.h"
#include "core/net/udp_transport.h"
#include "core/services/conference_session.h"
#include "core/store/local_store.h"
#include "core/store/xml_log_file.h"
#include "core/store/xml_log_writer.h"
#include "core/xml/xml_document.h"
#include "core/xml/xml_element.h"
#include "lumobin/client_app.h"
#include "platform/ui/ui_driver.h"
#include "testing/busy_loops/busy_loops.h"
#include "testing/client/client_app_fixture.h"
#include "testing/client/client_test_env.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"
#include "testing/fake_udp/fake_udp_client.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The calling thread's processor time (us).
double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A message as the conversation window stores it, about 300 bytes.
std::string StoredMessage(int n) {
  return "<message font=\"Sans\" size=\"9\" bold=\"0\" italic=\"0\" time=\"2026-03-04T05:06:07.891\" uid=\"77\" "
         "uname=\"Wang Wei\"><object type=\"text\"><font color=\"0,0,0\">message " +
         std::to_string(n) +
         ": the quick brown fox jumps over the lazy dog, twice over, and then once more for the "
         "road</font></object></message>";
}

// ---- Transcript files ----

struct StoreFigure {
  double append_us = 0;   // median per message: the append, as the writer makes it
  double sync_us = 0;     // median fdatasync after it (the writer makes one per batch)
  double rewrite_us = 0;  // median per message: load, add, atomic save
};

// A transcript of about `bytes` at `path`.
bool FillTranscript(const std::string& path, size_t bytes) {
  std::string text = "<conflog>";
  for (int n = 0; text.size() < bytes; ++n) text += StoredMessage(n);
  return WriteFileAtomic(path, text + "</conflog>", 0600);
}

double SyncUs(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const auto t0 = Clock::now();
  (void)::fdatasync(fd);
  const double us = Us(Clock::now() - t0);
  ::close(fd);
  return us;
}

// The files of every size take their messages in turn, so that what the machine does
// meanwhile weighs on each the same.
std::vector<StoreFigure> StoreCost(const std::string& folder, const std::vector<size_t>& sizes, int messages) {
  std::vector<StoreFigure> figures(sizes.size());
  std::vector<std::string> paths;
  for (size_t bytes : sizes) {
    paths.push_back(folder + "/" + std::to_string(bytes) + ".xml");
    if (bytes > 0 && !FillTranscript(paths.back(), bytes)) return {};
  }
  std::vector<std::vector<double>> append(sizes.size()), sync(sizes.size());
  for (int i = 0; i < messages; ++i) {
    const std::string message = StoredMessage(1000000 + i);
    for (size_t k = 0; k < sizes.size(); ++k) {
      XmlLogAppend what;
      what.root = "conflog";
      what.entries = message;
      what.sync = false;
      const auto t0 = Clock::now();
      if (!AppendToXmlLog(paths[k], what).ok) return {};
      append[k].push_back(Us(Clock::now() - t0));
      sync[k].push_back(SyncUs(paths[k]));
    }
  }
  for (size_t k = 0; k < sizes.size(); ++k) {
    figures[k].append_us = Median(append[k]);
    figures[k].sync_us = Median(sync[k]);
    // The whole file read and written per message: a few rounds are enough to see it.
    const std::string other = folder + "/rewrite-" + std::to_string(sizes[k]) + ".xml";
    if (sizes[k] > 0 && !FillTranscript(other, sizes[k])) return {};
    std::vector<double> samples;
    for (int i = 0; i < std::min(messages, sizes[k] > 0 ? 9 : messages); ++i) {
      const std::string message = StoredMessage(2000000 + i);
      const auto t0 = Clock::now();
      XmlDocument doc(other);
      (void)doc.Load();
      XmlElement* log = doc.Root()->ChildByName("conflog");
      if (log->is_handle()) log = doc.Root()->AddChild("conflog");
      (void)log->InsertXml(message);
      (void)doc.Save(0600);
      samples.push_back(Us(Clock::now() - t0));
    }
    figures[k].rewrite_us = Median(samples);
  }
  return figures;
}

// ---- The assembled client ----

constexpr uint32_t kWang = 77;
constexpr uint32_t kLi = 78;

// The client logged in as wang on a fake clock, with conference sessions the program feeds.
class BenchClient {
 public:
  bool Start() {
    if (!env_.ok() || !env_.WriteLocalCfg()) return false;
    ClientOptions options = TestClientOptions(env_, &clock_, &windows_, &context_, &spawner_);
    options.sleep = [](uint32_t) {};
    app_ = std::make_unique<ClientApp>(std::move(options));
    if (!app_->Start()) return false;
    driver_ = std::make_unique<UiDriver>(app_->ui());
    if (!Pump([&] { return driver_->Find("login_dlg/login") != nullptr; })) return false;
    if (!driver_->Type("login_dlg/username", "wang") || !driver_->Type("login_dlg/userpwd", "wang-pass") ||
        !driver_->Click("login_dlg/login")) {
      return false;
    }
    for (int i = 0; i < 400; ++i) {
      if (Pump([&] { return LoggedIn(); }, std::chrono::milliseconds(20))) return true;
      clock_.AdvanceMs(100);
      (void)app_->core().clock_service().Tick();
      windows_.WakeAll();
    }
    return false;
  }
  ~BenchClient() {
    CloseSession();
    driver_.reset();
    app_.reset();
  }

  // A conversation numbered `instance` with wang and `others` (uids from 78), in the
  // member-list state, its window open; its transport records what it sends.
  bool OpenConversation(uint32_t instance, int others) {
    CloseSession();
    udp_ = std::make_unique<FakeUdpClient>();
    ConferenceSession::Deps deps;
    deps.clock = &clock_;
    deps.context = &context_;
    deps.make_transport = [this] {
      UdpTransport::Deps t;
      t.clock = &clock_;
      t.udp = udp_.get();
      t.resolve = [](const std::string&) { return uint32_t{0x7F000001}; };
      return std::make_unique<UdpTransport>(std::move(t));
    };
    session_ = std::make_unique<ConferenceSession>(std::move(deps));
    session_->SetInstance(instance);
    ConferenceSessionInfo info;
    info.id = "conf-" + std::to_string(instance);
    info.initiator = 1;
    info.state = static_cast<int32_t>(ConferenceState::kCreating);
    session_->SetInfo(info);
    session_->AttachTo(&app_->bus());
    app_->view_manager().OpenConference(instance, false);
    if (!Pump([&] { return driver_->Find("conf_dlg") != nullptr; })) return false;
    session_->OnCreateResult(0, info.id, "srv-1", 0x7F000001, 9);
    std::set<uint32_t> members{kWang};
    for (int i = 0; i < others; ++i) members.insert(kLi + static_cast<uint32_t>(i));
    session_->SetMembers(members);
    return Pump([&] { return Shown().find("收到ACK List:") != std::string::npos; });
  }
  void CloseSession() {
    if (UiEngineWindow* w = driver_ != nullptr ? driver_->Find("conf_dlg") : nullptr) {
      w->Close();
      (void)Pump([&] { return driver_->Find("conf_dlg") == nullptr; });
    }
    if (session_ != nullptr) session_->Detach();
    session_.reset();
    udp_.reset();
  }

  // Sends `text` from the input; the time of the key press, which runs the window's send
  // (wall clock), and the UI thread's processor time in it (*cpu_us).
  double SendUs(const std::string& text, double* cpu_us = nullptr) {
    UiEngineWindow* input = driver_->Find("conf_dlg/conf_edit_in");
    if (input == nullptr) return -1;
    input->SetText(text);
    const double cpu0 = ThreadCpuUs();
    const auto t0 = Clock::now();
    if (!driver_->PressKey("conf_dlg/conf_edit_in", Qt::Key_Return)) return -1;
    const double wall = Us(Clock::now() - t0);
    if (cpu_us != nullptr) *cpu_us = ThreadCpuUs() - cpu0;
    return wall;
  }
  // Hands a conference server message to the session and runs the window until `done`:
  // the time that took (-1 when it never was).
  double ReceiveUs(const PeerBytes& packet, const std::function<bool()>& done) {
    const auto t0 = Clock::now();
    session_->HandlePacket(packet.data(), static_cast<uint32_t>(packet.size()));
    if (!Pump(done)) return -1;
    return Us(Clock::now() - t0);
  }
  // wang's transcript file of `peer`.
  std::string TranscriptOf(uint32_t peer) const {
    return env_.data() + "/" + std::to_string(kWang) + "/conflog/" + std::to_string(peer) + ".xml";
  }
  ViewManager& view_manager() { return app_->view_manager(); }
  UiDriver& driver() { return *driver_; }
  // Runs what comes in for `how_long` of real time.
  void Settle(std::chrono::milliseconds how_long) {
    const auto end = Clock::now() + how_long;
    (void)Pump([&] { return Clock::now() > end; }, how_long + std::chrono::milliseconds(100));
  }
  std::string Shown() {
    UiEngineWindow* w = driver_->Find("conf_dlg/conf_edit_out");
    TranscriptView* t = w != nullptr ? ControlCast<TranscriptView>(w->ControlInterface()) : nullptr;
    return t != nullptr ? t->PlainText() : std::string();
  }
  // The message id of the last chat message the session sent.
  std::string LastSentMessageId() {
    std::string id;
    for (const FakeUdpClient::Datagram& d : udp_->sent()) {
      const std::string sent = ChatMessageId(d.data.data(), d.data.size());
      if (!sent.empty()) id = sent;
    }
    return id;
  }
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      driver_ != nullptr ? driver_->ProcessEvents() : QCoreApplication::processEvents();
    }
    return true;
  }

 private:
  bool LoggedIn() {
    MainFrame* frame = app_->host().main_frame();
    return frame != nullptr && driver_->Find("main_dlg")->Width() == 892 && context_.session.user_id.load() == kWang;
  }

  ClientTestEnv env_;
  FakeClock clock_{500000};
  WindowSystem windows_{&clock_};
  ClientContext context_;
  RecordingSpawner spawner_;
  std::unique_ptr<ClientApp> app_;
  std::unique_ptr<UiDriver> driver_;
  std::unique_ptr<FakeUdpClient> udp_;
  std::unique_ptr<ConferenceSession> session_;
};

struct RoomFigure {
  double ui_us = -1;      // median per own message on the UI thread (wall clock)
  double ui_cpu_us = -1;  // the UI thread's processor time in it
  double writer_us = 0;   // median per message for the writer to store it everywhere
};

RoomFigure RoomCost(BenchClient* client, uint32_t instance, int others, int messages) {
  RoomFigure figure;
  if (!client->OpenConversation(instance, others)) return figure;
  // The member list asks the directory for each member's record: those answers reach the
  // client's windows first, so that they are not counted as part of a message.
  client->Settle(std::chrono::milliseconds(1500));
  std::vector<double> ui, cpu, writer;
  for (int i = 0; i < messages; ++i) {
    double cpu_us = 0;
    const double us = client->SendUs("room message " + std::to_string(i), &cpu_us);
    if (us < 0) return figure;
    ui.push_back(us);
    cpu.push_back(cpu_us);
    // Between messages the writer catches up, and the machine writes back what it synced,
    // so the next one is timed on its own.
    const auto t0 = Clock::now();
    XmlLogWriter::Process()->Flush();
    writer.push_back(Us(Clock::now() - t0));
    client->Settle(std::chrono::milliseconds(30));
  }
  figure.ui_us = Median(ui);
  figure.ui_cpu_us = Median(cpu);
  figure.writer_us = Median(writer);
  return figure;
}

std::string TextMessage(const std::string& text) {
  return "<message><object type=\"text\"><font color=\"0,0,0\">" + text + "</font></object></message>";
}

PeerBytes ChatPacket(const std::string& xml) {
  return PeerMessage(kConferenceMessage, 0, 0, PeerWriter().Str16("srv-1").U32(kLi).U16(0).Str16(xml));
}

struct Hostile {
  std::string name;
  double worst_ms = -1;
};

// Each hostile message `rounds` times, followed by a marker message the window shows once
// it handled what came before; the worst round.
std::vector<Hostile> HostileCost(BenchClient* client, int rounds) {
  std::vector<Hostile> out;
  if (!client->OpenConversation(900, 1)) return out;
  std::string deep = "<message>";
  for (int i = 0; i < 255; ++i) deep += "<b>";
  for (int i = 0; i < 255; ++i) deep += "</b>";
  deep += "</message>";
  std::string faces = "<message>";
  for (int i = 0; i < 1000; ++i) faces += "<object type=\"face\" index=\"" + std::to_string(i % 40) + "\"/>";
  faces += "</message>";
  const std::string entities =
      "<!DOCTYPE message [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
      "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
      "<message><object type=\"text\"><font color=\"0,0,0\">&h;</font></object></message>";
  const struct {
    const char* name;
    std::string xml;
  } messages[] = {
      {"a message nested 255 levels", deep},
      {"bytes that are not UTF-8", TextMessage("bad \xFF\xFE\xC3 bytes")},
      // As long as one message gets over the wire (a 15-bit length), less its markup.
      {"a single 32 KB word", TextMessage(std::string(32 * 1024 - 100, 'w'))},
      {"1,000 emoticons", faces},
  };
  int marker = 0;
  // A send result for the window's own message whose text declares entities.
  {
    Hostile h{"send result with entities", -1};
    for (int r = 0; r < rounds; ++r) {
      if (client->SendUs("hello " + std::to_string(r)) < 0) break;
      const std::string id = client->LastSentMessageId();
      const PeerBytes packet = PeerMessage(
          kConferenceSendResult, 0, 0, PeerWriter().U16(1).Str16("srv-1").U32(0).Str16(id).U16(0).Str16(entities));
      const size_t failed = client->Shown().rfind("发送信息失败");
      const double us = client->ReceiveUs(packet, [&] {
        const size_t now = client->Shown().rfind("发送信息失败");
        return now != std::string::npos && now != failed;
      });
      if (us < 0) break;
      h.worst_ms = std::max(h.worst_ms, us / 1000);
    }
    out.push_back(h);
  }
  for (const auto& m : messages) {
    Hostile h{m.name, -1};
    for (int r = 0; r < rounds; ++r) {
      const std::string tag = "marker " + std::to_string(++marker);
      const auto t0 = Clock::now();
      client->ReceiveUs(ChatPacket(m.xml), [] { return true; });
      const double us = client->ReceiveUs(ChatPacket(TextMessage(tag)), [&] {
        return client->Shown().find(tag) != std::string::npos;
      });
      if (us < 0) break;
      h.worst_ms = std::max(h.worst_ms, Us(Clock::now() - t0) / 1000);
    }
    out.push_back(h);
  }
  return out;
}

// ---- The log viewer ----

constexpr uint32_t kLogPeer = 79;

struct ViewerFigure {
  size_t messages = 0;
  double longest_pass_ms = -1;  // the UI thread's longest pass of its event loop
  double newest_ms = -1;        // from the open until the newest message shows
  double filled_ms = -1;        // until every message does
};

// A transcript of about `bytes` of messages whose text is `text_bytes` long; the number of
// messages. Written in pieces: a text of 16 MiB built and freed here would move the C
// library's threshold for mapping large blocks up to that size, which the client's own work
// never does, and so change what growing the view's text costs.
size_t FillViewerLog(const std::string& path, size_t bytes, size_t text_bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const std::string filler(text_bytes, 'w');
  std::string piece = "<conflog>";
  size_t written = 0;
  size_t n = 0;
  bool ok = true;
  auto flush = [&] {
    ok = ok && ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
    written += piece.size();
    piece.clear();
  };
  for (; written + piece.size() < bytes; ++n) {
    piece += "<message time=\"2026-03-04T05:06:07.891\" uid=\"79\" uname=\"Zhao\"><object type=\"text\"><font "
             "color=\"0,0,0\">said " + std::to_string(n) + " " + filler + "</font></object></message>";
    if (piece.size() >= 64 * 1024) flush();
  }
  piece += "</conflog>";
  flush();
  ok = ::close(fd) == 0 && ok;
  return ok ? n : 0;
}

// Opens the viewer over `path` as the conversation window's button does, and runs the
// event loop one pass at a time until the view holds every message.
ViewerFigure ViewerCost(BenchClient* client, size_t bytes, size_t text_bytes) {
  ViewerFigure figure;
  figure.messages = FillViewerLog(client->TranscriptOf(kLogPeer), bytes, text_bytes);
  if (figure.messages == 0) return figure;
  const std::string newest = "said " + std::to_string(figure.messages - 1) + " ";
  const int blocks = static_cast<int>(figure.messages * 2);  // a header and a message each
  QTextEdit* view = nullptr;
  double longest_us = 0;
  const auto t0 = Clock::now();
  const auto bound = t0 + std::chrono::seconds(120);
  client->view_manager().OpenConfLog(kLogPeer);
  while (Clock::now() < bound) {
    const auto pass = Clock::now();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    longest_us = std::max(longest_us, Us(Clock::now() - pass));
    if (view == nullptr) {
      UiEngineWindow* w = client->driver().Find("conflog_dlg/conf_log");
      view = w != nullptr ? qobject_cast<QTextEdit*>(w->Widget()) : nullptr;
      if (view == nullptr) continue;
    }
    if (figure.newest_ms < 0 && view->document()->toPlainText().contains(QString::fromStdString(newest))) {
      figure.newest_ms = Us(Clock::now() - t0) / 1000;
    }
    if (view->document()->blockCount() >= blocks) {
      figure.filled_ms = Us(Clock::now() - t0) / 1000;
      break;
    }
  }
  figure.longest_pass_ms = longest_us / 1000;
  if (UiEngineWindow* w = client->driver().Find("conflog_dlg")) {
    w->Close();
    (void)client->Pump([&] { return client->driver().Find("conflog_dlg") == nullptr; });
  }
  return figure;
}

void Goal(const std::string& name, const std::string& measured, const std::string& target, bool met) {
  std::printf("GOAL\t%s\t%s\t%s\t%s\n", name.c_str(), measured.c_str(), target.c_str(), met ? "met" : "NOT met");
}

void RatioGoal(const std::string& name, double value, double base, const char* unit) {
  constexpr double kGoalRatio = 2.0;
  char measured[128];
  if (value <= 0 || base <= 0) {
    Goal(name, "no figure", "<= 2.00", false);
    return;
  }
  std::snprintf(measured, sizeof(measured), "%.2f (%.1f vs %.1f %s)", value / base, value, base, unit);
  Goal(name, measured, "<= 2.00", value / base <= kGoalRatio);
}

int Run(int messages) {
  TempDir temp("messaging_bench");
  BenchClient client;
  if (!client.Start()) {
    std::printf("the client did not start or log in\n");
    Goal("transcript: per message at 2 MB vs empty", "no figure", "<= 2.00", false);
    return 1;
  }
  constexpr size_t kViewerLogBytes = size_t{16} << 20;  // where a transcript rotates
  constexpr int kBusyLoops = 16;
  // The viewer first: the figures below build and load transcripts of 10 MB whole, which
  // the client never does, and after which the C library keeps blocks of up to that size
  // in its heap, where growing the view's text copies it (see FillViewerLog).
  std::printf("log viewer: opening a 16 MiB transcript, the UI thread's longest event loop pass; quiet and with %d "
              "busy loops beside\n", kBusyLoops);
  std::printf("%-16s %6s %9s %16s %14s %14s\n", "messages", "busy", "count", "longest pass ms", "newest ms",
              "filled ms");
  struct ViewerRow {
    const char* name;  // of the messages
    size_t text_bytes;
    int busy;  // loops beside
    ViewerFigure figure;
  };
  std::vector<ViewerRow> viewer = {{"short messages", 160, 0, {}},
                                   {"long messages", 30000, 0, {}},
                                   {"short messages", 160, kBusyLoops, {}},
                                   {"long messages", 30000, kBusyLoops, {}}};
  for (ViewerRow& row : viewer) {
    std::unique_ptr<BusyLoops> busy;
    if (row.busy > 0) busy = std::make_unique<BusyLoops>(row.busy, std::chrono::seconds(150));
    row.figure = ViewerCost(&client, kViewerLogBytes, row.text_bytes);
    busy.reset();
    std::printf("%-16s %6d %9zu %16.1f %14.1f %14.1f\n", row.name, row.busy, row.figure.messages,
                row.figure.longest_pass_ms, row.figure.newest_ms, row.figure.filled_ms);
  }

  std::printf("\ntranscript: one message of about %zu bytes into a file of 0, 2 and 10 MB; %d messages each\n",
              StoredMessage(0).size(), messages);
  std::printf("%10s %16s %16s %22s\n", "file", "append us/msg", "fdatasync us", "load+add+save us/msg");
  const std::vector<size_t> sizes = {0, size_t{2} << 20, size_t{10} << 20};
  const std::vector<StoreFigure> store = StoreCost(temp.path(), sizes, messages);
  for (size_t k = 0; k < store.size(); ++k) {
    std::printf("%7zu MB %16.1f %16.1f %22.1f\n", sizes[k] >> 20, store[k].append_us, store[k].sync_us,
                store[k].rewrite_us);
  }

  std::printf("\nroom: the UI thread's time per own message (Enter in the input), %d messages each\n", messages / 2);
  std::printf("%8s %12s %14s %16s\n", "members", "UI us/msg", "UI cpu us/msg", "writer us/msg");
  const RoomFigure two = RoomCost(&client, 500, 1, messages / 2);
  std::printf("%8d %12.1f %14.1f %16.1f\n", 2, two.ui_us, two.ui_cpu_us, two.writer_us);
  const RoomFigure hundred = RoomCost(&client, 501, 99, messages / 2);
  std::printf("%8d %12.1f %14.1f %16.1f\n", 100, hundred.ui_us, hundred.ui_cpu_us, hundred.writer_us);

  const int rounds = 5;
  std::printf("\nhostile: the UI thread's time per message, worst of %d rounds\n", rounds);
  const std::vector<Hostile> hostile = HostileCost(&client, rounds);
  for (const Hostile& h : hostile) std::printf("%-30s %8.1f ms\n", h.name.c_str(), h.worst_ms);

  std::printf("\n");
  // The append is what grows with the file, if anything does; the sync that follows costs
  // the same at any size and varies with the disk's other work (both are printed above).
  const bool stored = store.size() == sizes.size();
  RatioGoal("transcript: per message at 2 MB vs empty", stored ? store[1].append_us : 0, stored ? store[0].append_us : 0,
            "us");
  RatioGoal("transcript: per message at 10 MB vs empty", stored ? store[2].append_us : 0,
            stored ? store[0].append_us : 0, "us");
  // The UI thread's own processor time: on a shared machine the wall clock also counts the
  // other processes (both are printed above).
  RatioGoal("transcript: UI thread per own message, room of 100 vs 2", hundred.ui_cpu_us, two.ui_cpu_us, "us");
  constexpr double kHostileGoalMs = 100;
  if (hostile.empty()) Goal("UI per hostile message", "no figure", "<= 100 ms", false);
  for (const Hostile& h : hostile) {
    char measured[64];
    std::snprintf(measured, sizeof(measured), h.worst_ms < 0 ? "no figure" : "%.1f ms", h.worst_ms);
    Goal("UI per hostile message: " + h.name, measured, "<= 100 ms", h.worst_ms >= 0 && h.worst_ms <= kHostileGoalMs);
  }
  // The viewer: the UI thread never stalls long, the newest messages show at once.
  constexpr double kViewerStallGoalMs = 100;
  constexpr double kViewerNewestGoalMs = 500;
  for (const ViewerRow& row : viewer) {
    const ViewerFigure& f = row.figure;
    char stall[64], newest_text[64];
    const bool complete = f.filled_ms >= 0 && f.newest_ms >= 0;
    std::snprintf(stall, sizeof(stall), complete ? "%.1f ms" : "no figure", f.longest_pass_ms);
    std::snprintf(newest_text, sizeof(newest_text), complete ? "%.0f ms" : "no figure", f.newest_ms);
    std::string name = std::string("log viewer, 16 MiB of ") + row.name;
    if (row.busy > 0) name += ", " + std::to_string(row.busy) + " busy loops beside";
    Goal(name + ": UI thread's longest stall", stall, "<= 100 ms", complete && f.longest_pass_ms <= kViewerStallGoalMs);
    Goal(name + ": newest message shown", newest_text, "<= 500 ms", complete && f.newest_ms <= kViewerNewestGoalMs);
  }
  return 0;
}

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  if (qEnvironmentVariableIsEmpty("MIRAVO_BINARY_DIR")) qputenv("MIRAVO_BINARY_DIR", MIRAVO_DEFAULT_BINARY_DIR);
  QApplication app(argc, argv);
  const int messages = argc > 1 ? std::max(8, std::atoi(argv[1])) : 200;
  return miravo::Run(messages);
}
