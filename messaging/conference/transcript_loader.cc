#include "messaging/conference/transcript_loader.h"

#include <memory>
#include <utility>

#include "base/file_ops.h"
#include "core/store/xml_log_writer.h"
#include "core/util/file_locks.h"
#include "core/util/time_text.h"
#include "core/xml/xml_document.h"
#include "core/xml/xml_element.h"

namespace miravo {

std::vector<TranscriptEntry> ReadTranscriptEntries(std::string_view bytes, const std::atomic<bool>* cancel) {
  std::vector<TranscriptEntry> entries;
  if (bytes.starts_with(std::string_view(kUtf8Bom, 3))) bytes.remove_prefix(3);
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  (void)root->Parse(bytes);  // a damaged file shows what was completed before the damage
  XmlElement* log = root->ChildByName("conflog");
  for (XmlElement* m = log->ChildByName("message"); m->IsValid() && !cancel->load(std::memory_order_relaxed);
       m = m->NextSiblingByName("message")) {
    std::string header = m->Attribute("uname").ValueOrEmpty() + "  [" +
                         IsoDateTimePart(m->Attribute("time").ValueOrEmpty(), IsoPart::kDateTime) + "]:";
    entries.push_back({std::move(header), m->ToString()});
  }
  return entries;
}

TranscriptLoader::TranscriptLoader(XmlLogWriter* writer, std::string path, Done done)
    : thread_([this, writer, path = std::move(path), done = std::move(done)] { Run(writer, path, done); }) {}

TranscriptLoader::~TranscriptLoader() {
  cancel_ = true;
  thread_.join();
}

void TranscriptLoader::Run(XmlLogWriter* writer, const std::string& path, const Done& done) {
  try {
    writer->Flush();  // every message stored so far, the viewer's own conversation's too
    if (cancel_) return;
    std::string bytes;
    {
      // Not while an append writes it: the file is whole between two appends.
      ScopedLock lock(GlobalFileLock());
      if (!ReadFileToString(path, &bytes)) bytes.clear();  // missing: nothing to show
    }
    if (cancel_) return;
    std::vector<TranscriptEntry> entries = ReadTranscriptEntries(bytes, &cancel_);
    if (!cancel_) done(std::move(entries));
  } catch (...) {
    // Out of memory: the viewer shows nothing of this file.
  }
}

}  // namespace miravo
