// A fake conference service for two or more real clients: each user gets a directory
// server fixture of their own (FakeDirectoryServer serves one client), and the hub that
// joins them answers the conference commands on each and runs the conference servers.
//
//   client 77 <-> directory line 77 --+                   +-- conference peer (conv-1, 77)
//                                     +-- hub (members) --+
//   client 78 <-> directory line 78 --+                   +-- conference peer (conv-1, 78)
//
// Directory side (the commands the core sends, answered from the message layouts with the
// fixture's own byte writer, never the client's codec):
//   65 create {str name, str topic, u16 n, u32 uid * n, str key}
//        -> 66 {u16 0, str name, str server name, u32 127.0.0.1, u16 conference port}
//        a conversation (members given): 0x8043 {str name, str topic, u32 addr, u16 port}
//        to each invited user who is logged in; a room (no members, key = stream name):
//        the room of that key, created on first use, then the member list to everyone in it
//   0x8044 answer {u16 result, str name}: result 0 adds the user, then the member list
//   69 leave {str name} -> 70 {u16 0, str name}; 0x8045 {str name, u32 uid, str user name}
//        to those who stay
//   member list 0x8055 {str name, u16 n, (u32 uid, str user name) * n}; entered 0x8053
//        {str name, u32 uid, str user name} to those already in a room
// Conference side: one peer per conference and member (a client's session opens a new
// socket for each conference), which relays 113 {str id, u32, str message id, u16, str xml}
// as 0x8071 {str name, u32 sender, u16 0, str xml} to every other member and answers the
// sender with 114 {u16 0, str name, u32, str message id, u16, str xml}; keepalives (73) are
// only acknowledged.
//
// Kick: `Kick` sends 0x8041 {u16 code} to a user's directory line.
//
// Threading: any; the handlers run on the peers' threads and take the hub's lock only to
// read and change the membership, never while they send.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"
#include "testing/fake_directory_server/fake_directory_server.h"

namespace miravo {

class FakeConferenceHub {
 public:
  // One directory line per uid of `lines`, each serving `directory`: on free ports, or on
  // `first_port` and the ports after it, one each in the order of `lines`; null when a
  // socket cannot be had.
  static std::unique_ptr<FakeConferenceHub> Start(const Directory& directory, const std::vector<uint32_t>& lines,
                                                  uint16_t first_port = 0);
  ~FakeConferenceHub();

  FakeDirectoryServer* directory(uint32_t uid);
  uint16_t directory_port(uint32_t uid);

  // What the hub did, one line each, in order: "create conv-1 by 77", "join conv-1 78",
  // "relay conv-1 77 <xml>", "leave conv-1 78", "kick 77".
  std::vector<std::string> Events() const;
  // Waits (real time) until an event starting with `prefix` was recorded.
  bool WaitForEvent(const std::string& prefix, int timeout_ms = 20000) const;
  // The members of a conference now (empty when unknown).
  std::set<uint32_t> Members(const std::string& conference) const;

  // The directory tells the user's client that it was logged out (code 1: logged in
  // elsewhere).
  void Kick(uint32_t uid, uint16_t code = 1);

 private:
  struct Conference {
    std::string name;
    std::string topic;
    bool room = false;
    std::set<uint32_t> members;
    std::set<uint32_t> invited;
    // The conference server of each member, made when the member is told where it is.
    std::map<uint32_t, std::unique_ptr<FakeDirectoryPeer>> servers;
    // Relayed messages for a member whose session has not yet said where it is.
    std::map<uint32_t, std::vector<PeerBytes>> pending;
  };
  FakeConferenceHub() = default;

  bool OnDirectory(uint32_t line, const SeenMessage& m);
  void OnCreate(uint32_t uid, const SeenMessage& m);
  void OnAnswer(uint32_t uid, const SeenMessage& m);
  void OnLeave(uint32_t uid, const SeenMessage& m);
  void OnConferenceMessage(const std::string& name, uint32_t member, const SeenMessage& m);
  // The member's conference server of a conference (made on first use); its port.
  uint16_t ServerPort(Conference* c, uint32_t member) REQUIRES(mu_);
  // Sends to a user's directory line as a request of the server's.
  void Notify(uint32_t uid, const PeerBytes& message);
  void SendMemberList(const std::string& name);
  void Record(std::string event);

  std::map<uint32_t, std::unique_ptr<FakeDirectoryServer>> lines_;
  mutable Mutex mu_;
  std::map<std::string, Conference> conferences_ GUARDED_BY(mu_);
  std::map<std::string, std::string> rooms_ GUARDED_BY(mu_);  // key -> conference name
  int next_conference_ GUARDED_BY(mu_) = 1;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

}  // namespace miravo
