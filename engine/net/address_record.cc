/*
 * Writes a node's addresses as one XML element and shortens such a text to a length limit.
 * BuildAddressRecord puts the m="1" mark on the address the server sees, and FitAddressRecord
 * relies on that mark to know which child must survive. Both work on their arguments alone and
 * share no state.
 */
#include "engine/net/address_record.h"

#include <algorithm>
#include <memory>

#include "core/xml/xml_element.h"
#include "engine/net/engine_context.h"
#include "platform/net/zq_net.h"

namespace miravo {

std::string BuildAddressRecord(const std::vector<uint32_t>& local_addresses, uint16_t local_port,
                               uint32_t public_addr, uint16_t public_port, const Id16& node_id) {
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  XmlElement* addrs = root->AddChild("addrs");
  const size_t count = std::min(local_addresses.size(), kMaxLocalAddresses);
  // A zero address ends the list, so entries behind it are not written.
  for (size_t i = 0; i < count && local_addresses[i] != 0; ++i) {
    XmlElement* a = addrs->AddChild("a");
    a->SetAttribute("i", ZqUL2A(local_addresses[i]));
    a->SetAttributeNumber("p", local_port);
  }
  const std::string public_text = ZqUL2A(public_addr);
  // Looked up before the public child is added, so a hit can only be a local address.
  XmlElement* seen = addrs->FindByAttribute("i", public_text);
  if (seen->IsValid()) {
    addrs->SetAttribute("n", "p");
    seen->SetAttribute("m", "1");
  } else {
    addrs->SetAttribute("n", "r");
    XmlElement* a = addrs->AddChild("a");
    a->SetAttribute("i", public_text);
    a->SetAttributeNumber("p", public_port);
    a->SetAttribute("m", "1");
  }
  const Id16Hex hex = node_id.ToHex();
  addrs->SetAttribute("id", std::string_view(hex.data(), hex.size()));
  std::string text;
  root->Serialize(&text);
  return text;
}

std::string FitAddressRecord(std::string_view record, size_t max_chars) {
  if (record.size() <= max_chars) return std::string(record);
  std::unique_ptr<XmlElement> parsed = XmlElement::FromText(record);
  XmlElement* addrs = parsed->ChildByName("addrs");
  if (!addrs->IsValid()) return std::string(record);

  // Children in document order, and which of them stay.
  std::vector<XmlElement*> children;
  // These pointers reach into `parsed`, which has to stay alive until the last render.
  for (XmlElement* c = addrs->FirstChildElement(); c->IsValid(); c = c->NextSiblingElement()) children.push_back(c);
  std::vector<bool> keep(children.size(), false);
  for (size_t i = 0; i < children.size(); ++i) keep[i] = children[i]->Attribute("m").ValueView() == "1";

  auto render = [&](const std::vector<bool>& chosen) {
    std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
    XmlElement* out = root->AddChild("addrs");
    for (size_t i = 0; i < addrs->AttributeCount(); ++i) {
      const XmlAttribute& attr = addrs->AttributeAt(i);
      out->SetAttribute(attr.NameView(), attr.ValueView());
    }
    for (size_t i = 0; i < children.size(); ++i) {
      if (chosen[i]) out->AddChild("a")->Assign(children[i]);
    }
    std::string text;
    root->Serialize(&text);
    return text;
  };

  std::string best = render(keep);
  for (size_t i = 0; i < children.size(); ++i) {
    if (keep[i]) continue;
    keep[i] = true;
    std::string candidate = render(keep);
    if (candidate.size() <= max_chars) {
      best = std::move(candidate);
    } else {
      keep[i] = false;
    }
  }
  return best;
}

}  // namespace miravo
