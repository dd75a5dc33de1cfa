// The receive side of the directory client, fed whole messages directly (no network):
// each message is written with the fake peer's own byte writer, never with the codec
// under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/services/main_server_client.h"
#include "core/services/value_table.h"
#include "testing/core_services_fixture/core_services_fixture.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// request_seq matters for messages that are matched to an earlier request or must be answered
// themselves, such as routed results and invitations; the two ids matter for the login reply,
// whose header brings the session's values.
PeerBytes Msg(uint16_t command, const PeerWriter& body, uint16_t request_seq = 0, uint32_t user_id = 0,
              uint32_t session_id = 0) {
  PeerHeader h;
  h.command = command;
  h.user_id = user_id;
  h.session_id = session_id;
  h.request_seq = request_seq;
  // One sequence serves all messages, because these tests call OnPacket directly and no transport
  // looks at it.
  h.seq = 1;
  PeerWriter w;
  h.WriteTo(&w);
  w.Raw(body.bytes());
  return w.bytes();
}

class DispatchTest : public ::testing::Test {
 protected:
  // Handlers find the other components over the bus, so the clock service and the value table join
  // it too. MakeDeps may use core_ and windows_ here because both are declared before client_ and
  // are already built.
  DispatchTest() : clock_service_(&core_.log), client_(MakeDeps()) {
    clock_service_.AttachTo(&core_.bus);
    values_.AttachTo(&core_.bus);
    client_.AttachTo(&core_.bus);
  }

  MainServerClient::Deps MakeDeps() {
    // make_transport stays unset and Connect is never called, so there is no transport: a request
    // that a handler sends returns 0 and leaves no trace in the log.
    MainServerClient::Deps deps;
    deps.clock = &core_.clock;
    deps.context = &core_.context;
    deps.files = &core_.files;
    deps.windows = &windows_;
    return deps;
  }

  std::vector<std::string> Dispatch(const PeerBytes& message) {
    // Cleared first, so that the result holds the calls of this one message. The handlers run
    // inside OnPacket on this thread, so their direct calls are complete when it returns; posts to
    // windows are not, and the tests that need them wait.
    core_.log.Clear();
    client_.OnPacket(message.data(), static_cast<uint32_t>(message.size()));
    return core_.log.Take();
  }

  // The order of declaration is the reverse of the order of destruction: client_ comes last and
  // goes first, while the context, files, windows and bus it borrows still exist.
  FakeCore core_;
  WindowSystem windows_{&core_.clock};
  FakeClockService clock_service_;
  ValueTable values_;
  MainServerClient client_;
};

// `calls` is the complete log in order, so an empty list demands that the message reaches nothing.
// `name` only labels a failure.
struct DispatchCase {
  const char* name;
  bool online;
  PeerBytes message;
  std::vector<std::string> calls;
};

TEST_F(DispatchTest, EachMessageReachesItsHandlerAndThoseTheGateBarsReachNothing) {
  // The one conference with a session; the cases that name "other" or "nope" show what happens
  // when the lookup finds none.
  core_.conferences.AddSession("room");
  const std::string xml = "<group id=\"5\"/>";
  // In the lists, count 0xFFFF is taken as -1 and yields nothing although a whole entry follows,
  // and count 3 with a third entry of only a uid yields the first two. A member with uid 0 is left
  // out of a member list, but one that leaves is still reported to the session. A refused friend
  // list still completes the login. Numbers are big-endian on the wire: 0x7F000001 must arrive as
  // 2130706433.
  const DispatchCase cases[] = {
      // The gate: offline, only 2, 6, 8 and 54 pass.
      {"offline presence", false, Msg(0x8005, PeerWriter().U16(1).U32(7).U16(1).Str16("a")), {}},
      {"offline kick", false, Msg(0x8041, PeerWriter().U16(1)), {}},
      {"offline version", false, Msg(54, PeerWriter().U16(1)), {"login.UpdateNeeded(1)"}},
      {"online version", true, Msg(54, PeerWriter().U16(0)), {"login.UpdateNeeded(0)"}},
      // Presence lists: name (when given) silently, then the status.
      {"status list", true,
       Msg(0x8001, PeerWriter().U16(2).U32(7).U16(1).Str16("ann").U32(8).U16(10).Str16("")),
       {"users.SetName(7,ann,true)", "users.SetStatus(7,1,false)", "users.SetStatus(8,10,false)"}},
      {"status change notifies", true, Msg(0x8005, PeerWriter().U16(1).U32(7).U16(1).Str16("ann")),
       {"users.SetName(7,ann,true)", "users.SetStatus(7,1,true)"}},
      {"count -1", true, Msg(0x8005, PeerWriter().U16(0xFFFF).U32(7).U16(1).Str16("ann")), {}},
      {"count 3, two whole entries", true,
       Msg(0x8005, PeerWriter().U16(3).U32(7).U16(1).Str16("a").U32(8).U16(2).Str16("b").U32(9)),
       {"users.SetName(7,a,true)", "users.SetStatus(7,1,true)", "users.SetName(8,b,true)",
        "users.SetStatus(8,2,true)"}},
      {"status confirmed", true, Msg(20, PeerWriter().U16(9).U16(2)), {"clock.SetState(2)"}},
      // Channel lists (str32 XML).
      {"channel list", true, Msg(24, PeerWriter().U16(0).U16(5).U16(0).Str32(xml)),
       {"channels.StoreGroup(5," + xml + ")"}},
      {"channel list, second result 1", true, Msg(24, PeerWriter().U16(0).U16(5).U16(1).Str32(xml)), {}},
      {"channel list refused", true, Msg(24, PeerWriter().U16(1).U16(5)), {}},
      // User records.
      {"user record", true, Msg(50, PeerWriter().U16(0).U16(0).Str16("<user uid=\"7\"/>")),
       {"users.StoreUserInfo(<user uid=\"7\"/>)"}},
      {"user record refused", true, Msg(50, PeerWriter().U16(0).U16(3).Str16("<user/>")), {}},
      // Lists after a login.
      {"friend list", true, Msg(10, PeerWriter().U16(0).U16(0).Str16("<friends/>")),
       {"contacts.LoadFriends(<friends/>)", "clock.OnLoginComplete()"}},
      {"friend list refused", true, Msg(10, PeerWriter().U16(0).U16(1).Str16("<friends/>")),
       {"clock.OnLoginComplete()"}},
      {"friend list without body", true, Msg(10, PeerWriter()), {}},
      {"organisation", true, Msg(12, PeerWriter().U16(0).U16(0).Str16("<organization/>")),
       {"contacts.LoadOrganization(<organization/>)"}},
      // Conferences.
      {"create reply", true,
       Msg(66, PeerWriter().U16(0).Str16("guid").Str16("srv").U32(0x7F000001).U16(9000)),
       {"conferences.OnCreateReply(0,guid,srv,2130706433,9000)"}},
      {"invitation", true, Msg(0x8043, PeerWriter().Str16("room").Str16("t").U32(0x0A000001).U16(7000), 321),
       {"conferences.OnInvitation(room,t,321,167772161,7000)"}},
      {"left", true, Msg(70, PeerWriter().U16(0).Str16("room")), {"session:room.OnClosed()"}},
      {"left, unknown conference", true, Msg(70, PeerWriter().U16(0).Str16("other")), {}},
      {"member entered", true, Msg(0x8053, PeerWriter().Str16("room").U32(7).Str16("bob")),
       {"users.SetName(7,bob,true)", "session:room.MemberEntered(7)"}},
      {"member left, uid 0", true, Msg(0x8045, PeerWriter().Str16("room").U32(0).Str16("x")),
       {"session:room.MemberLeft(0)"}},
      {"member state", true, Msg(0x8051, PeerWriter().Str16("room").U32(7).U16(1)),
       {"session:room.SetMemberState(7,1)"}},
      {"member list, cut entry", true,
       Msg(0x8055, PeerWriter().Str16("room").U16(4).U32(7).Str16("a").U32(0).Str16("z").U32(9).Str16("c").U32(5)),
       {"users.SetName(7,a,true)", "users.SetName(9,c,true)", "session:room.SetMembers(7,9)"}},
      {"member list, unknown conference", true, Msg(0x8055, PeerWriter().Str16("nope").U16(1).U32(7).Str16("a")),
       {"users.SetName(7,a,true)"}},
      // Blocks and texts for windows.
      {"friend request", true,
       Msg(0x8021, PeerWriter().U32(7).Str16("bob").Str16("hi").U32(9).Str16("acme")),
       {"view.OpenFriendRequestReply({7,bob,hi,9,acme})"}},
      {"notice", true, Msg(0x8F07, PeerWriter().U32(1).U32(2).Str16("<n/>")), {"working.NoticeArrived({1,2,<n/>})"}},
      {"ads", true, Msg(0xF06, PeerWriter().U16(0).Str32("<ads/>")), {"working.StoreAds(<ads/>)"}},
      {"kick", true, Msg(0x8041, PeerWriter().U16(1)), {"clock.KickedOffline(1)"}},
      // Messages that belong to nobody.
      {"dead 34", true, Msg(34, PeerWriter().U16(0).U32(1).Str16("x")), {}},
      {"dead 0x802D", true, Msg(0x802D, PeerWriter().U32(1).Str16("a").Str16("b").U32(2).U32(3)), {}},
      {"reply 4", true, Msg(4, PeerWriter().U16(0)), {}},
      {"reply 8 without a route", true, Msg(8, PeerWriter().U16(0), 44), {}},
  };
  for (const DispatchCase& c : cases) {
    // Set for each case, because all of them share one fixture and the gate reads this value.
    core_.context.state.Set(c.online ? kStatusOnline : kStatusOffline);
    EXPECT_EQ(Dispatch(c.message), c.calls) << c.name;
  }
}

TEST_F(DispatchTest, ListRepliesClearTheirPendingFlagsOnly) {
  core_.context.state.Set(kStatusOnline);
  // The third flag has nothing to do with lists; it is there to show that the handlers clear
  // single bits and do not reset the whole word.
  core_.context.flags.Set(kFlagFriendListPending | kFlagOrganizationPending | kFlagRememberPassword);
  Dispatch(Msg(10, PeerWriter().U16(0).U16(0).Str16("<friends/>")));
  EXPECT_EQ(core_.context.flags.Get(), kFlagOrganizationPending | kFlagRememberPassword);
  // The second result is 1 here, a refusal, and the flag must fall all the same: no list will
  // follow that could clear it later.
  Dispatch(Msg(12, PeerWriter().U16(0).U16(1).Str16("")));
  EXPECT_EQ(core_.context.flags.Get(), kFlagRememberPassword);
}

TEST_F(DispatchTest, KeepaliveRepliesRefreshOnlyARunningSilenceClock) {
  core_.context.state.Set(kStatusOnline);
  // 0 means that no silence clock is running, and a reply must not start one.
  core_.context.session.last_keepalive_reply.store(0);
  Dispatch(Msg(18, PeerWriter().U16(0)));
  EXPECT_EQ(core_.context.session.last_keepalive_reply.load(), 0u);  // a late reply after logout
  // Any value but 0 marks the clock as running; 5 also lets the next check tell "left alone" from
  // "refreshed".
  core_.context.session.last_keepalive_reply.store(5);
  Dispatch(Msg(18, PeerWriter().U16(1)));
  EXPECT_EQ(core_.context.session.last_keepalive_reply.load(), 5u);  // not a successful reply
  // With result 0 the handler stores the fake clock's current tick count.
  Dispatch(Msg(18, PeerWriter().U16(0)));
  EXPECT_EQ(core_.context.session.last_keepalive_reply.load(), core_.clock.TickCount());
}

// Messages cut short at every byte: the handlers act on whole entries only and never read
// past the message (each prefix is an exact-size copy, so the address checker sees it).
TEST_F(DispatchTest, MessagesCutAtEveryByteActOnWholeEntriesOnly) {
  core_.conferences.AddSession("room");
  core_.context.state.Set(kStatusOnline);
  struct Entry {
    uint32_t uid;
    std::string name;
  };
  // The middle entry has uid 0, which a member list skips and a status list does not. The last
  // name is longer, so a fixed entry size could not pass.
  const std::vector<Entry> entries = {{7, "a"}, {0, "z"}, {9, "cc"}};
  for (bool member_list : {false, true}) {
    PeerWriter body;
    size_t head = 0;
    if (member_list) {
      body.Str16("room").U16(static_cast<uint16_t>(entries.size()));
      // The name "room" takes a length of 2 and 5 bytes with its terminating zero, then the count
      // takes 2, so the first entry starts at 9.
      head = (2 + 5) + 2;
    } else {
      body.U16(static_cast<uint16_t>(entries.size()));
      head = 2;
    }
    std::vector<size_t> ends;  // body offset where each entry ends
    size_t offset = head;
    for (const Entry& e : entries) {
      if (member_list) {
        body.U32(e.uid).Str16(e.name);
        // uid, length, name and terminating zero. The entries of the member list end at 17, 25 and
        // 34; those of the status list, with 2 more bytes each for the status and a start at 2,
        // end at 12, 22 and 33.
        offset += 4 + 2 + e.name.size() + 1;
      } else {
        body.U32(e.uid).U16(1).Str16(e.name);
        offset += 4 + 2 + 2 + e.name.size() + 1;
      }
      ends.push_back(offset);
    }
    const PeerBytes whole = Msg(member_list ? 0x8055 : 0x8005, body);
    // Ties the offsets counted by hand to the bytes really written. It must stop the test, because
    // all expectations below are derived from those offsets.
    ASSERT_EQ(whole.size(), 20 + offset);
    // Starts at the bare 20-byte header, which is an empty body, and ends with the whole message.
    for (size_t length = 20; length <= whole.size(); ++length) {
      const size_t body_length = length - 20;
      std::vector<std::string> expected;
      // Collects the ids for the one SetMembers call. With 7 or 8 body bytes the conference name
      // is whole but the count is cut, and the session is then expected to get an empty list.
      std::string members;
      for (size_t i = 0; i < entries.size(); ++i) {
        // Offsets only grow, so after the first cut entry no later one can be whole. With 20 body
        // bytes of the member list only the entry ending at 17 counts: the name of 7 is set and
        // the members are just 7.
        if (ends[i] > body_length) break;
        const Entry& e = entries[i];
        if (member_list) {
          // Neither a name nor a membership is expected for uid 0.
          if (e.uid == 0) continue;
          expected.push_back("users.SetName(" + std::to_string(e.uid) + "," + e.name + ",true)");
          members += (members.empty() ? "" : ",") + std::to_string(e.uid);
        } else {
          expected.push_back("users.SetName(" + std::to_string(e.uid) + "," + e.name + ",true)");
          expected.push_back("users.SetStatus(" + std::to_string(e.uid) + ",1,true)");
        }
      }
      // A member list whose conference name is cut names no conference.
      if (member_list && body_length >= 2 + 5) expected.push_back("session:room.SetMembers(" + members + ")");
      const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_EQ(Dispatch(cut), expected) << (member_list ? "member list" : "status list") << " cut at " << length;
    }
  }
}

// ---- The login reply ----

PeerBytes LoginReply(uint16_t result, uint32_t friends, uint32_t inner, uint32_t outer) {
  PeerWriter body;
  body.U16(result);
  // A refused login is written as the result alone.
  if (result == 0) {
    // The body has the friends version after the two organisation versions, unlike the parameters.
    // 12 and 3 are the user index and sub-user index; "1011" comes back as the privilege and "1,2"
    // as the group ids, while "unused" appears in no expected call.
    body.U32(12).U32(3).U32(inner).U32(outer).U32(friends).Str16("1011").Str16("unused").Str16("1,2");
  }
  // The ids are in the header even when the login failed, so the test for that case can show that
  // they are not taken over.
  return Msg(2, body, 0, 77, 0xABCD);
}

TEST_F(DispatchTest, LoginReplyWithoutALoginInProgressIsIgnored) {
  // The reply is a valid success with user id 77, so only the missing flag can explain why nothing
  // happens.
  EXPECT_THAT(Dispatch(LoginReply(0, 1, 1, 1)), IsEmpty());
  EXPECT_EQ(core_.context.session.user_id.load(), 0u);
}

TEST_F(DispatchTest, FailedLoginChangesNoSessionValue) {
  core_.context.flags.Set(kFlagLoginInProgress);
  EXPECT_THAT(Dispatch(LoginReply(3, 0, 0, 0)), ElementsAre("login.OnLoginReply(3,)", "login.EnableControls()"));
  // The header carried 77 and 0xABCD, yet both values stay 0.
  EXPECT_EQ(core_.context.session.user_id.load(), 0u);
  EXPECT_EQ(core_.context.session.session_id.load(), 0u);
  EXPECT_EQ(core_.context.state.Get(), kStatusOffline);
}

TEST_F(DispatchTest, LoginWithCurrentCachesLoadsThemAndCompletesAtOnce) {
  core_.context.flags.Set(kFlagLoginInProgress);
  // The same numbers as in the reply below, so the local copies are current: both lists are loaded
  // from them and nothing is queued.
  core_.files.SetVersions(4, 5, 6);
  // The order is part of the check: the user is set on the files before the lists are loaded,
  // because the local copies belong to the current user.
  EXPECT_THAT(Dispatch(LoginReply(0, 4, 5, 6)),
              ElementsAre("contacts.SetPrivilege(1011)", "clock.SetOnline()", "channels.SetGroupIds(1,2)",
                          "files.SetUser(77)", "login.OnLoginReply(0,)", "contacts.LoadFriends(loadfromlocal)",
                          "contacts.LoadOrganization(loadfromlocal)", "clock.OnLoginComplete()"));
  // The ids come from the reply's header, the indexes from its body.
  EXPECT_EQ(core_.context.session.user_id.load(), 77u);
  EXPECT_EQ(core_.context.session.session_id.load(), 0xABCDu);
  EXPECT_EQ(core_.context.session.user_index.load(), 12u);
  EXPECT_EQ(core_.context.session.sub_user_index.load(), 3u);
  EXPECT_FALSE(core_.context.flags.Has(kFlagFriendListPending));
}

TEST_F(DispatchTest, NewerListsAreQueuedAndANewerFriendListDefersCompletion) {
  struct Case {
    uint32_t friends, inner, outer;
    std::vector<std::string> tail;
    bool friends_pending;
  };
  // The stored versions are 4, 5 and 6. The first case raises the friends version to 5: that list
  // is queued, stays pending, and completion is missing from the calls. The other two raise the
  // outer version to 7 or the inner to 6; either one alone queues the organisation, and the login
  // completes without waiting for it.
  const Case cases[] = {
      {5, 5, 6, {"reader.Queue(0,13,10)", "contacts.LoadOrganization(loadfromlocal)"}, true},
      {4, 5, 7, {"contacts.LoadFriends(loadfromlocal)", "reader.Queue(0,12,10)", "clock.OnLoginComplete()"}, false},
      {4, 6, 6, {"contacts.LoadFriends(loadfromlocal)", "reader.Queue(0,12,10)", "clock.OnLoginComplete()"}, false},
  };
  core_.files.SetVersions(4, 5, 6);
  for (const Case& c : cases) {
    // The first case leaves this flag set, which would spoil the check of the next. The login flag
    // is set again because a reply without it is ignored.
    core_.context.flags.Clear(kFlagFriendListPending);
    core_.context.flags.Set(kFlagLoginInProgress);
    std::vector<std::string> calls = Dispatch(LoginReply(0, c.friends, c.inner, c.outer));
    // The first five calls, up to login.OnLoginReply, are the same as in the test before; only
    // what follows depends on the versions.
    std::vector<std::string> tail(calls.begin() + 5, calls.end());
    EXPECT_EQ(tail, c.tail) << c.friends << " " << c.inner << " " << c.outer;
    EXPECT_EQ(core_.context.flags.Has(kFlagFriendListPending), c.friends_pending);
  }
}

// Reply 8 and 98 find their window through the value table: an entry is taken once.
TEST_F(DispatchTest, RoutedResultsGoToTheStoredWindowOnce) {
  // Kept apart from core_.log, which Dispatch clears with every message.
  CallLog window_log;
  RecordingWindows ui(&windows_, &window_log);
  Hwnd hwnd = ui.Create("init");
  ASSERT_NE(hwnd, kNoWindow);
  // Does by hand what SendRouted does after sending: the window's handle is stored under the
  // sequence that the reply will name.
  values_.SetInt(44, static_cast<int32_t>(hwnd));
  Dispatch(Msg(8, PeerWriter().U16(3), 44));
  // Carries 4, so a second delivery would show up as init.Work(100,4) in the list below.
  Dispatch(Msg(8, PeerWriter().U16(4), 44));  // the entry is gone
  values_.SetInt(45, static_cast<int32_t>(hwnd));
  core_.context.state.Set(kStatusOnline);  // reply 98 comes inside a session
  Dispatch(Msg(98, PeerWriter().U16(5), 45));
  // The results are posted to the window and not handled inside Dispatch, so the log is read only
  // after both have arrived.
  ASSERT_TRUE(window_log.WaitForCount("init.Work", 2));
  EXPECT_THAT(window_log.Calls(), ElementsAre("init.Work(100,3)", "init.Work(100,5)"));
  // Both routes were taken out, not merely read.
  EXPECT_EQ(values_.size(), 0u);
}

// A window closed before its reply: the post fails and the block is freed (the leak
// checker would see it otherwise).
TEST_F(DispatchTest, ReplyToAClosedWindowIsDroppedAndItsBlockFreed) {
  CallLog window_log;
  RecordingWindows ui(&windows_, &window_log);
  Hwnd hwnd = ui.Create("search", {{kWorkRoutedReply, {kSearchReplyBlockSize, "HHs"}}});
  // Destroyed before the reply, while the table below still gets its handle: the route is found,
  // but it leads to a window that is gone.
  ASSERT_TRUE(ui.Destroy(hwnd));
  values_.SetInt(46, static_cast<int32_t>(hwnd));
  core_.context.state.Set(kStatusOnline);
  Dispatch(Msg(52, PeerWriter().U16(0).U16(1).Str16("<r/>"), 46));
  // No wait is needed, as a destroyed window cannot receive anything later.
  EXPECT_THAT(window_log.Calls(), IsEmpty());
}

}  // namespace
}  // namespace miravo
