// NodeLinkManagerApi: the node link manager (bus identifier {10,5}) keeps the peer nodes
// of the channel by their Id16 and makes each reachable over UDP (direct pings, or pings
// plus a request through the tracking server). The transport's handlers tell it of pings
// and ping replies; the channel manager adds nodes and asks for their link state, kind
// and address; the engine clock steps the links once a second.
//
// Threading: any thread; the manager guards itself with its own re-entrant lock and calls
// only the transport, the self-address store and the log while holding it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/api/id16.h"

namespace miravo {

// How two nodes reach each other. wire format (logged and compared): do not renumber
enum class LinkKind : uint32_t {
  kNull = 0,         // no usable way
  kNoLink = 1,       // answer for a node without a link ("Cnn_Unknow" in logs)
  kBothPub = 2,      // never produced
  kLocalPub = 3,     // this node public, the other behind a translator
  kNodePub = 4,      // the other node public
  kInSameInner = 5,  // both behind one public address
  k2InnerNet = 6,    // both behind translators with different public addresses
};

// State of a link. wire format (compared by the channel manager): do not renumber
enum class LinkState : uint32_t {
  kNoLink = 0,
  kConnectingDirect = 1,
  kConnectingByServer = 3,
  kConnected = 5,
  kFailed = 6,
  kConnectTimedOut = 8,
  kLost = 10,
};

// A known node: its id and its address record text.
struct NodeInfo {
  Id16 id;
  std::string addresses;
};

class NodeLinkManagerApi {
 public:
  // The engine clock, about once a second.
  virtual void OnSecond(uint32_t seconds) = 0;
  // Adds a node or replaces its address record.
  virtual void AddNode(const Id16& id, const std::string& addresses) = 0;
  // A copy of the known node's record; the null id and no text for an unknown node.
  virtual NodeInfo GetNode(const Id16& id) = 0;
  // The address in use for a node (the tracking server's for the server's node id); 0
  // and 0 when unknown.
  virtual void GetNodeAddress(const Id16& id, uint32_t* ip, uint16_t* port) = 0;
  virtual LinkKind GetLinkKind(const Id16& id) = 0;
  // A second entry of the same operation as OnPing.
  virtual bool OnPingAgain(const Id16& sender, uint32_t ip, uint16_t port) { return OnPing(sender, ip, port); }
  // A ping (message 3) from `sender` arrived from ip:port. Always true.
  virtual bool OnPing(const Id16& sender, uint32_t ip, uint16_t port) = 0;
  // A ping reply (message 4) from a peer arrived from ip:port; `id` is the echoed pinger's
  // id, normally this node's own.
  virtual void OnPong(const Id16& id, uint32_t ip, uint16_t port) = 0;
  // Makes or renews the link to a known node; false when no link could be made.
  virtual bool ConnectNode(const Id16& id) = 0;
  virtual void MarkNodeFailed(const Id16& id) = 0;
  virtual LinkState GetNodeState(const Id16& id) = 0;

 protected:
  ~NodeLinkManagerApi() = default;
};

}  // namespace miravo
