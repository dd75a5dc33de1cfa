#include "core/bus/component_bus.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace miravo {
namespace {

std::string IdText(const InterfaceId& id) {
  return std::to_string(id.category) + "." + std::to_string(id.index) +
         (id.instance != 0 ? "+" + std::to_string(id.instance) : "");
}

// A participant with a configurable id list. Its interface is the address of its `tag_`,
// so a query shows which participant answered. Every Notify is appended to a shared log as
// "<tag>:<running 1/0>:<id>".
class FakeParticipant : public BusClient {
 public:
  FakeParticipant(char tag, std::vector<InterfaceId> ids, std::vector<std::string>* log,
                  bool get_ids_ok = true, std::optional<int32_t> reported_count = std::nullopt)
      : tag_(tag), ids_(std::move(ids)), log_(log), get_ids_ok_(get_ids_ok), reported_count_(reported_count) {}

  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
    if (!get_ids_ok_) return false;
    for (size_t i = 0; i < ids_.size() && i < ids.size(); ++i) ids[i] = ids_[i];
    *count = reported_count_.value_or(static_cast<int32_t>(ids_.size()));
    return true;
  }
  bool QueryIf(const InterfaceId* id, void** out) override {
    for (const auto& own : ids_) {
      if (own == *id) {
        *out = &tag_;
        return true;
      }
    }
    return false;
  }
  void Notify(bool running, const InterfaceId* id) override {
    log_->push_back(std::string(1, tag_) + ":" + (running ? "1" : "0") + ":" + IdText(*id));
    BusClient::Notify(running, id);
  }

  char tag() const { return tag_; }

 private:
  char tag_;
  std::vector<InterfaceId> ids_;
  std::vector<std::string>* log_;
  bool get_ids_ok_;
  std::optional<int32_t> reported_count_;
};

// One step of a scenario on one bus.
//   'a': ComponentBus::Attach(client) answers `result`
//   'd': ComponentBus::Detach(client) answers `result`
//   'q': Query(id) answers `result`, and when true the answer is `client`'s interface
struct Step {
  char op;
  char client;  // '0' = null client
  InterfaceId id;
  bool result;
};

struct ClientSetup {
  char tag;
  std::vector<InterfaceId> ids;  // empty = the base's listener id
  bool get_ids_ok = true;
  std::optional<int32_t> reported_count = std::nullopt;  // what GetIds reports; default the number of ids
};

struct BusCase {
  const char* name;
  std::vector<ClientSetup> clients;
  std::vector<Step> steps;
  std::vector<std::string> notifications;  // the log after the last step
};

const InterfaceId kA{10, 1};
const InterfaceId kB{20, 7};
const InterfaceId kC{10, 3};
const InterfaceId kHigh{0x80, 1};  // signed order: before category 10

const BusCase kCases[] = {
    {"later provider replaces earlier; detaching it leaves none",
     {{'A', {kA}}, {'B', {kA}}},
     {{'a', 'A', {}, true}, {'a', 'B', {}, true}, {'q', 'B', kA, true}, {'d', 'B', {}, true}, {'q', '-', kA, false}},
     {}},
    {"plain client is a listener, not a provider",
     {{'L', {}}},
     {{'a', 'L', {}, true}, {'q', '-', kListenerId, false}},
     {}},
    {"detach tells every other entry its own id in key order; listeners are not told",
     {{'A', {kA}}, {'B', {kB}}, {'M', {{20, 1}, kC}}, {'L', {}}},
     {{'a', 'A', {}, true}, {'a', 'B', {}, true}, {'a', 'M', {}, true}, {'a', 'L', {}, true},
      {'d', 'A', {}, true}, {'q', '-', kA, false}, {'q', 'M', {20, 1}, true}},
     {"M:1:10.3", "M:1:20.1", "B:1:20.7"}},
    {"detaching a client that never attached answers true and notifies every entry",
     {{'A', {kA}}, {'B', {kB}}, {'X', {kC}}},
     {{'a', 'A', {}, true}, {'a', 'B', {}, true}, {'d', 'X', {}, true}},
     {"A:1:10.1", "B:1:20.7"}},
    {"query of an unknown id answers false",
     {{'A', {kA}}},
     {{'a', 'A', {}, true}, {'q', '-', kB, false}, {'q', '-', {10, 1, 1}, false}},
     {}},
    {"null clients are refused",
     {},
     {{'a', '0', {}, false}, {'d', '0', {}, false}},
     {}},
    {"a client whose GetIds fails is not registered",
     {{'F', {kA}, false}},
     {{'a', 'F', {}, false}, {'q', '-', kA, false}},
     {}},
    {"a count of 0 or below registers nothing but succeeds",
     {{'Z', {kA}, true, 0}, {'N', {kB}, true, -5}},
     {{'a', 'Z', {}, true}, {'a', 'N', {}, true}, {'q', '-', kA, false}, {'q', '-', kB, false}},
     {}},
    {"ids differing only in the reserved field are one key",
     {{'R', {[] { InterfaceId id{10, 1}; id.reserved = 7; return id; }()}}},
     {{'a', 'R', {}, true}, {'q', 'R', kA, true}},
     {}},
    {"instances are separate keys",
     {{'S', {{10, 6, 1}}}, {'T', {{10, 6, 2}}}},
     {{'a', 'S', {}, true}, {'a', 'T', {}, true}, {'q', 'S', {10, 6, 1}, true}, {'q', 'T', {10, 6, 2}, true},
      {'q', '-', {10, 6, 0}, false}},
     {}},
    {"signed category and unsigned instance order the entries",
     {{'A', {kA}}, {'H', {kHigh}}, {'I', {{10, 1, 0x80000000u}}}, {'J', {{10, 1, 1}}}, {'X', {}}},
     {{'a', 'A', {}, true}, {'a', 'H', {}, true}, {'a', 'I', {}, true}, {'a', 'J', {}, true}, {'d', 'X', {}, true}},
     {"H:1:128.1", "A:1:10.1", "J:1:10.1+1", "I:1:10.1+2147483648"}},
};

class ComponentBusTest : public ::testing::Test {
 protected:
  std::vector<std::string> log_;
};

TEST_F(ComponentBusTest, ScenarioTable) {
  for (const BusCase& c : kCases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    ComponentBus bus;
    std::map<char, std::unique_ptr<FakeParticipant>> clients;
    for (const auto& setup : c.clients) {
      std::vector<InterfaceId> ids = setup.ids.empty() ? std::vector<InterfaceId>{kListenerId} : setup.ids;
      clients[setup.tag] = std::make_unique<FakeParticipant>(setup.tag, ids, &log_, setup.get_ids_ok, setup.reported_count);
    }
    auto client = [&](char tag) -> FakeParticipant* { return tag == '0' ? nullptr : clients.at(tag).get(); };
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (s.op) {
        case 'a':
          EXPECT_EQ(bus.Attach(client(s.client)), s.result);
          break;
        case 'd':
          EXPECT_EQ(bus.Detach(client(s.client)), s.result);
          break;
        case 'q': {
          void* sentinel = &log_;
          void* out = sentinel;
          ASSERT_EQ(bus.Query(&s.id, &out), s.result) << IdText(s.id);
          if (s.result) {
            EXPECT_EQ(*static_cast<char*>(out), s.client);
          } else {
            EXPECT_EQ(out, sentinel) << "a failed query must leave the out pointer alone";
          }
          break;
        }
      }
    }
    EXPECT_EQ(log_, c.notifications);
    // Clients here attached through the bus directly and do not know it: detach them
    // before the bus closes so the closing notifications do not mix into other checks.
    for (auto& [tag, p] : clients) bus.Detach(p.get());
  }
}

TEST(InterfaceIdTest, NumbersAndOrder) {
  struct {
    uint16_t number;
    InterfaceId id;
  } const kNumbers[] = {{266, {10, 1}}, {1812, {20, 7}}, {7198, {30, 28}}, {1546, {10, 6}}, {0x3130, kListenerId}};
  for (const auto& n : kNumbers) {
    EXPECT_EQ(n.id.Number(), n.number);
    EXPECT_EQ(InterfaceId::FromNumber(n.number), n.id);
  }
  InterfaceIdLess less;
  EXPECT_TRUE(less(kHigh, kA));
  EXPECT_TRUE(less(InterfaceId{10, 0x90}, InterfaceId{10, 1}));
  EXPECT_TRUE(less(InterfaceId{10, 1, 1}, InterfaceId{10, 1, 0x80000000u}));
  InterfaceId reserved{10, 1};
  reserved.reserved = 3;
  EXPECT_FALSE(less(reserved, kA));
  EXPECT_FALSE(less(kA, reserved));
  EXPECT_EQ(reserved, kA);
  // The first two bytes of the listener id spell "01".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&kListenerId), 2), "01");
}

TEST_F(ComponentBusTest, QueryWithNullOutOrIdAnswersFalseWithoutAskingTheProvider) {
  ComponentBus bus;
  FakeParticipant a('A', {kA}, &log_);
  a.AttachTo(&bus);
  EXPECT_FALSE(bus.Query(&kA, nullptr));
  void* out = nullptr;
  EXPECT_FALSE(bus.Query(nullptr, &out));
  EXPECT_TRUE(bus.Query(&kA, &out));
}

TEST_F(ComponentBusTest, MoreIdsThanRoomAreCutToSixteen) {
  ComponentBus bus;
  std::vector<InterfaceId> ids;
  for (uint8_t i = 1; i <= 16; ++i) ids.push_back({10, i});
  // Claims 40 ids while only 16 fit: the bus must not read past its buffer (ASan).
  FakeParticipant big('G', ids, &log_, true, 40);
  EXPECT_TRUE(bus.Attach(&big));
  void* out = nullptr;
  InterfaceId last{10, 16};
  EXPECT_TRUE(bus.Query(&last, &out));
  bus.Detach(&big);
}

TEST_F(ComponentBusTest, ClientLifecycle) {
  auto bus = std::make_unique<ComponentBus>();
  ComponentBus other;
  FakeParticipant a('A', {kA}, &log_);
  auto b = std::make_unique<FakeParticipant>('B', std::vector<InterfaceId>{kB}, &log_);
  FakeParticipant failing('F', {kC}, &log_, /*get_ids_ok=*/false);
  FakeParticipant listener('L', {kListenerId}, &log_);

  EXPECT_EQ(a.Bus(), nullptr);
  void* out = nullptr;
  EXPECT_FALSE(a.Query(kB, &out)) << "not attached";

  a.AttachTo(bus.get());
  b->AttachTo(bus.get());
  failing.AttachTo(bus.get());
  listener.AttachTo(bus.get());
  EXPECT_EQ(a.Bus(), bus.get());

  // A client whose registration failed still holds the bus and can query.
  EXPECT_EQ(failing.Bus(), bus.get());
  char* tag = nullptr;
  ASSERT_TRUE(failing.Query(kA, &tag));
  EXPECT_EQ(*tag, 'A');
  EXPECT_FALSE(a.Query(kC, &out));

  // Destroying a client detaches it (and tells the remaining entry).
  b.reset();
  EXPECT_FALSE(a.Query(kB, &out));
  EXPECT_EQ(log_, (std::vector<std::string>{"A:1:10.1"}));

  // AttachTo another bus leaves the first one.
  listener.AttachTo(&other);
  EXPECT_EQ(listener.Bus(), &other);
  log_.clear();

  // Closing the bus tells each provider entry and listener, which forget it.
  bus.reset();
  EXPECT_EQ(log_, (std::vector<std::string>{"A:0:10.1", "F:0:48.49"}));
  EXPECT_EQ(a.Bus(), nullptr);
  EXPECT_FALSE(a.Query(kA, &out));
  // `failing` holds the bus without being registered; it forgot it too.
  EXPECT_EQ(failing.Bus(), nullptr);
  // All are destroyed after the bus at the end of the test: ASan catches any use of it.
}

TEST_F(ComponentBusTest, ClientsWithoutEntriesForgetTheClosingBus) {
  // A replaced provider and a client that listed nothing still hold the bus; were they not
  // told at close, their destruction would call into the destroyed bus.
  auto bus = std::make_unique<ComponentBus>();
  FakeParticipant first('A', {kA}, &log_);
  FakeParticipant second('B', {kA}, &log_);
  FakeParticipant empty('E', {kB}, &log_, true, 0);
  first.AttachTo(bus.get());
  second.AttachTo(bus.get());
  empty.AttachTo(bus.get());
  bus.reset();
  EXPECT_EQ(first.Bus(), nullptr);
  EXPECT_EQ(second.Bus(), nullptr);
  EXPECT_EQ(empty.Bus(), nullptr);
  EXPECT_EQ(log_.front(), "B:0:10.1");
  EXPECT_EQ(log_.size(), 3u) << "each client told once";
}

TEST_F(ComponentBusTest, ClosingBusTellsListenersWithTheListenerId) {
  auto bus = std::make_unique<ComponentBus>();
  FakeParticipant listener('L', {kListenerId}, &log_);
  FakeParticipant multi('M', {kB, kA}, &log_);
  listener.AttachTo(bus.get());
  multi.AttachTo(bus.get());
  bus.reset();
  EXPECT_EQ(log_, (std::vector<std::string>{"M:0:10.1", "M:0:20.7", "L:0:48.49"}));
  EXPECT_EQ(listener.Bus(), nullptr);
  EXPECT_EQ(multi.Bus(), nullptr);
}

}  // namespace
}  // namespace miravo
