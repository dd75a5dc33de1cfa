// The transcript loader without windows: the newest messages found from a file's end, and
// the order in which the loader hands them over.
#include "messaging/conference/transcript_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "core/store/xml_log_writer.h"
#include "core/xml/xml_document.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<TranscriptEntry> All(std::string_view bytes) {
  const std::atomic<bool> never{false};
  return ReadTranscriptEntries(bytes, &never);
}

std::vector<std::string> Messages(const std::vector<TranscriptEntry>& entries) {
  std::vector<std::string> out;
  for (const TranscriptEntry& e : entries) out.push_back(e.message);
  return out;
}

// For every look-back, from one byte to the whole file, the newest entries are the last
// entries of the whole file, and hold at least every message that starts in the look-back
// (and the last one).
TEST(NewestTranscriptEntriesTest, FromEveryLookBackTheyAreTheLastEntriesOfTheWholeFile) {
  const std::vector<std::string> messages = {
      "<message uname=\"li\" time=\"2026-01-02T03:04:05.678\"><object type=\"text\"><font color=\"0,0,0\">one"
      "</font></object></message>",
      "<message/>",
      "<message uname=\"a &lt;message&gt; b\"><object type=\"text\">&lt;message&gt;&amp;</object></message>",
      "<message><object type=\"face\" index=\"3\"/><b><i>deep</i></b></message>",
      "<message time=\"2026-05-06T07:08:09.000\">last, and a little longer than the others</message>",
  };
  std::string file = std::string(kUtf8Bom) + "<conflog>";
  std::vector<size_t> starts;
  for (const std::string& m : messages) {
    starts.push_back(file.size());
    file += m;
  }
  file += "</conflog>\r\n";
  const std::vector<TranscriptEntry> all = All(file);
  ASSERT_EQ(all.size(), messages.size());
  for (size_t back = 1; back <= file.size(); ++back) {
    SCOPED_TRACE("look-back " + std::to_string(back));
    const std::vector<TranscriptEntry> newest = ReadNewestTranscriptEntries(file, back);
    ASSERT_FALSE(newest.empty());
    ASSERT_LE(newest.size(), all.size());
    EXPECT_THAT(newest, ElementsAreArray(all.end() - static_cast<std::ptrdiff_t>(newest.size()), all.end()));
    size_t starting_within = 0;
    for (size_t start : starts) starting_within += start + back >= file.size() - 2 ? 1 : 0;
    EXPECT_GE(newest.size(), starting_within);
  }
}

// What the end alone says of files the log writer does not write: nothing when the end is
// not a closing "conflog" tag or no message completes before it within the look-back, else
// the messages of the last piece that parses (which the whole file may contradict).
TEST(NewestTranscriptEntriesTest, FilesOfAnotherShapeGiveWhatTheirEndHolds) {
  const std::string huge(1200 * 1024, 'w');
  const struct {
    const char* name;
    std::string file;
    size_t back;
    std::vector<std::string> newest;
  } cases[] = {
      {"cut in a message", "<conflog><message>a</message><mess", 64, {}},
      {"no closing tag", "<conflog><message>a</message>", 64, {}},
      {"no message", "<conflog></conflog>", 64, {}},
      {"a damaged middle", "<conflog><message>a</message><x></y><message>b</message></conflog>", 24,
       {"<message>b</message>"}},
      // The look-back starts inside the last message: its inner start tag is no boundary.
      {"a start tag inside the last message",
       "<conflog><message>a</message><message><b><message>inner</message></b></message></conflog>",
       50,
       {"<message>a</message>", "<message><b><message>inner</message></b></message>"}},
      {"a second conflog", "<conflog><message>a</message></conflog><conflog><message>b</message></conflog>", 200,
       {"<message>b</message>"}},
      {"a last message past the look-back bound", "<conflog><message>" + huge + "</message></conflog>", 64, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Messages(ReadNewestTranscriptEntries(c.file, c.back)), ElementsAreArray(c.newest));
  }
}

// The loader hands over the newest messages first, before it parses the whole file, and
// then every message; the newest are the last of them.
TEST(TranscriptLoaderTest, TheNewestMessagesArriveBeforeTheWholeFileIsParsed) {
  TempDir temp("transcript_loader");
  std::string file = "<conflog>";
  for (int n = 0; n < 5000; ++n) file += "<message uname=\"li\">said " + std::to_string(n) + "</message>";
  file += "</conflog>";
  ASSERT_TRUE(WriteFileAtomic(temp / "78.xml", file, 0600));

  XmlLogWriter writer;
  std::vector<TranscriptEntry> newest, all;
  std::atomic<bool> newest_in{false}, go_on{false}, all_in{false};
  TranscriptLoader::Sinks sinks;
  sinks.newest = [&](std::vector<TranscriptEntry> entries) {
    newest = std::move(entries);
    newest_in = true;
    (void)testing::WaitUntil([&] { return go_on.load(); });
  };
  sinks.all = [&](std::vector<TranscriptEntry> entries) {
    all = std::move(entries);
    all_in = true;
  };
  TranscriptLoader loader(&writer, temp / "78.xml", 256, std::move(sinks));
  ASSERT_TRUE(testing::WaitUntil([&] { return newest_in.load(); }));
  EXPECT_FALSE(all_in.load());
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(newest.back().message, "<message uname=\"li\">said 4999</message>");
  EXPECT_EQ(newest.back().header, "li  []:");
  go_on = true;
  ASSERT_TRUE(testing::WaitUntil([&] { return all_in.load(); }));
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_THAT(newest, ElementsAreArray(all.end() - static_cast<std::ptrdiff_t>(newest.size()), all.end()));
}

}  // namespace
}  // namespace miravo
