// The request window's rules as scenarios: a compact text says which requests wait, for
// which node and in which state, and which pieces are here; the text after the walk (or
// the cycle) says which requests are left and which messages went out.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/channel/packet_assembler.h"
#include "engine/channel/request_window.h"
#include "testing/fake_engine_components/data_message.h"
#include "testing/fake_engine_components/recording_components.h"

namespace miravo {
namespace {

// Nodes are letters (a to f; s is the server node). Node x answers at 10.0.0.x, port 8000.
class LetterLinks final : public StubNodeLinks {
 public:
  explicit LetterLinks(EngineContext* ctx) : ctx_(ctx) {}
  void GetNodeAddress(const Id16& id, uint32_t* ip, uint16_t* port) override {
    *ip = 0x0A000000u | Letter(id);
    *port = 8000;
  }
  char Letter(const Id16& id) const {
    return id == ctx_->TempServerId() ? 's' : static_cast<char>(std::tolower(id.ToString()[0]));
  }

 private:
  EngineContext* const ctx_;
};

// One walk scenario. Requests, one token each, as "1500@b" (packet 1500 asked of node b
// once, at the start, no answer yet) with suffixes:
//   :P partial   :C no channel (ret 2)   :N no cache (ret 1 or 3)   (default: requested)
//   +  an answer came at the start       *2  two sends to the node without a word back
// Held pieces as "1700=0/2048" (packet 1700 holds the piece at offset 0 of its 2048
// bytes). The master is a; `others` are the fresh ranges of other nodes ("c=1000-2000").
// After `after_s` seconds the walk runs over the window low..high. The requests left
// read "1500@a:R#2" (node, status letter, tries); the messages sent read "1500>a" (the
// whole packet) or "1700>b[1024]" (the missing pieces); range queries read "?b".
struct Walk {
  const char* rule;
  const char* requests;
  const char* held;
  const char* others;
  uint32_t after_s;
  uint32_t low, high;
  const char* want_requests;
  const char* want_sent;
};

// The answer time T is 4 s (no round trip measured), a request is abandoned to the master
// after 13 s, and two silent sends hand it to another holder.
const Walk kWalks[] = {
    {"no channel goes to the master at once", "1500@b:C", "", "", 0, 1000, 2001, "1500@a:R#2", "?b 1500>a"},
    {"no channel at the master only asks its range again", "1500@a:C", "", "", 0, 1000, 2001, "1500@a:C#1", "?a"},
    {"no cache waits for the answer time", "1600@b:N", "", "", 3, 1000, 2001, "1600@b:N#1", ""},
    {"no cache then goes to the master", "1600@b:N", "", "", 4, 1000, 2001, "1600@a:R#2", "1600>a"},
    {"no cache below the window is dropped", "950@b:N", "", "", 4, 990, 2001, "", ""},
    {"an answer within the time leaves the request", "1500@b", "", "", 3, 1000, 2001, "1500@b:R#1", ""},
    {"stalled pieces are asked of the same node", "1700@b:P+", "1700=0/2048", "", 4, 1000, 2001, "1700@b:P#2",
     "1700>b[1024]"},
    {"a silent node is asked again", "1500@b", "", "c=1000-2000", 4, 1000, 2001, "1500@b:R#2", "1500>b"},
    {"two silent sends hand the request to a holder", "1500@b*2", "", "c=1000-2000", 4, 1000, 2001, "1500@c:R#2",
     "1500>c"},
    {"a holder must hold the packet", "1500@b*2", "", "c=1600-2000", 4, 1000, 2001, "1500@b:R#2", "1500>b"},
    {"the server node holds only when no peer does", "1500@b*2", "", "s=1000-2000 d=1000-2000", 4, 1000, 2001,
     "1500@d:R#2", "1500>d"},
    {"the pieces of a silent node go with its request", "1500@b:P*2", "1500=0/2048", "c=1000-2000", 4, 1000, 2001,
     "1500@c:R#2", "1500>c"},
    {"a silent request below the window is dropped", "950@b", "", "", 4, 990, 2001, "", ""},
    {"after 13 s the master takes the request", "1500@b", "", "", 14, 1000, 2001, "1500@a:R#2", "1500>a"},
    {"the walk goes over every request", "1500@b:C 1600@b:N 1700@b", "", "", 4, 1000, 2001,
     "1500@a:R#2 1600@a:R#2 1700@b:R#2", "?b 1500>a 1600>a 1700>b"},
};

class RequestWindowScenarioTest : public ::testing::Test {
 protected:
  RequestWindowScenarioTest() {
    clock_.AdvanceMs(1000);  // a tick of 0 reads as "not known"
    EXPECT_TRUE(packets_.Open());
  }
  ~RequestWindowScenarioTest() override { packets_.Close(); }

  Id16 Node(char c) const { return c == 's' ? ctx_.TempServerId() : Id16::FromString(std::string(32, c)); }

  void Hold(const char* held) {
    std::istringstream in(held);
    std::string token;
    while (in >> token) {
      uint32_t id = 0, offset = 0, total = 0;
      ASSERT_EQ(std::sscanf(token.c_str(), "%u=%u/%u", &id, &offset, &total), 3) << token;
      const std::vector<uint8_t> m = PieceMessage(channel_, id, offset, total, std::min(1024u, total - offset));
      PieceHeader h;
      ASSERT_TRUE(DecodePiece(m.data(), static_cast<uint32_t>(m.size()), &h));
      ASSERT_NE(packets_.Add(h, m.data(), static_cast<uint32_t>(m.size()), ctx_.NowSeconds()),
                PacketAssembler::AddResult::kRefused);
    }
  }

  void Plant(const char* requests) {
    std::istringstream in(requests);
    std::string token;
    while (in >> token) {
      uint32_t id = 0;
      char node = 0;
      ASSERT_EQ(std::sscanf(token.c_str(), "%u@%c", &id, &node), 2) << token;
      PacketRequest r;
      r.node = Node(node);
      r.tries = 1;
      r.silent_sends = 1;
      r.sent_at = r.assigned_at = ctx_.NowSeconds();
      r.sent_at_ms = ctx_.TickMs();
      for (size_t at = token.find_first_of(":+*"); at != std::string::npos; at = token.find_first_of(":+*", at + 1)) {
        if (token[at] == '+') {
          r.answered_at = ctx_.NowSeconds();
          r.answered_at_ms = ctx_.TickMs();
          r.silent_sends = 0;
        } else if (token[at] == '*') {
          r.silent_sends = static_cast<uint32_t>(std::stoul(token.substr(at + 1)));
        } else {
          r.status = token[at + 1] == 'P'   ? PacketRequestStatus::kPartial
                     : token[at + 1] == 'C' ? PacketRequestStatus::kNoChannel
                     : token[at + 1] == 'N' ? PacketRequestStatus::kNoCache
                                            : PacketRequestStatus::kRequested;
        }
      }
      window_.SetRequestForTest(id, r);
    }
  }

  RequestServices Services(const char* others) {
    RequestServices s;
    s.transport = &transport_;
    s.links = &links_;
    s.channel = channel_;
    s.master = Node('a');
    std::istringstream in(others);
    std::string token;
    while (in >> token) {
      NodeRange r;
      char node = 0;
      EXPECT_EQ(std::sscanf(token.c_str(), "%c=%u-%u", &node, &r.first, &r.last), 3) << token;
      r.node = Node(node);
      s.alternatives.push_back(r);
    }
    return s;
  }

  std::string Left() {
    std::string text;
    for (const auto& [id, r] : window_.Requests()) {
      const char status = r.status == PacketRequestStatus::kPartial     ? 'P'
                          : r.status == PacketRequestStatus::kNoChannel ? 'C'
                          : r.status == PacketRequestStatus::kNoCache   ? 'N'
                                                                        : 'R';
      text += (text.empty() ? "" : " ") + std::to_string(id) + "@" + links_.Letter(r.node) + ":" + status + "#" +
              std::to_string(r.tries);
    }
    return text;
  }

  std::string Sent(const std::vector<Id16>& range_queries) {
    std::vector<std::string> items;
    for (const Id16& id : range_queries) items.push_back(std::string("?") + links_.Letter(id));
    for (const EngineCall& c : transport_.Calls()) {
      std::string item = std::to_string(c.a) + ">" + static_cast<char>(c.ip & 0xFF);
      if (c.op == "SendRequestPacketList") {
        std::string offsets;
        for (uint32_t o : c.values) offsets += (offsets.empty() ? "" : ",") + std::to_string(o);
        item += "[" + offsets + "]";
      }
      items.push_back(item);
    }
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
    return text;
  }

  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  // What the services of a walk send through.
  RecordingPeerTransport transport_;
  LetterLinks links_{&ctx_};
  const Id16 channel_ = Id16::FromString(std::string(32, 'c'));
  // The window and what it borrows.
  TrafficStats traffic_{&ctx_};
  PacketAssembler packets_{nullptr, ""};
  RequestWindow window_{&ctx_, &traffic_, &packets_};
};

TEST_F(RequestWindowScenarioTest, TheWalkFollowsEachRequestsAnswer) {
  for (const Walk& w : kWalks) {
    SCOPED_TRACE(w.rule);
    window_.Clear();
    packets_.Clear();
    transport_.Clear();
    Hold(w.held);
    Plant(w.requests);
    clock_.AdvanceMs(w.after_s * 1000);
    uint32_t waiting = 0, re_requested = 0;
    std::vector<Id16> range_queries;
    window_.ReRequest(w.low, w.high, Services(w.others), &waiting, &re_requested, &range_queries);
    EXPECT_EQ(Left(), w.want_requests);
    EXPECT_EQ(Sent(range_queries), w.want_sent);
    EXPECT_EQ(waiting, window_.Requests().size());
    EXPECT_TRUE(window_.CheckInvariant());
  }
}

// One issue of the ids start..end over the candidates, as "1000-1005 ab": the tick picks
// the candidate (every 100 ms the next), packets held whole are passed over.
struct Issue {
  const char* rule;
  const char* held;
  uint32_t tick_ms;
  uint32_t start, end;
  const char* candidates;
  const char* want_requests;
  const char* want_sent;
};

const Issue kIssues[] = {
    {"one message an id to the candidate of the tick", "", 1000, 1000, 1002, "ab", "1000@a:R#1 1001@a:R#1 1002@a:R#1",
     "1000>a 1001>a 1002>a"},
    {"the next 100 ms the next candidate", "", 1100, 1000, 1001, "ab", "1000@b:R#1 1001@b:R#1", "1000>b 1001>b"},
    {"packets held whole are passed over", "1001=0/100 1003=0/100", 1000, 1000, 1004, "a",
     "1000@a:R#1 1002@a:R#1 1004@a:R#1", "1000>a 1002>a 1004>a"},
    {"a partial packet is asked again whole", "1001=0/2048", 1000, 1001, 1001, "a", "1001@a:R#1", "1001>a"},
    {"no candidate asks nothing", "", 1000, 1000, 1002, "", "", ""},
};

TEST_F(RequestWindowScenarioTest, AnIssueAsksEachIdOnceOfTheCandidateOfTheTick) {
  for (const Issue& c : kIssues) {
    SCOPED_TRACE(c.rule);
    window_.Clear();
    packets_.Clear();
    transport_.Clear();
    clock_.SetTickCount(c.tick_ms);
    Hold(c.held);
    std::vector<Id16> candidates;
    for (const char* n = c.candidates; *n != '\0'; ++n) candidates.push_back(Node(*n));
    window_.Issue(c.start, c.end, candidates, Services(""));
    EXPECT_EQ(Left(), c.want_requests);
    EXPECT_EQ(Sent({}), c.want_sent);
    if (!candidates.empty()) {
      EXPECT_EQ(window_.RecentlyReq(), c.end);
    }
  }
}

// The packets the player needs next, handed to the master (a) ahead of the walk: those
// waiting with another node go now (the master asked them of nobody yet); those with the
// master wait for its timer; ids past the highest requested are left to the cycle; a
// silent master (a request unanswered past its 4 s timer) is handed nothing; on demand
// the master's budget (twice the channel's 10 packets a second plus 10: 30 at once)
// bounds how many go.
struct NextFirst {
  const char* rule;
  const char* requests;
  const char* ids;
  bool master_silent;
  const char* want_requests;
  const char* want_sent;
};

const NextFirst kNextFirst[] = {
    {"waiting with the old master, handed at once", "175@b:N 176@b", "175 176", false, "175@a:R#2 176@a:R#2",
     "175>a 176>a"},
    {"with the master already: its timer", "175@a 176@b", "175 176", false, "175@a:R#1 176@a:R#2", "176>a"},
    {"past the highest requested: the cycle's", "175@b", "175 250", false, "175@a:R#2", "175>a"},
    {"left the table: asked again", "", "180", false, "180@a:R#1", "180>a"},
    {"a silent master is handed nothing", "175@b:N", "175", true, "175@b:N#1", ""},
};

TEST_F(RequestWindowScenarioTest, TheNextPacketsGoToTheMasterFirst) {
  for (const NextFirst& c : kNextFirst) {
    SCOPED_TRACE(c.rule);
    window_.Clear();
    packets_.Clear();
    RequestServices s = Services("");
    if (c.master_silent) {
      window_.Issue(300, 300, {Node('a')}, s);  // never answered
      clock_.AdvanceMs(4000);
      window_.Completed(300);
    }
    transport_.Clear();
    Plant(c.requests);
    window_.SetRecentlyReqForTest(200);
    std::vector<uint32_t> ids;
    std::istringstream in(c.ids);
    for (uint32_t id = 0; in >> id;) ids.push_back(id);
    (void)window_.AskNextFirst(ids, s);
    EXPECT_EQ(Left(), c.want_requests);
    EXPECT_EQ(Sent({}), c.want_sent);
  }
}

TEST_F(RequestWindowScenarioTest, OnDemandTheMastersBudgetBoundsWhatGoesAtOnce) {
  RequestServices s = Services("");
  s.vod = true;
  s.cont_flow = 10;
  std::vector<uint32_t> ids;
  for (uint32_t id = 101; id <= 150; ++id) ids.push_back(id);
  window_.SetRecentlyReqForTest(200);
  EXPECT_EQ(window_.AskNextFirst(ids, s), 30u) << "one second's worth: 2 x 10 + 10";
  clock_.AdvanceMs(500);
  EXPECT_EQ(window_.AskNextFirst(ids, s), 15u) << "half a second's refill";
}

}  // namespace
}  // namespace miravo
