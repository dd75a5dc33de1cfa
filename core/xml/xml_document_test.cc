/*
 * Drives XmlDocument against real files in a temporary folder, chiefly by writing bytes, loading,
 * saving and comparing the whole file, so that a lost or added byte shows. The fixture supplies
 * paths, raw byte access and the sample files. FaultyFileOps stands between the save and the file
 * operations and makes one step fail, which lets the last test check that the old file and the
 * folder stay as they were. Other tests pin down what a failed load leaves in the tree.
 */
#include "core/xml/xml_document.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir/temp_dir.h"
#include "testing/xml_dump/xml_dump.h"

namespace miravo {
namespace {

using namespace std::string_literals;

// Spelled out here and not taken from kUtf8Bom, so a wrong change to that constant makes the byte
// comparisons fail.
const std::string kBom = "\xEF\xBB\xBF";

class XmlDocumentTest : public testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
  void WriteFile(const std::string& path, const std::string& bytes) {
    // Binary mode keeps the mark and line ends as given. The stream closes when the function
    // returns, so the next reader sees all the bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string Sample(const char* name) {
    std::ifstream in(std::string(MIRAVO_XML_TESTDATA) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t FilesInDir() const {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) n += entry.is_regular_file();
    return n;
  }

  // Must stay declared before dir_, which is initialized from it.
  TempDir temp_{"xml_document_test"};
  std::string dir_ = temp_.path();
};

TEST_F(XmlDocumentTest, SampleFilesRoundTripByteForByteWithAndWithoutTheMark) {
  for (const char* sample : {"local.cfg", "uid.cfg"}) {
    for (const bool bom : {false, true}) {
      SCOPED_TRACE(std::string(sample) + (bom ? " with mark" : ""));
      const std::string bytes = (bom ? kBom : "") + Sample(sample);
      // Sample answers an empty string when its file cannot be opened; without this check the
      // round trip would compare nothing with nothing and pass.
      ASSERT_GT(bytes.size(), 100u);
      const std::string path = PathOf(sample);
      WriteFile(path, bytes);
      XmlDocument doc(path);
      ASSERT_TRUE(doc.Load());
      EXPECT_EQ(doc.has_bom(), bom);
      ASSERT_TRUE(doc.Save());
      EXPECT_EQ(ReadFile(path), bytes);
    }
  }
}

TEST_F(XmlDocumentTest, ChangesAreSavedAndAShorterTextLeavesNoRemainder) {
  const std::string path = PathOf("uid.cfg");
  WriteFile(path, kBom + Sample("uid.cfg"));
  XmlDocument doc(path);
  ASSERT_TRUE(doc.Load());
  XmlElement* uids = doc.Root()->ChildByName("uids");
  EXPECT_EQ(uids->FindByAttribute("UserName", "li.na")->Attribute("uid").AsUnsigned(), 10077u);
  while (uids->ChildElementCount() > 1) (void)uids->LastChildElement()->Remove();
  ASSERT_TRUE(doc.Save());
  // The loop removes from the end, so the first uid is the one left. Comparing the whole file
  // shows that nothing of the longer old text follows it.
  const std::string expected = kBom + "<uids><uid uid=\"10023\" UserName=\"zhang.wei\" euindex=\"12.0\" pwd=\"GbGcZYZZ\"/></uids>";
  EXPECT_EQ(ReadFile(path), expected);
}

TEST_F(XmlDocumentTest, MarkOnlyFileLoadsEmptyAndSavesTheMarkAlone) {
  const std::string path = PathOf("bom.xml");
  WriteFile(path, kBom);
  XmlDocument doc(path);
  ASSERT_TRUE(doc.Load());
  EXPECT_TRUE(doc.has_bom());
  EXPECT_EQ(doc.Root()->ChildNodeCount(), 0u);
  ASSERT_TRUE(doc.Save());
  EXPECT_EQ(ReadFile(path), kBom);
}

TEST_F(XmlDocumentTest, LoadFailures) {
  XmlDocument missing(PathOf("missing.xml"));
  // The root and the flag get values that differ from a fresh document's, so the checks below
  // would notice a failed Load that resets them.
  ASSERT_TRUE(missing.Root()->Parse("<keep/>"));
  missing.set_bom(true);
  EXPECT_FALSE(missing.Load());
  EXPECT_EQ(DumpChildren(*missing.Root()), "keep");
  EXPECT_TRUE(missing.has_bom());

  // A file that does not parse keeps what was completed.
  const std::string bad = PathOf("bad.xml");
  WriteFile(bad, "<a/><b x='1'/>");
  XmlDocument partial(bad);
  EXPECT_FALSE(partial.Load());
  EXPECT_EQ(DumpChildren(*partial.Root()), "a");

  // The text ends at the first zero byte.
  const std::string zero = PathOf("zero.xml");
  // The s suffix is needed: as a plain C string the literal would end at the zero byte and
  // "garbage" would not reach the file.
  WriteFile(zero, "<a/>\0garbage"s);
  XmlDocument cut(zero);
  EXPECT_TRUE(cut.Load());
  EXPECT_EQ(DumpChildren(*cut.Root()), "a");
}

TEST_F(XmlDocumentTest, NewFilesGetTheRequestedMode) {
  const std::string path = PathOf("secret.cfg");
  XmlDocument doc(path);
  doc.Root()->AddChild("uids");
  ASSERT_TRUE(doc.Save(0600));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path), "<uids/>");
}

TEST_F(XmlDocumentTest, FileTextIsTheTextFormOfTheTopLevelElements) {
  const std::string path = PathOf("local.cfg");
  WriteFile(path, kBom + "<a x=\"1\"/>\r\n<b>t</b>\r\n");
  // Neither the mark nor the line breaks around the top-level elements appear in the answer.
  EXPECT_EQ(XmlFileText(path), "<a x=\"1\"/><b>t</b>");
  WriteFile(path, "<a/><b x='1'/>");
  EXPECT_EQ(XmlFileText(path), "<a/>");
  WriteFile(path, "");
  EXPECT_EQ(XmlFileText(path), "");
  EXPECT_EQ(XmlFileText(PathOf("missing.cfg")), "");
}

// Fails one step of the save: a write after `fail_after_bytes` bytes, the flush or the rename.
class FaultyFileOps : public FileOpsWrapper {
 public:
  enum class Step { kWrite, kFsync, kRename };
  FaultyFileOps(Step step, size_t fail_after_bytes)
      : FileOpsWrapper(FileOps::Default()), step_(step), budget_(fail_after_bytes) {}

  ssize_t Write(int fd, const void* data, size_t size) override {
    if (step_ != Step::kWrite) return FileOpsWrapper::Write(fd, data, size);
    if (budget_ == 0) {
      errno = ENOSPC;
      return -1;
    }
    // Writes short before it fails: with a budget of 3 and 500 bytes to write, the first call
    // writes 3 and returns 3, and the next one finds 0 left and returns -1.
    const size_t n = size < budget_ ? size : budget_;
    budget_ -= n;
    return FileOpsWrapper::Write(fd, data, n);
  }
  int Fsync(int fd) override {
    if (step_ == Step::kFsync) {
      errno = EIO;
      return -1;
    }
    return FileOpsWrapper::Fsync(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (step_ == Step::kRename) {
      errno = EXDEV;
      return -1;
    }
    return FileOpsWrapper::Rename(from, to);
  }

 private:
  Step step_;
  size_t budget_;
};

TEST_F(XmlDocumentTest, AFailedSaveLeavesTheOldFileWhole) {
  const std::string path = PathOf("local.cfg");
  const std::string old_bytes = kBom + Sample("local.cfg");
  const struct {
    FaultyFileOps::Step step;
    size_t after;
  } faults[] = {
      {FaultyFileOps::Step::kWrite, 0},
      {FaultyFileOps::Step::kWrite, 3},   // right after the mark
      {FaultyFileOps::Step::kWrite, 40},  // midway
      {FaultyFileOps::Step::kFsync, 0},
      {FaultyFileOps::Step::kRename, 0},
  };
  for (const auto& fault : faults) {
    // Gives each case its own number in a failure message: 0, 3 and 40 for the writes, 1000 for
    // the flush, 2000 for the rename.
    SCOPED_TRACE(static_cast<int>(fault.step) * 1000 + static_cast<int>(fault.after));
    // Each round starts from the old bytes again, because the round before ended with a successful
    // save.
    WriteFile(path, old_bytes);
    XmlDocument doc(path);
    ASSERT_TRUE(doc.Load());
    doc.Root()->ChildByName("cfg")->ChildByName("cs")->SetAttribute("ip", "10.9.8.7");
    FaultyFileOps ops(fault.step, fault.after);
    EXPECT_FALSE(doc.Save(0600, &ops));
    EXPECT_EQ(ReadFile(path), old_bytes);
    EXPECT_EQ(FilesInDir(), 1u);  // no temporary file left behind
    // The same document with the real operations: the failed save has not cost the tree its
    // change.
    ASSERT_TRUE(doc.Save(0600));
    EXPECT_NE(ReadFile(path).find("10.9.8.7"), std::string::npos);
  }
}

}  // namespace
}  // namespace miravo
