// The transcript loader without windows: the newest messages found from a file's end, and
// the order in which the loader hands them over.
#include "messaging/conference/transcript_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

// What a loader hands over, collected on its thread.
struct Collected {
  std::vector<TranscriptEntry> newest, older, all;
  std::atomic<int> olders{0};
  std::atomic<bool> newest_in{false}, complete{false}, all_in{false};
  TranscriptLoader::Sinks Sinks(const std::function<void()>& after_newest = [] {}) {
    TranscriptLoader::Sinks sinks;
    sinks.newest = [this, after_newest](std::vector<TranscriptEntry> entries) {
      newest = std::move(entries);
      newest_in = true;
      after_newest();
    };
    sinks.older = [this](std::vector<TranscriptEntry> entries) {
      older.insert(older.end(), entries.begin(), entries.end());
      ++olders;
    };
    sinks.complete = [this] { complete = true; };
    sinks.all = [this](std::vector<TranscriptEntry> entries) {
      all = std::move(entries);
      all_in = true;
    };
    return sinks;
  }
  bool Done() const { return complete.load() || all_in.load(); }
};

class TranscriptLoaderTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& file) {
    const std::string path = temp_ / "78.xml";
    EXPECT_TRUE(WriteFileAtomic(path, file, 0600));
    return path;
  }

  TempDir temp_{"transcript_loader"};
  XmlLogWriter writer_;
};

// The loader hands over the newest messages first, before it parses the rest of the file,
// and then the older ones piece by piece: together, what the whole file's parse reads.
TEST_F(TranscriptLoaderTest, TheNewestMessagesArriveFirstAndThePiecesMakeUpTheWholeFile) {
  // A megabyte of messages, each with a message start tag nested in it: many pieces, and
  // false boundaries near the end of each.
  std::string file = std::string(kUtf8Bom) + "<conflog a=\"1\">";
  for (int n = 0; file.size() < (size_t{1} << 20); ++n) {
    file += "<message uname=\"li\"><b><message>inner " + std::to_string(n) + "</message></b>said " +
            std::to_string(n) + "</message>\n";
  }
  file += "</conflog>\n";
  const std::string path = Write(file);
  const std::vector<TranscriptEntry> whole = All(file);

  Collected got;
  std::atomic<bool> go_on{false};
  TranscriptLoader loader(&writer_, path, 256, got.Sinks([&] { (void)testing::WaitUntil([&] { return go_on.load(); }); }));
  ASSERT_TRUE(testing::WaitUntil([&] { return got.newest_in.load(); }));
  EXPECT_EQ(got.olders.load(), 0);
  EXPECT_FALSE(got.Done());
  ASSERT_FALSE(got.newest.empty());
  EXPECT_EQ(got.newest.back(), whole.back());
  go_on = true;
  ASSERT_TRUE(testing::WaitUntil([&] { return got.Done(); }));
  EXPECT_TRUE(got.complete.load());
  EXPECT_FALSE(got.all_in.load());
  EXPECT_GT(got.olders.load(), 2);
  std::vector<TranscriptEntry> together = got.older;
  together.insert(together.end(), got.newest.begin(), got.newest.end());
  EXPECT_EQ(together.size(), whole.size());
  EXPECT_TRUE(together == whole);
}

// A file whose pieces do not make up one "conflog" element is parsed whole, and `all` hands
// over what that parse reads; a missing file gives no entries.
TEST_F(TranscriptLoaderTest, AFileOfAnotherShapeIsParsedWhole) {
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"a damaged middle", "<conflog><message>a</message><x></y><message>b</message></conflog>"},
      {"a second conflog", "<conflog><message>a</message></conflog><conflog><message>b</message></conflog>"},
      {"an element before the conflog", "<other/><conflog><message>a</message><message>b</message></conflog>"},
      {"no closing tag", "<conflog><message>a</message><message>b</message>"},
      {"a start tag in the first tag's value", "<conflog a=\"<message>x</message>\"><message>b</message></conflog>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.file);
    Collected got;
    {
      TranscriptLoader loader(&writer_, path, 256, got.Sinks());
      ASSERT_TRUE(testing::WaitUntil([&] { return got.Done(); }));
    }
    EXPECT_FALSE(got.complete.load());
    EXPECT_THAT(Messages(got.all), ElementsAreArray(Messages(All(c.file))));
  }
  Collected missing;
  TranscriptLoader loader(&writer_, temp_ / "none.xml", 256, missing.Sinks());
  ASSERT_TRUE(testing::WaitUntil([&] { return missing.Done(); }));
  EXPECT_TRUE(missing.all_in.load());
  EXPECT_THAT(missing.all, IsEmpty());
}

}  // namespace
}  // namespace miravo
