// EngineTuning: the streaming engine's fixed settings (times, counts, shares, packet
// spans), read by its components and never changed while the engine runs. The engine
// context holds one (EngineContext::tuning()); the values below are the engine's own.
//
// Threading: a plain value; set before the engine's threads start, then only read.
#pragma once

#include <cstdint>

namespace miravo {

struct EngineTuning {
  // Seconds of silence after which the tracking server is logged into again, and after
  // which a linked node counts as lost.
  uint32_t silence_limit_s = 40;
  // Seconds between pings to the tracking server and keepalive pings to linked nodes.
  uint32_t ping_interval_s = 5;
  // Seconds a node is given to answer the connection pings before its link times out.
  uint32_t connect_time_s = 10;
  // Seconds between connection pings to a node (the first goes at once).
  uint32_t connect_ping_interval_s = 1;
  // Seconds before an unanswered request is sent again (login, address queries and
  // registration, channel information, node queries; twice this for the media
  // description and the tag head); also the repeat interval of range queries.
  uint32_t resend_interval_s = 2;
  // Nodes asked for in each node query. Fewer than this + 1 usable nodes adds the tracking
  // server as a backup node; more than twice this - 1 candidates changes the master choice.
  uint32_t nodes_per_query = 4;  // sent as 16 bits
  // Seconds between the periodic node queries of the selected channel.
  uint32_t node_query_interval_s = 60;
  // Seconds up to which a node's range record counts as fresh (twice this for a node's
  // liveness in node lists and counts).
  uint32_t range_fresh_s = 15;
  // Seconds from a node's arrival to the first range query sent to it.
  uint32_t first_range_query_delay_s = 3;
  // Seconds without progress after which the cache registers as type 1 (little or stale
  // data); also a limit of the master choice.
  uint32_t no_progress_s = 15;
  // Seconds before a packet request times out; also the period of the traffic rate meters
  // (this x 1000 ms) and of the request-rate estimate.
  uint32_t request_timeout_s = 4;
  // Seconds after which an outstanding packet request is abandoned.
  uint32_t request_abandon_s = 13;
  // A cache holding at least this many packets registers as type 2.
  uint32_t cache_type2_packets = 300;
  // Seconds between cache registrations with the tracking server.
  uint32_t cache_register_interval_s = 10;
  // Seconds: a limit of the master choice.
  uint32_t master_choice_limit_s = 120;
  // Percent of the cached span used for request back-off, range positions and purging
  // (five times this is the half span a purge keeps).
  uint32_t span_share_percent = 10;
  // Lowest first packet id from which positions move inside the span and old packets are
  // purged; a fifth of it is the shortest run a live player may start on.
  uint32_t purge_from_packet_id = 100;
  // Packets buffered that count as enough for a live channel; also the shortest run worth
  // jumping to over a gap.
  uint32_t pool_live_packets = 200;
  // Packets buffered that count as enough for a channel on demand.
  uint32_t pool_on_demand_packets = 500;
  // Seconds waited after the pool is reached before MMS-over-HTTP data is pushed.
  uint32_t mms_push_wait_s = 5;
  // True: a live MMS-over-HTTP stream whose first packet goes out while the engine holds
  // less than its pool waits mms_push_wait_s after that first burst, as first built; the
  // player then stands still while the engine goes on, which takes most of a 4 s playout
  // delay in a channel's first 20 s. False: only an on-demand stream waits so; a live
  // one goes on with what the engine holds, under its byte-rate and catch-up rules.
  bool mms_live_start_waits_for_pool = false;
  // True: a live stream starts after the engine's play position, as first built. The
  // position is the engine's, not a player's: a second player that joins while the first
  // plays at the live edge waits for a short run held past that edge, which never comes
  // while the first keeps up, and gets nothing. False: a live stream that starts while a
  // player already plays starts as far behind the end of what the engine holds as the
  // first one did (never before what it holds), and gets its first packet as soon.
  bool live_start_after_play_position = false;

  // ---- live continuity: how requests keep up with the channel under loss ----
  // A live engine asks for nothing past what it knows its master holds, so a stale view
  // of the master's range is lag: the master is asked for its range every this many ms
  // (other nodes keep the resend interval). 0: the master too is asked at that interval.
  // Each hop of a chain of masters waits half of it on average.
  uint32_t master_range_query_interval_ms = 500;
  // ms: once the master's last has not grown for this long while everything up to it and
  // nothing past it was asked and its last packet is here (a channel that stopped, an
  // engine that holds it all), the master is asked at the other nodes' cadence again: the
  // close view serves nothing then and costs the engine four datagrams and their wake-ups
  // a second. 0: the master's interval always.
  uint32_t master_range_query_quiet_after_ms = 2000;
  // Re-request timer from the round trip measured to the node asked (the first answer to
  // a request sent once, smoothed per node): a request whose answer or missing pieces are
  // late by max(this x round trip, rerequest_floor_ms) is asked again (or handed on, for
  // an answer without the packet). Never later than request_timeout_s, which also serves
  // a node not measured yet. 0: always request_timeout_s.
  uint32_t rerequest_rtt_factor = 4;
  // Shortest re-request timer (ms): below this a late answer is more likely queued at the
  // node than lost.
  uint32_t rerequest_floor_ms = 500;
  // True: a node not measured yet (asked only after a hand-over, say) gets the timer of
  // the round trip smoothed over every node measured, not request_timeout_s: a piece lost
  // on the way from it would otherwise wait 4 s per try. False: request_timeout_s.
  bool rerequest_unmeasured_like_others = true;
  // True: a node answers requests in the order they came, so when it has answered a
  // request sent to it later, what is still missing of an earlier one was lost on the way
  // (request or pieces): it is asked again at the next walk, not after the timer (unless
  // pieces of it arrived in the last 50 ms). Only answers to requests sent once count.
  bool rerequest_when_overtaken = true;
  // True: what a walk re-requests comes off the next cycle's quota of new requests (four
  // fifths of it). Under loss that starves the new packets the channel needs exactly when
  // the repairs grow, so re-requests are counted apart by default.
  bool rerequests_take_quota = false;
  // A live node offers only its unbroken run, so one hole at the master stops everything
  // it would pass on. When the master's last has not grown for this many ms, packets past
  // it are asked of the other fresh nodes whose range reaches further (else of the
  // tracking server as backup node, listed when missing). A chain of masters pays the wait
  // at every hop, and a lost piece is asked again after 0.5 s at the earliest, so the
  // wait is shorter than that. 0: never past the master's last.
  uint32_t hole_bypass_after_ms = 250;
  // True: a master stuck that long is first asked itself for the packets past its last,
  // as many as the channel brought since its last grew (its run stops at a hole; what
  // came after is most likely there). False: only other nodes are asked past it.
  bool stuck_master_asked_ahead = true;
  // The tracking server (as backup node) is asked past a stuck master's last only when it
  // has been stuck this long (ms; never before hole_bypass_after_ms): the peers and the
  // master's own repair get the time first, so the server does not end up feeding every
  // node whose master has a hole.
  uint32_t hole_bypass_server_after_ms = 1000;
  // True: the tracking server, listed as a backup node, is asked for packets only when no
  // fresh peer's range covers them, so the server carries what the peers cannot pass on
  // yet, not a weighted share of everything. False: it is one candidate among the others.
  bool server_last_resort = true;
  // A request re-asked this many times of one node without a word back (a node over its
  // send load drops requests unanswered) goes to another fresh node whose range holds the
  // packet (peers first), the master included; the silent node would otherwise be asked
  // until 13 s from assignment and then, as master, for ever. 0: the same node until then.
  uint32_t handover_after_silent_sends = 2;

  // ---- joining a swarm: finding a master among nodes that are joining too ----
  // ms after which an unanswered read of the channel's information, media description, tag
  // head or nodes is sent again: a lost datagram of the join would otherwise hold the
  // player back by the resend interval (2 s; 4 s for the tag head), and every engine that
  // joins after it lists it without data. 0: the resend interval (twice it for the media
  // description and the tag head).
  uint32_t fetch_resend_ms = 500;
  // A node that answers a range query without a range (it joined a moment ago and holds
  // nothing yet) stays listed and is asked again every this many ms until it has one; it
  // would otherwise be forgotten until the next node list, a minute later, and an engine
  // whose list named only such nodes would wait for the server. 0: it is dropped at once.
  uint32_t rangeless_node_retry_ms = 500;
  // Seconds after a node list in which no node became usable, after which the tracking
  // server (as data node) becomes the master ("nobody reachable"). Joining engines list
  // each other before any holds data, so the wait is start-up lag for every one of them.
  // 10: as first built.
  uint32_t nobody_reachable_after_s = 2;
  // True: while the master is the tracking server, the first peer whose range reply shows
  // it ahead of this engine's own last packet (and which this engine does not serve, so
  // it cannot be following this engine) becomes the master: an engine that fell back to
  // the server, because its peers held nothing when it joined, rejoins the swarm as soon
  // as they do. False: only the rule "master to normal" leaves the server (after 120 s,
  // with more than 7 usable nodes).
  bool server_master_yields_to_peer_ahead = true;
  // Nodes this node feeds at once (they asked it for packets within the last 2 s, or got
  // its range within the last 0.5 s). Beyond them a range query from another node is
  // answered without a range, so nodes that join together do not all follow the first of
  // them to hold data, whose send load limit (four times the channel's rate) would then
  // drop their requests and leave them to the tracking server. 0: every query gets the
  // range.
  uint32_t max_followers = 4;

  // ms of the channel: on a live channel a fresh peer whose range (projected to now at the
  // channel's packet rate) reaches this much past the master's while it advances, and that
  // holds the packets asked next, stands nearer the source and becomes the master (a peer
  // this node serves is passed over). A tracker names the latest nodes to join, which end
  // the chains, and every hop adds about half a second: chains of 7-10 left the last
  // joiners' players 5-7 s behind the source. 0: the first node to answer leads until a
  // rule replaces it, as first built.
  uint32_t nearer_source_master_ms = 1000;
  // ms of the channel: a live node whose master's last trails the tracking server's (the
  // source's edge, known while the server is listed as a backup node) by more than this
  // takes no new followers; those it feeds keep its range. A tracker names the latest
  // nodes to join, so without a bound every join lengthens a chain (64 engines joining in
  // 8 s chained 24 deep, 11 s behind the source); a newcomer that finds only such nodes
  // goes to the server ("nobody reachable") and new chains start near the source. 0: no
  // bound, as first built.
  uint32_t follower_lag_limit_ms = 3000;

  // ---- a tracking server that does not serve data ----
  // The tracking server as master (the server node) may fail to answer: overloaded, its
  // data role down, or a tracker that leaves the data to the nodes. An engine on it has no
  // master range and asks nobody for anything, and on demand nothing else moves it off the
  // server short of "master to normal" (120 s, more than 7 usable nodes).
  // True: a server master whose range queries have gone unanswered for range_fresh_s (the
  // time a node master is given) gives way to the best fresh candidate holding the query
  // position, on demand as well as live; a peer this node serves is passed over (it may be
  // following this node). With no candidate it stays. False: the server node is exempt, as
  // first built.
  bool silent_server_master_gives_way = true;
  // ms: sooner than that, a server master unanswered this long gives way to a fresh peer
  // whose range holds the query position (the packets the player needs next), under the
  // same guard. 1 s is two of the master's range queries (master_range_query_interval_ms)
  // without a word, far beyond a round trip. 0: only after range_fresh_s.
  uint32_t silent_server_yields_to_covering_peer_ms = 1000;
  // True: an on-demand drag that finds no node holding its window while listed nodes are
  // still being linked or asked makes the server the master only until the first of them
  // answers with a range that holds the window: that peer takes over (unless this node
  // serves it). False: the server stays master, as first built.
  bool drag_server_master_until_peer_answers = true;

  // ---- peers linked late, and a newcomer that every listed peer refuses ----
  // ms: a listed node whose link timed out or was lost stays in the node table, and its
  // link is made again this long after it failed, then after twice the previous wait each
  // time it fails again, up to failed_link_retry_max_ms: a peer whose datagrams were lost
  // for a while (or that stood behind a translator that had not opened yet) is found
  // again. A link that comes up meanwhile, by a retry or by the node's own punch through
  // the server, makes the node linked at the next tick and it is asked for its range at
  // once. 0: the node is erased at the next tick and forgotten until the next node list,
  // a minute later, as first built (a peer linked late then went unasked while the
  // server, silent, stayed the master).
  uint32_t failed_link_retry_ms = 2000;
  // ms: the longest wait between two link attempts to a failed node (an attempt pings once
  // a second for connect_time_s), so that a node gone for good costs a few pings a minute.
  uint32_t failed_link_retry_max_ms = 30000;
  // True: once every node of the latest node list has answered its range query without a
  // range (it holds nothing yet, already feeds its followers, or stands too far behind
  // the source) and none is usable, the server node becomes the master at once, as
  // "nobody reachable" would nobody_reachable_after_s after the list. False: the newcomer
  // waits out that time for nothing, as first built.
  bool server_when_every_listed_node_refuses = true;

  // ---- requests to a master that serves less than it is asked, or nothing ----
  // A node serves at most four times the channel's byte rate and drops the requests above
  // that without a word; the requester's re-requests are what answers the silence. Asked
  // faster than it serves, a master's drops hit whichever requests come in while it is
  // over its limit, the packets the player needs next among them, and an on-demand player
  // below the media server's 150-packet pool gets one piece every 2 s meanwhile.
  // Packets: on demand, while the master answers (see silent_master_requests_per_s), each
  // request cycle first hands the first this many missing packets past the run held from
  // the play position to the master, ahead of every other request: those waiting with
  // another node (the old master, a silent holder) go at once instead of after their
  // timer. 0: they wait for the re-request walk like any other request, as first built.
  uint32_t vod_next_packets_first = 32;
  // True: on demand, requests to the master (the next packets above, re-requests in
  // ascending ids, then new ids) go out no faster than the packets it completed in the
  // last second (at least twice the channel's packet rate: what a player catching up
  // needs) plus the channel's packet rate, at most one second's worth at once: the
  // master's pace, with room to grow. False: new ids follow
  // the flow estimate and every due re-request is sent, as first built.
  bool vod_requests_follow_master_served = true;
  // True: a node that has not answered anything since a request was sent to it one
  // re-request timer ago takes no hand-over of a silent request, however fresh its last
  // range (a tracking server whose data role stopped keeps its range fresh for 15 s).
  // False: any fresh holder takes them, as first built.
  bool silent_node_takes_no_handovers = true;
  // Requests per second (new and repeated) to a master that has not answered anything
  // since a request was sent to it one re-request timer ago; one second's worth may go at
  // once. Re-requests in ascending ids come first. A master that answers again is asked
  // at its own pace at once. 15: below 20 a second with the sends of the first timer
  // counted. 0: no bound, as first built (a silent server master was asked ~500 times a
  // second).
  uint32_t silent_master_requests_per_s = 15;

  // ---- the media server's live players ----
  // A live player that fell behind catches up: once the engine holds more than
  // live_catch_up_behind_ms of the channel past it without a gap, it is sent up to this
  // percent of the byte rate until it has all the engine holds (the media server's
  // push_pacing tells how). 300: the ceiling on-demand plain HTTP already has; a player
  // gains 2 s on the edge per second. 0: a live player is held to the byte rate, and one
  // that stalled stays that far behind for good.
  uint32_t live_catch_up_percent = 300;
  // ms: more than a player at the live edge trails (what the engine receives goes out at
  // the next push), and well inside a 4 s playout delay.
  uint32_t live_catch_up_behind_ms = 2000;

  // ---- the peer transport ----
  // Bytes of receive buffer asked of the system for the engine's socket, so that a burst
  // waits in the socket while the machine keeps the engine's threads off the processor.
  // The system counts about 2.3 KB of it per 1 KB datagram (it doubles the size asked for
  // its bookkeeping), so 24 MiB hold about 21,000: a burst of 20,000, or 0.2 s at 100,000
  // per second. Beyond net.core.rmem_max only for a process that may force it
  // (CAP_NET_ADMIN); otherwise the system grants its cap, and the log says how much.
  // 4 MiB: the socket library's own size, as first built (about 3,600 datagrams).
  int32_t receive_buffer_bytes = 24 << 20;
};

}  // namespace miravo
