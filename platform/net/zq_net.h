// The socket library: UDP objects that hold sockets and hand every received datagram to
// one sink on the library's own thread, a SOCKS5 UDP client (proxy type 3), a TCP server
// object with per-connection callbacks, and the address helpers. The directory client, the
// streaming engine and the local media server use nothing else of the network.
//
// Addresses are IPv4 u32 values in network byte order (as `ZqDns2UL` answers them); ports
// are plain numbers in host order. Socket handles are process-wide numbers, never reused
// while the process runs; 0 is no socket.
//
// Threading: every operation may be called from any thread. Each object has one thread of
// its own that runs all of its callbacks, one at a time, never while the library holds a
// lock of its own, so a callback may call the object (send, close, even clear the sink or
// release it). Clearing a sink and releasing an object:
//   - `SetSink(nullptr)` returns only when no callback of that object is running or will
//     run, so the owner may free its state right after it. Because it waits for a running
//     callback, call it WITHOUT holding a lock that the sink takes; from inside a callback
//     it does not wait (the running callback is then the last one).
//   - `Release` (UDP and TCP objects alike, one rule: platform/net/event_loop.h) never
//     waits for a callback running on another thread (that one may be blocked on a lock
//     the caller holds): no callback starts after it returns, a callback already running
//     finishes and the object is freed after it. An owner that frees the sink's state
//     right after releasing clears the sink first, as above.

#pragma once

#include <cstdint>
#include <string>

namespace miravo {

using ZqSocket = uint32_t;

// Result codes of Open, OpenViaProxy and Listen: 0 is success, anything else is a
// Winsock-style error number. wire format: do not renumber.
inline constexpr int32_t kZqOk = 0;
inline constexpr int32_t kZqErrAddrInUse = 10048;     // WSAEADDRINUSE
inline constexpr int32_t kZqErrAddrNotAvail = 10049;  // WSAEADDRNOTAVAIL
inline constexpr int32_t kZqErrInvalid = 10022;       // WSAEINVAL
inline constexpr int32_t kZqErrConnRefused = 10061;   // WSAECONNREFUSED
inline constexpr int32_t kZqErrTimedOut = 10060;      // WSAETIMEDOUT
inline constexpr int32_t kZqErrAccess = 10013;        // WSAEACCES (proxy refused us)
inline constexpr int32_t kZqErrGeneric = 10050;       // WSAENETDOWN, for anything else

// Proxy types of OpenViaProxy. wire format: do not renumber.
inline constexpr int kZqProxySocks5 = 3;

class DatagramSink {
 public:
  // Called on a library thread for every datagram received on any socket of the object.
  virtual void OnReceive(ZqSocket handle, uint32_t addr, uint16_t port, const uint8_t* data,
                         uint32_t length) = 0;

 protected:
  ~DatagramSink() = default;
};

class ZqUdpClient {
 public:
  // Slot 0: destroys the object, closing its sockets. No callback starts after it; it never
  // waits for a running one (see the threading note above: clear the sink first).
  virtual void Release() = 0;
  // Slot 1: opens a UDP socket bound to `local_addr` (empty or null: any) and `port`
  // (0: a free port) and writes its handle. Returns kZqOk or an error code.
  virtual int32_t Open(const char* local_addr, uint16_t port, ZqSocket* handle) = 0;
  // Slot 2: closes the socket (for a proxied one, also its connection to the proxy). A
  // datagram read just before may still be delivered while Close runs.
  virtual void Close(ZqSocket handle) = 0;
  // Slot 3: sends one datagram (at most 65507 bytes, 65497 through a proxy); never blocks.
  // Returns the bytes sent or -1 (unknown handle, too long, the system refused it, or the
  // proxy ended the association).
  virtual int32_t SendTo(ZqSocket handle, uint32_t addr, uint16_t port, const uint8_t* data,
                         uint32_t length) = 0;
  // Slot 5: sets or (null) clears the sink; see the threading note above.
  virtual void SetSink(DatagramSink* sink) = 0;
  // Slot 6: as Open, through a proxy: type kZqProxySocks5 runs a SOCKS5 UDP ASSOCIATE
  // (username/password authentication when a user is given); datagrams sent on the handle
  // are relayed by the proxy, and replies arrive at the sink unwrapped, with the real
  // source address and port. Blocks the caller for the negotiation (10 s at most). The TCP
  // connection to the proxy stays open while the handle is open; once the proxy closes it,
  // sends fail. Only whole datagrams from the relay reach the sink (fragments and anything
  // from other senders are dropped). Results: kZqErrInvalid (another proxy type, port 0,
  // a user or password over 255 bytes), kZqErrAddrNotAvail (unknown proxy host),
  // kZqErrConnRefused / kZqErrTimedOut (proxy unreachable or silent), kZqErrAccess (the
  // proxy refused our methods, credentials or the command), kZqErrGeneric (not a SOCKS5
  // answer, a relay that is not IPv4). The password is never logged.
  virtual int32_t OpenViaProxy(const char* local_addr, uint16_t port, ZqSocket* handle, int proxy_type,
                               const char* proxy_addr, uint16_t proxy_port, const char* user,
                               const char* password) = 0;
  // Slot 7: asks the system for a receive buffer of `bytes` for the socket (forced beyond
  // the system's cap, net.core.rmem_max, when the process may) and answers the usable
  // bytes it granted, read back from the system; -1 for an unknown handle or an object
  // that cannot size its sockets (the default).
  virtual int32_t SetReceiveBuffer(ZqSocket /*handle*/, int32_t /*bytes*/) { return -1; }

 protected:
  virtual ~ZqUdpClient() = default;
};

// Callbacks of a TCP object: per connection OnAccept first, then OnReceive any number of
// times, then OnClose exactly once (also after the owner's Close). Nothing for listening
// sockets. No callback after Release.
class TcpServerSink {
 public:
  // A connection was accepted on `listen_socket`.
  virtual void OnAccept(ZqSocket new_socket, ZqSocket listen_socket) = 0;
  // The connection ended (peer closed, error, stall, or Close was called).
  virtual void OnClose(ZqSocket socket) = 0;
  virtual void OnReceive(ZqSocket socket, const uint8_t* data, uint32_t length) = 0;

 protected:
  ~TcpServerSink() = default;
};

class ZqClientTcp {
 public:
  // Slot 0: destroys the object and every connection. Safe to call while the caller holds
  // a lock that its sink also takes: it never waits for a callback that needs that lock
  // (see the threading note above for what that leaves to the owner).
  virtual void Release() = 0;
  // Slot 1: listens on `addr` (empty or null: all local IPv4 addresses; an IPv6 literal
  // such as "::1": that IPv6 address only) and `port` (0: a free one, see ZqGetSkName,
  // which knows IPv4 sockets only); writes the listening socket. Returns kZqOk or an error code
  // (kZqErrAddrInUse when any listener holds the port, kZqErrAddrNotAvail for an address
  // that is not local).
  virtual int32_t Listen(const char* addr, uint16_t port, ZqSocket* socket) = 0;
  // Slot 2: closes a listening or connected socket. A connection delivers nothing more
  // (a receive already under way on the object's thread may still arrive; what the peer
  // sends later is read and dropped), gets its OnClose on the object's thread, and its
  // queued bytes still go out (within the stall time); then the peer reads the end, and
  // the socket goes when the peer ends its side too (or after the stall time).
  virtual void Close(ZqSocket socket) = 0;
  // Slot 3: queues bytes for a connection and returns at once; never blocks. Returns the
  // bytes queued (all of them), or -1 when the socket is unknown or closing, or when they
  // do not fit in its bounded queue (4 MiB; nothing is queued then). A connection whose
  // queued bytes make no progress for 30 s is closed (OnClose).
  virtual int32_t Send(ZqSocket socket, const uint8_t* data, uint32_t length) = 0;
  // Slot 4: sets or (null) clears the sink; see the threading note above.
  virtual void SetSink(TcpServerSink* sink) = 0;

 protected:
  virtual ~ZqClientTcp() = default;
};

// Set up and release the library for the process; calls nest. Objects work without them.
bool ZqInitSocket();
void ZqCleanSocket();

// New objects, or null when they cannot be had.
ZqUdpClient* ZqCreateClientUdp(void* reserved = nullptr);
ZqClientTcp* ZqCreateClientTcp();

// The local address (may be null) and port a socket is bound to. False for an unknown handle.
bool ZqGetSkName(ZqSocket handle, uint32_t* addr, uint16_t* port);
// Local IPv4 addresses of the adapters that are up, in the system's order, up to
// `capacity` - 1 of them, ended by a 0 entry. Loopback addresses count only on a machine
// that has no other. False when none (or `capacity` < 2).
bool ZqGetLocalIPs(uint32_t* list, int capacity);
// Adapter hardware addresses, six bytes each, into `buffer` (room for `capacity` of them),
// loopback and all-zero addresses left out. Returns the count; below 1 means none.
int ZqGetLocalMacs(uint8_t* buffer, int capacity);
// A host name or dotted address as an IPv4 address in network byte order; 0 when unknown.
// Numeric hosts are taken only as full dotted quads ("7000" and "127.1" answer 0).
uint32_t ZqDns2UL(const char* host);
// The dotted form of an address in network byte order.
std::string ZqUL2A(uint32_t addr);

}  // namespace miravo
