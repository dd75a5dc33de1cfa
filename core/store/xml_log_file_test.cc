// XML log files: appends before the closing tag, the repair of what a crash leaves, the
// entries the file refuses, rotation, the root's count, and the writer thread.
#include "core/store/xml_log_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file_ops.h"
#include "core/store/xml_log_writer.h"
#include "core/xml/xml_document.h"
#include "core/xml/xml_element.h"
#include "core/xml/xml_parser.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/blocked_thread.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

class XmlLogFileTest : public ::testing::Test {
 protected:
  std::string Read(const std::string& path) {
    std::string text;
    return ReadFileToString(path, &text) ? text : std::string("<missing>");
  }
  XmlLogResult Append(std::string_view entries, uint64_t rotate_bytes = kXmlLogRotateBytes) {
    XmlLogAppend what;
    what.root = "conflog";
    what.entries = entries;
    what.rotate_bytes = rotate_bytes;
    return AppendToXmlLog(path_, what);
  }

  TempDir temp_{"xml_log"};
  std::string path_ = temp_.path() + "/78.xml";
};

TEST_F(XmlLogFileTest, EntriesGoBeforeTheClosingTagWithoutRewritingTheFile) {
  XmlLogResult r = Append("<message time=\"t1\"><object type=\"text\"/></message>");
  ASSERT_TRUE(r.ok);
  r = Append("<message time=\"t2\"/><message time=\"t3\"/>");
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.rewritten);
  EXPECT_EQ(Read(path_), "<conflog><message time=\"t1\"><object type=\"text\"/></message><message time=\"t2\"/>"
                         "<message time=\"t3\"/></conflog>");
  // An emptied file keeps its byte-order mark and starts a new root.
  ASSERT_TRUE(WriteFileAtomic(path_, kUtf8Bom));
  ASSERT_TRUE(Append("<message/>").ok);
  EXPECT_EQ(Read(path_), std::string(kUtf8Bom) + "<conflog><message/></conflog>");
}

TEST_F(XmlLogFileTest, WhatACrashOrAnotherWriterLeftIsRepairedKeepingEveryCompletedEntry) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    bool damaged_copy;  // the old bytes kept aside
    bool then_appended;  // the next entry goes in without a rewrite (the file is in our form)
  } cases[] = {
      {"cut in mid-entry", "<conflog><m a=\"1\">x</m><m b=\"", "<conflog><m a=\"1\">x</m><new/></conflog>", true, true},
      {"cut in the closing tag", "<conflog><m a=\"1\"/></conf", "<conflog><m a=\"1\"/><new/></conflog>", true, true},
      {"cut after an entry", "<conflog><m a=\"1\"/>", "<conflog><m a=\"1\"/><new/></conflog>", false, true},
      {"blanks after the end", "<conflog><m/></conflog>\r\n", "<conflog><m/><new/></conflog>", false, true},
      {"an empty root", "<conflog/>", "<conflog><new/></conflog>", false, true},
      {"not XML", "<<<", "<conflog><new/></conflog>", true, true},
      {"with its mark", std::string(kUtf8Bom) + "<conflog><m/>", std::string(kUtf8Bom) + "<conflog><m/><new/></conflog>",
       false, true},
      // Shapes our writers never make: right, but each append reads the file whole.
      {"the root not first", "<other/><conflog><m/></conflog>", "<other/><conflog><m/><new/></conflog>", false, false},
      {"a second root", "<conflog><m/></conflog><conflog/>", "<conflog><m/><new/></conflog><conflog/>", false, false},
      {"no root", "<other/>", "<other/><conflog><new/></conflog>", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_ + ".damaged");
    ASSERT_TRUE(WriteFileAtomic(path_, c.before));
    ASSERT_TRUE(Append("<new/>").ok);
    EXPECT_EQ(Read(path_), c.after);
    EXPECT_EQ(Read(path_ + ".damaged"), c.damaged_copy ? c.before : "<missing>");
    const XmlLogResult next = Append("<next/>");
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.rewritten, !c.then_appended);
  }
}

// A file whole at both ends may still be cut in the middle, where the parse of every reader
// stops: the first append of the process reads it whole once, and again once the file
// changed in a way the process did not make. The entries completed before the damage go on.
TEST_F(XmlLogFileTest, TheMiddleIsReadOnceAndAFileDamagedThereIsKeptAside) {
  ASSERT_TRUE(WriteFileAtomic(path_, "<conflog><m>zero</m></conflog>"));
  XmlLogResult r = Append("<m>one</m>");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.checked);
  EXPECT_FALSE(r.rewritten);
  r = Append("<m>two</m>");
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.checked);  // known whole: only the ends are read
  // Another writer puts a file cut in the middle in its place.
  const std::string cut = "<conflog><m>one</m><m><object type=\"text\"><font>tw</m><m>three</m></conflog>";
  ASSERT_TRUE(WriteFileAtomic(path_, cut));
  r = Append("<m>new</m>");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.checked);
  EXPECT_TRUE(r.rewritten);
  EXPECT_EQ(Read(path_ + ".damaged"), cut);
  EXPECT_EQ(Read(path_), "<conflog><m>one</m><m>new</m></conflog>");
  r = Append("<m>next</m>");
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.checked);
  EXPECT_FALSE(r.rewritten);
  EXPECT_EQ(Read(path_), "<conflog><m>one</m><m>new</m><m>next</m></conflog>");
}

// A writer that holds a lock around its appends checks ahead, outside that lock; the append
// then has nothing left to parse. A damaged file is still the append's to set aside.
TEST_F(XmlLogFileTest, ACheckAheadSparesTheAppendItsParse) {
  RecursiveMutex lock;
  ASSERT_TRUE(WriteFileAtomic(path_, std::string(kUtf8Bom) + "<conflog><m>zero</m></conflog>"));
  CheckXmlLogAhead(path_, "conflog", &lock);
  XmlLogResult r = Append("<m>one</m>");
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.checked);
  const std::string cut = "<conflog><m>four</m></m><m>five</m></conflog>";
  ASSERT_TRUE(WriteFileAtomic(path_, cut));
  CheckXmlLogAhead(path_, "conflog", &lock);
  r = Append("<m>six</m>");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.checked);
  EXPECT_EQ(Read(path_ + ".damaged"), cut);
  EXPECT_EQ(Read(path_), "<conflog><m>four</m><m>six</m></conflog>");
}

TEST_F(XmlLogFileTest, AnEarlierDamagedCopyIsNeverOverwritten) {
  ASSERT_TRUE(WriteFileAtomic(path_, "<<<"));
  ASSERT_TRUE(Append("<m/>").ok);
  ASSERT_TRUE(WriteFileAtomic(path_, ">>>"));
  ASSERT_TRUE(Append("<m/>").ok);
  EXPECT_EQ(Read(path_ + ".damaged"), "<<<");
  EXPECT_EQ(Read(path_ + ".damaged.2"), ">>>");
}

// The nesting a whole file may have, less the root, the entry's own level and one more.
std::string Nested(size_t levels) {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += "<a>";
  for (size_t i = 0; i < levels; ++i) text += "</a>";
  return text;
}

TEST_F(XmlLogFileTest, EntriesThatWouldBreakTheFileAreRefusedAndTheFileStaysAsItWas) {
  ASSERT_TRUE(Append("<m/>").ok);
  const std::string before = Read(path_);
  for (const std::string& entries : {std::string("<m>"), std::string("</conflog><evil/>"), std::string("text<"),
                                     Nested(kMaxElementDepth)}) {
    EXPECT_FALSE(Append(entries).ok) << entries.substr(0, 40);
    EXPECT_EQ(Read(path_), before);
  }
  // As deep as the file can hold: the whole file still loads.
  ASSERT_TRUE(Append(Nested(kMaxElementDepth - 1)).ok);
  XmlDocument doc(path_);
  EXPECT_TRUE(doc.Load());
}

TEST_F(XmlLogFileTest, BytesThatAreNotUtf8AreStoredAsReplacementCharacters) {
  ASSERT_TRUE(Append("<m n=\"\xC3\">a\xFF\xFE\xC3</m><m>\xE4\xBD\xA0ok</m>").ok);
  EXPECT_EQ(Read(path_), "<conflog><m n=\"\xEF\xBF\xBD\">a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</m>"
                         "<m>\xE4\xBD\xA0ok</m></conflog>");
}

TEST_F(XmlLogFileTest, PastTheBoundTheFileMovesToItsFirstOldNameAndANewOneStarts) {
  ASSERT_TRUE(WriteFileAtomic(path_, std::string(kUtf8Bom) + "<conflog><m>one</m></conflog>"));
  XmlLogResult r = Append("<m>two</m>", 45);
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.rotated);
  r = Append("<m>three</m>", 45);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.rotated);
  EXPECT_EQ(RotatedXmlLogPath(path_), temp_.path() + "/78.1.xml");
  EXPECT_EQ(Read(temp_.path() + "/78.1.xml"), std::string(kUtf8Bom) + "<conflog><m>one</m><m>two</m></conflog>");
  EXPECT_EQ(Read(path_), std::string(kUtf8Bom) + "<conflog><m>three</m></conflog>");
  // Again: the older one moves up a number, nothing is dropped; a file to repair rotates
  // as well.
  ASSERT_TRUE(WriteFileAtomic(path_, "<conflog><m>four</m><m>five</m><m>4.5</m>"));
  r = Append("<m>six</m>", 45);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.rotated);
  EXPECT_EQ(Read(temp_.path() + "/78.1.xml"), "<conflog><m>four</m><m>five</m><m>4.5</m></conflog>");
  EXPECT_EQ(Read(temp_.path() + "/78.2.xml"), std::string(kUtf8Bom) + "<conflog><m>one</m><m>two</m></conflog>");
  EXPECT_EQ(Read(path_), "<conflog><m>six</m></conflog>");
  // And once more on the append path: three old files, newest first.
  ASSERT_TRUE(Append("<m>seven</m><m>eight</m><m>nine</m>", 45).rotated);
  EXPECT_EQ(Read(temp_.path() + "/78.1.xml"), "<conflog><m>six</m></conflog>");
  EXPECT_EQ(Read(temp_.path() + "/78.2.xml"), "<conflog><m>four</m><m>five</m><m>4.5</m></conflog>");
  EXPECT_EQ(Read(temp_.path() + "/78.3.xml"), std::string(kUtf8Bom) + "<conflog><m>one</m><m>two</m></conflog>");
}

TEST_F(XmlLogFileTest, TheRootsCountChangesInPlaceAndTheFileIsRewrittenOnlyWhenItGrowsADigit) {
  const std::string path = temp_.path() + "/notice.xml";
  ASSERT_TRUE(WriteFileAtomic(path, "<noticelist keep=\"me\" unread=\"8\"><n/></noticelist>"));
  std::vector<bool> rewritten;
  for (int i = 0; i < 3; ++i) {
    XmlLogAppend what;
    what.root = "noticelist";
    what.entries = i == 1 ? "" : "<n/>";  // a notice that did not parse still counts
    what.edit_root = [](XmlElement* root) {
      root->SetAttributeNumber("unread", root->Attribute("unread").AsUnsigned() + 1);
    };
    const XmlLogResult r = AppendToXmlLog(path, what);
    ASSERT_TRUE(r.ok);
    rewritten.push_back(r.rewritten);
  }
  EXPECT_EQ(rewritten, (std::vector<bool>{false, true, false}));  // 8 -> 9 -> 10 -> 11
  EXPECT_EQ(Read(path), "<noticelist keep=\"me\" unread=\"11\"><n/><n/><n/></noticelist>");
}

TEST(XmlLogWriterTest, JobsReachTheirFilesInOrderAndTheWriterFinishesBeforeItGoes) {
  TempDir temp("xml_log_writer");
  const std::string a = temp.path() + "/a.xml";
  const std::string b = temp.path() + "/b.xml";
  {
    XmlLogWriter writer;
    for (int i = 0; i < 50; ++i) {
      writer.Queue({{a, b}, "conflog", "<m n=\"" + std::to_string(i) + "\"/>", kXmlLogRotateBytes});
    }
    writer.Queue({{temp.path() + "/no/such/folder.xml"}, "conflog", "<m/>", kXmlLogRotateBytes});
    writer.Flush();
    EXPECT_EQ(writer.failures(), 1u);
    std::string text;
    ASSERT_TRUE(ReadFileToString(a, &text));
    std::string expected = "<conflog>";
    for (int i = 0; i < 50; ++i) expected += "<m n=\"" + std::to_string(i) + "\"/>";
    EXPECT_EQ(text, expected + "</conflog>");
    writer.Queue({{a}, "conflog", "<last/>", kXmlLogRotateBytes});
  }
  std::string text;
  ASSERT_TRUE(ReadFileToString(a, &text));
  EXPECT_TRUE(text.ends_with("<last/></conflog>"));
}

// A flood of messages costs the sender time, never unbounded memory: past the bound a
// sender waits until the writer has written.
TEST(XmlLogWriterTest, ASenderWaitsWhileMoreThanTheBoundIsQueued) {
  TempDir temp("xml_log_writer");
  const std::string path = temp.path() + "/a.xml";
  XmlLogWriter writer;
  writer.SetHeld(true);
  // Entries for no file: only their size counts.
  writer.Queue({{}, "conflog", std::string(XmlLogWriter::kMaxQueuedBytes + 1, 'x'), kXmlLogRotateBytes});
  std::atomic<pid_t> sender_tid{0};
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    sender_tid = testing::CurrentThreadId();
    writer.Queue({{path}, "conflog", "<late/>", kXmlLogRotateBytes});
    returned = true;
  });
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return returned || (sender_tid != 0 && testing::ThreadBlockedOnFutex(sender_tid)); }));
  EXPECT_FALSE(returned) << "the sender queued past the bound without waiting";
  writer.SetHeld(false);
  sender.join();
  writer.Flush();
  std::string text;
  ASSERT_TRUE(ReadFileToString(path, &text));
  EXPECT_EQ(text, "<conflog><late/></conflog>");
}

}  // namespace
}  // namespace miravo
