/*
 * Checks the address record from both ends: the exact text that is built, and what is left of it
 * after it is cut to kMaxRegAddrRecord. The expected strings pin the order of attributes and
 * children as well as their values, so a change in either fails here. The last test covers the
 * store that keeps a node's own address and record, called directly and through the component bus.
 */
#include "engine/net/address_record.h"

#include <memory>
#include <string>
#include <vector>

#include "core/xml/xml_element.h"
#include "engine/api/engine_ids.h"
#include "engine/net/engine_messages.h"
#include "engine/net/self_address_store.h"
#include "gtest/gtest.h"

namespace miravo {
namespace {

constexpr uint32_t EngineAddr(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a | b << 8 | c << 16 | d << 24; }

// The second half is in upper case on purpose of the comparison with kIdText: parsing takes both
// cases, while the record is written in upper case only.
Id16 NodeId() { return Id16::FromString("0123456789abcdef0123456789ABCDEF"); }

const char kIdText[] = "0123456789ABCDEF0123456789ABCDEF";

// Each case builds with local port 4000. Where the server sees a local address the public port
// must not show up, which is why the second case passes 9999 and still expects 4000.
TEST(AddressRecordTest, RecordTellsWhetherTheServerSeesOneOfTheLocalAddresses) {
  const std::vector<uint32_t> locals = {EngineAddr(192, 168, 1, 20), EngineAddr(10, 0, 0, 5)};
  const std::string id = std::string("id=\"") + kIdText + "\"";
  const struct {
    const char* name;
    std::vector<uint32_t> locals;
    uint32_t public_addr;
    uint16_t public_port;
    std::string expected;
  } cases[] = {
      {"directly reachable", locals, EngineAddr(192, 168, 1, 20), 4000,
       "<addrs n=\"p\" " + id + "><a i=\"192.168.1.20\" p=\"4000\" m=\"1\"/><a i=\"10.0.0.5\" p=\"4000\"/></addrs>"},
      {"the marked child keeps the local port", locals, EngineAddr(10, 0, 0, 5), 9999,
       "<addrs n=\"p\" " + id + "><a i=\"192.168.1.20\" p=\"4000\"/><a i=\"10.0.0.5\" p=\"4000\" m=\"1\"/></addrs>"},
      {"behind a translator", locals, EngineAddr(203, 0, 113, 7), 52000,
       "<addrs n=\"r\" " + id +
           "><a i=\"192.168.1.20\" p=\"4000\"/><a i=\"10.0.0.5\" p=\"4000\"/>"
           "<a i=\"203.0.113.7\" p=\"52000\" m=\"1\"/></addrs>"},
      {"no local address", {}, EngineAddr(203, 0, 113, 7), 52000,
       "<addrs n=\"r\" " + id + "><a i=\"203.0.113.7\" p=\"52000\" m=\"1\"/></addrs>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildAddressRecord(c.locals, 4000, c.public_addr, c.public_port, NodeId()), c.expected) << c.name;
  }
}

// The id has to survive the whole way through text and back, since a reader of the record has
// nothing but these 32 digits.
TEST(AddressRecordTest, IdReadsBackAsTheNodeId) {
  const std::string text = BuildAddressRecord({}, 1, EngineAddr(1, 2, 3, 4), 5, NodeId());
  std::unique_ptr<XmlElement> root = XmlElement::FromText(text);
  const std::string id = root->ChildByName("addrs")->Attribute("id").Value();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(Id16::FromString(id), NodeId());
}

TEST(AddressRecordTest, TooLongARecordKeepsTheChildrenThatFitAndAlwaysTheMarkedOne) {
  std::vector<uint32_t> locals;
  // A child takes 31 characters for hosts 1 to 9 and 32 from host 10 on. As the lengths never
  // shrink along the list, once one child does not fit no later one does, so the survivors are an
  // unbroken run from host 1.
  for (uint32_t i = 1; i <= 32; ++i) locals.push_back(EngineAddr(172, 16, 200, i));
  // The length adds up to 9 * 31 + 23 * 32 for the local children, 36 for the public one and 59
  // for the enclosing element: 1110 characters.
  const std::string record = BuildAddressRecord(locals, 65000, EngineAddr(203, 0, 113, 7), 52000, NodeId());
  ASSERT_GT(record.size(), kMaxRegAddrRecord);

  const std::string fitted = FitAddressRecord(record, kMaxRegAddrRecord);
  EXPECT_LE(fitted.size(), kMaxRegAddrRecord);
  std::unique_ptr<XmlElement> root = XmlElement::FromText(fitted);
  XmlElement* addrs = root->ChildByName("addrs");
  EXPECT_EQ(addrs->Attribute("n").Value(), "r");
  EXPECT_EQ(addrs->Attribute("id").Value(), kIdText);
  const size_t kept = addrs->ChildElementCount();
  EXPECT_GT(kept, 20u);
  // The full record has 32 local children and the public one, so fewer than 33 proves that
  // something was cut.
  EXPECT_LT(kept, 33u);
  // Local addresses first, in order, then the one the server sees.
  for (size_t i = 0; i + 1 < kept; ++i) {
    EXPECT_EQ(addrs->ChildElementAt(i)->Attribute("i").Value(), "172.16.200." + std::to_string(i + 1));
  }
  EXPECT_EQ(addrs->LastChildElement()->Attribute("i").Value(), "203.0.113.7");
  EXPECT_EQ(addrs->LastChildElement()->Attribute("m").Value(), "1");
  // One more child would not have fitted.
  EXPECT_GT(fitted.size() + std::string("<a i=\"172.16.200.99\" p=\"65000\"/>").size(), kMaxRegAddrRecord);

  // Marked child first (directly reachable): it stays and the tail goes.
  const std::string direct = BuildAddressRecord(locals, 65000, EngineAddr(172, 16, 200, 1), 1, NodeId());
  std::unique_ptr<XmlElement> direct_root = XmlElement::FromText(FitAddressRecord(direct, kMaxRegAddrRecord));
  EXPECT_EQ(direct_root->ChildByName("addrs")->FindByAttribute("m", "1")->Attribute("i").Value(), "172.16.200.1");

  EXPECT_EQ(FitAddressRecord("<addrs/>", kMaxRegAddrRecord), "<addrs/>");
  // Longer than the limit, so it gets past the early return for short records and reaches the
  // parse, whose failure hands the text back as it came.
  const std::string junk(2000, 'j');
  EXPECT_EQ(FitAddressRecord(junk, kMaxRegAddrRecord), junk);
}

TEST(SelfAddressStoreTest, KeepsTheAddressAndTheRecordAndAnswersOnItsIdentifier) {
  SelfAddressStore store;
  EXPECT_EQ(store.GetText(), "");
  store.SetAddress(EngineAddr(1, 2, 3, 4), 5000);
  uint32_t addr = 0;
  // Either half of the address can be asked for alone by passing null for the other.
  store.GetAddress(&addr, nullptr);
  EXPECT_EQ(addr, EngineAddr(1, 2, 3, 4));
  uint16_t port = 0;
  store.GetAddress(nullptr, &port);
  EXPECT_EQ(port, 5000);
  store.SetText("<addrs/>");
  EXPECT_EQ(store.GetText(), "<addrs/>");

  ComponentBus bus;
  store.AttachTo(&bus);
  BusClient asker;
  asker.AttachTo(&bus);
  SelfAddressStoreApi* api = nullptr;
  ASSERT_TRUE(asker.Query(kSelfAddressStoreId, &api));
  EXPECT_EQ(api->GetText(), "<addrs/>");
  // An identifier the store does not answer to has to fail, which shows that the query above
  // matched on the identifier.
  EXPECT_FALSE(asker.Query(InterfaceId(10, 3, 1), &api));
  asker.Detach();
}

}  // namespace
}  // namespace miravo
