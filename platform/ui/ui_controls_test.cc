/*
 * Runs the built-in controls of the UI engine against a recording host. The fixture opens one
 * top-level window, and the tests hang controls below it, change them through their interfaces or
 * window messages, and play the user through the driver, which finds a control by a path of host
 * names such as "main/name". Results are read back from the control, from the text dump, or from
 * the messages a host has seen. Those records grow for the whole test, so a later check counts
 * earlier messages too. A recurring rule is that a change made by the program sends no
 * notification, while the same change made by the user does.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextEdit>

#include <string>
#include <vector>

#include "testing/ui_host/ui_test_host.h"

namespace miravo {
namespace {

// One top-level window "main" with the controls of each test below it.
class UiControlsTest : public UiEngineFixture {
 protected:
  // A fatal assertion in here makes gtest skip the test body, so the tests may use window_ as a
  // parent without checking it again.
  void SetUp() override {
    UiEngineFixture::SetUp();
    window_ = TopLevel(&top_, 400, 300);
    ASSERT_NE(window_, nullptr);
  }
  // Creates the control below window_ and returns the interface named by iid, cast to T; null when
  // the window could not be made. The place is fixed at 10,10, so controls made by the same test
  // overlap and are told apart by host name, not by position.
  template <class T>
  T* Make(TestHost* host, const Guid& class_id, const Guid& iid, uint32_t style = 0, int w = 150, int h = 100) {
    UiEngineWindow* c = Child(host, class_id, window_, style, 10, 10, w, h);
    if (c == nullptr) return nullptr;
    // The id is the same for all controls made here, so a test that needs to know the sender must
    // look at something else, such as the handle in lparam.
    c->SetControlId(77);
    return ControlCast<T>(c->QueryControl(iid));
  }
  // Notification codes of the WM_COMMANDs the window got.
  std::vector<uint16_t> CommandCodes() {
    // WM_COMMAND packs the notification code in the high word of wparam and the control id in the
    // low word, which is dropped here. The list covers everything since the start of the test, in
    // order of arrival.
    std::vector<uint16_t> codes;
    for (const SeenMessage& m : top_.Of(kWmCommand)) codes.push_back(HighWord(m.wparam));
    return codes;
  }

  TestHost top_{"main"};
  UiEngineWindow* window_ = nullptr;
};

TEST_F(UiControlsTest, EditTakesTypingLimitsPasswordNumbersAndReadOnly) {
  TestHost host("name");
  auto* edit = Make<EditControl>(&host, kClassEdit, kIidEdit);
  ASSERT_NE(edit, nullptr);
  UiEngineWindow* w = edit->Window();
  ASSERT_TRUE(driver_->Type("main/name", "alice"));
  EXPECT_EQ(w->Text(), "alice");
  // One change is reported per typed character: "alice" gives five. The round brackets matter, as
  // they build five copies of the code, where braces would build a list of the two values.
  EXPECT_EQ(CommandCodes(), std::vector<uint16_t>(5, kEnChange));
  w->Send(kEmLimitText, 3, 0);
  // The old text has to go first: with "alice" still there the limit of 3 would already be passed,
  // and the typing would not show where the cut falls. From empty, "abcdef" stops at "abc".
  w->SetText("", 1);
  driver_->Type("main/name", "abcdef");
  EXPECT_EQ(w->Text(), "abc");
  w->Send(kEmSetPasswordChar, '*', 0);
  EXPECT_EQ(static_cast<QLineEdit*>(w->Widget())->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w->Text(), "abc");  // the text itself is kept
  // Zero does not mean that nothing fits, since two digits are typed after it.
  w->Send(kEmLimitText, 0, 0);
  w->SetText("", 1);
  // The style is changed on a living control and must count for the next key. Characters are
  // judged one at a time: "a1b2" loses its letters and keeps "12", it is not refused as a whole.
  w->ModifyStyle(0, kEsNumber);
  driver_->Type("main/name", "a1b2");
  EXPECT_EQ(w->Text(), "12");
  w->Send(kEmSetReadOnly, 1, 0);
  EXPECT_TRUE(edit->IsReadOnly());
  // The result of typing is left unchecked; what counts is that the text stays "12".
  driver_->Type("main/name", "3");
  EXPECT_EQ(w->Text(), "12");
  EXPECT_NE(driver_->Dump().find("edit \"name\" text=\"12\""), std::string::npos) << driver_->Dump();
}

TEST_F(UiControlsTest, CheckAndRadioKeepTheirStateAndReportClicks) {
  TestHost check("remember"), radio_a("a"), radio_b("b");
  auto* c = Make<ButtonControl>(&check, kClassCheck, kIidButton);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Window()->Send(kBmGetCheck, 0, 0), 0);
  c->Window()->Send(kBmSetCheck, 1, 0);
  EXPECT_EQ(c->Window()->Send(kBmGetCheck, 0, 0), 1);
  EXPECT_TRUE(CommandCodes().empty());  // setting is not a click
  // The box was checked by message above, so this really turns it over and gives one click.
  ASSERT_TRUE(driver_->SetChecked("main/remember", false));
  EXPECT_FALSE(c->IsChecked());
  EXPECT_EQ(CommandCodes(), std::vector<uint16_t>{kBnClicked});

  // The radios are made with Child rather than Make so that they get places of their own and the
  // driver can click them separately.
  UiEngineWindow* a = Child(&radio_a, kClassRadio, window_, 0, 10, 60, 80, 20);
  UiEngineWindow* b = Child(&radio_b, kClassRadio, window_, 0, 10, 90, 80, 20);
  a->Send(kBmClick, 0, 0);
  EXPECT_EQ(a->Send(kBmGetCheck, 0, 0), 1);
  ASSERT_TRUE(driver_->Click("main/b"));
  EXPECT_EQ(b->Send(kBmGetCheck, 0, 0), 1);
  EXPECT_EQ(a->Send(kBmGetCheck, 0, 0), 0);  // one radio of a window at a time
}

TEST_F(UiControlsTest, ComboBoxHoldsItemsWithDataAndReportsAChoice) {
  TestHost host("username");
  // This style gives the combo a text field, which the typing further down depends on; the
  // drop-down list at the end is the opposite case.
  auto* combo = Make<ComboBoxControl>(&host, kClassComboBox, kIidComboBox, 0x2);
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->GetCurSel(), -1);
  EXPECT_EQ(combo->AddString("alice"), 0);
  EXPECT_EQ(combo->AddString("bob"), 1);
  EXPECT_EQ(combo->GetCurSel(), -1);  // adding chooses nothing
  EXPECT_TRUE(combo->SetItemData(1, 42));
  // With two items the valid indexes are 0 and 1, so 2 is the first one past the end. Writing
  // there is refused, while reading past the end gives 0, the same answer as for an item whose
  // data is 0.
  EXPECT_FALSE(combo->SetItemData(2, 1));
  EXPECT_EQ(combo->GetItemData(1), 42u);
  EXPECT_EQ(combo->GetItemData(9), 0u);
  ASSERT_TRUE(driver_->ChooseCombo("main/username", "bob"));
  EXPECT_EQ(combo->GetCurSel(), 1);
  EXPECT_EQ(combo->Window()->Text(), "bob");
  EXPECT_EQ(CommandCodes(), std::vector<uint16_t>{kCbnSelChange});
  // A text that is not in the list is refused, and the count of one command below shows that the
  // attempt sent nothing.
  EXPECT_FALSE(driver_->ChooseCombo("main/username", "carol"));
  EXPECT_TRUE(combo->SetCurSel(0));
  EXPECT_EQ(combo->Window()->Send(kCbGetCurSel, 0, 0), 0);
  EXPECT_EQ(CommandCodes().size(), 1u);  // setting is not a choice
  // An editable combo takes typing; data from the skin fills it.
  ASSERT_TRUE(driver_->Type("main/username", "x"));
  combo->ResetContent();
  EXPECT_EQ(combo->Count(), 0);
  // An item's text may stand in its "text" attribute or between its tags; both forms are used
  // here, and the first also carries data.
  ASSERT_TRUE(combo->Window()->ApplyData("<data><item text=\"one\" data=\"5\"/><item>two</item></data>"));
  EXPECT_EQ(combo->Count(), 2);
  EXPECT_EQ(combo->ItemText(1), "two");
  EXPECT_EQ(combo->GetItemData(0), 5u);
  // A drop-down list takes no typing.
  TestHost list_host("nettype");
  // This combo lies in the same window and the same place as the first; the driver keeps them
  // apart by the host name "nettype".
  ASSERT_NE(Make<ComboBoxControl>(&list_host, kClassComboBox, kIidComboBox, kCbsDropDownList), nullptr);
  EXPECT_FALSE(driver_->Type("main/nettype", "x"));
}

TEST_F(UiControlsTest, TreeKeepsItemsWithDataAndNotifiesItsWindow) {
  TestHost host("tree");
  auto* tree = Make<TreeControl>(&host, kClassTreeView, kIidUiEngineWindow, 0, 200, 200);
  ASSERT_NE(tree, nullptr);  // the row names only the window interface
  EXPECT_EQ(tree->FirstItem(), kNoTreeItem);
  // Item texts may be small XML. What is kept as the text is the content of the text nodes, here
  // "Music"; the empty syspic element adds nothing to it.
  const TreeItem group = tree->InsertItem(kNoTreeItem, "<text><font color=\"0,0,0\">Music</font><syspic index=\"4294967295\"/></text>", 2);
  ASSERT_NE(group, kNoTreeItem);
  const TreeItem song = tree->InsertItem(group, "<text><font color=\"0,0,0\">Song one</font></text>", 300);
  const TreeItem other = tree->InsertItem(kNoTreeItem, "News", 300);
  // A parent handle the tree does not know is refused; the item is not put at the top level
  // instead, which the sibling walk below confirms by ending at "News".
  EXPECT_EQ(tree->InsertItem(9999, "x", 300), kNoTreeItem);
  EXPECT_EQ(tree->ItemText(group), "Music");
  EXPECT_TRUE(tree->SetItemData(song, 0xABCD));
  EXPECT_EQ(tree->GetItemData(song), 0xABCDu);
  // Siblings come in the order of insertion and children are reached from their parent alone:
  // group, then other, with song below group.
  EXPECT_EQ(tree->FirstItem(), group);
  EXPECT_EQ(tree->ChildItem(group), song);
  EXPECT_EQ(tree->NextItem(group), other);
  EXPECT_EQ(tree->NextItem(other), kNoTreeItem);

  // The driver looks an item up by its shown text, at whatever depth, so the texts in this tree
  // have to differ.
  ASSERT_TRUE(driver_->ChooseTree("main/tree", "Song one"));
  EXPECT_EQ(tree->GetSelection(), song);
  ASSERT_TRUE(driver_->ChooseTree("main/tree", "News", /*open=*/true));
  ASSERT_TRUE(driver_->ChooseTree("main/tree", "Music", false, /*context=*/true));
  std::vector<LParam> actions;
  for (const SeenMessage& m : top_.Of(kUiTreeNotify)) {
    EXPECT_EQ(m.wparam, 1u);
    actions.push_back(m.lparam);
  }
  // A double click is a click first.
  EXPECT_EQ(actions, (std::vector<LParam>{kTreeActionChosen, kTreeActionChosen, kTreeActionOpened, kTreeActionContextMenu}));
  // The context click moved the selection to "Music" although it was reported as a context menu
  // and not as a choice.
  EXPECT_EQ(tree->GetSelection(), group);

  // The second argument picks the action: 1 opens the branch and 2 closes it.
  EXPECT_TRUE(tree->Expand(group, 1));
  EXPECT_TRUE(tree->IsExpanded(group));
  EXPECT_TRUE(tree->Expand(group, 2));
  EXPECT_FALSE(tree->IsExpanded(group));
  // Deleting the first item until none is left empties the tree, children included.
  int deleted = 0;
  while (tree->FirstItem() != kNoTreeItem && deleted < 10) deleted += tree->DeleteItem(tree->FirstItem()) ? 1 : 0;
  // Three items take two deletions: removing "Music" takes "Song one" with it, then "News" goes.
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(tree->Count(), 0);
  EXPECT_FALSE(tree->SetItemData(song, 1));  // its handle went with its parent
}

TEST_F(UiControlsTest, ListHasColumnsRowsWithDataAndReportsASelectedRow) {
  TestHost host("userlist");
  auto* list = Make<ListControl>(&host, kClassListCtrl, kIidListCtrl, 0, 300, 150);
  ASSERT_NE(list, nullptr);
  const std::string header = "<text><font color=\"0,0,117\" size=\"9\">Name</font></text>";
  // Inserting a column answers its index, and the header text may be the same small XML as in
  // cells.
  EXPECT_EQ(list->InsertColumn(header, 0, -1, 15, 0), 0);
  EXPECT_EQ(list->InsertColumn("Score", 1, -1, 15, 0), 1);
  EXPECT_TRUE(list->SetColumnWidth(1, 60));
  EXPECT_FALSE(list->SetColumnWidth(5, 60));
  EXPECT_EQ(list->InsertItem(0, 0, "<text><font color=\"0,0,117\">alice</font></text>", 0), 0);
  EXPECT_EQ(list->InsertItem(1, 0, "bob", 0), 1);
  // Inserting at 0 pushes the others down, giving carol, alice, bob. Row 1 is therefore alice in
  // the checks that follow, though she was inserted at 0.
  EXPECT_EQ(list->InsertItem(0, 0, "carol", 0), 0);  // before the first row
  EXPECT_TRUE(list->SetItemText(1, 1, "12"));
  EXPECT_FALSE(list->SetItemText(9, 1, "x"));
  EXPECT_TRUE(list->SetItemData(1, 1001));
  EXPECT_EQ(list->GetItemData(1), 1001u);
  EXPECT_EQ(list->ItemText(1, 0), "alice");
  EXPECT_EQ(list->ItemText(1, 1), "12");
  EXPECT_EQ(list->GetItemCount(), 3);
  // Neither inserting rows nor setting their texts and data selects one.
  EXPECT_EQ(list->GetSelectedRow(), -1);
  ASSERT_TRUE(driver_->ChooseListRow("main/userlist", 2));
  EXPECT_EQ(list->GetSelectedRow(), 2);
  // A list tells its own host about the selection, unlike the tree, whose notices went to the
  // parent window.
  const auto notes = host.Of(kUiListNotify);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].wparam, 2u);
  EXPECT_EQ(notes[0].lparam, 2);
  // Removing carol moves alice to row 0 and bob to row 1, so the row added next gets index 2.
  EXPECT_TRUE(list->DeleteItem(0));
  EXPECT_EQ(list->ItemText(0, 0), "alice");
  EXPECT_EQ(list->AddRow(), 2);
  list->DeleteAllItems();
  EXPECT_EQ(list->GetItemCount(), 0);
  // Emptying the list removes rows and leaves the columns, so it can be filled again without a new
  // header.
  EXPECT_EQ(list->ColumnCount(), 2);
}

TEST_F(UiControlsTest, TrackbarTakesItsMessagesAndReportsDraggingAndRelease) {
  TestHost host("volume");
  auto* bar = Make<TrackbarControl>(&host, kClassTrackbar, kIidTrackbar, 0, 200, 20);
  ASSERT_NE(bar, nullptr);
  UiEngineWindow* w = bar->Window();
  // These messages carry their value in lparam and leave wparam at 0.
  w->Send(kTbmSetRangeMin, 0, 0);
  w->Send(kTbmSetRangeMax, 0, 50);
  w->Send(kTbmSetPos, 0, 10);
  w->Send(kTbmSetPageSize, 0, 5);
  EXPECT_EQ(w->Send(kTbmGetPos, 0, 0), 10);
  EXPECT_EQ(bar->Max(), 50);
  EXPECT_TRUE(top_.Of(kWmHScroll).empty());  // setting reports nothing
  ASSERT_TRUE(driver_->DragTrackbar("main/volume", 30));
  // One drag gives two messages to the parent: the thumb moving, then the release. The low word of
  // wparam says which, the high word holds the position (30 here), and lparam is the handle of the
  // bar, by which a parent with several bars can tell them apart.
  const auto scrolls = top_.Of(kWmHScroll);
  ASSERT_EQ(scrolls.size(), 2u);
  EXPECT_EQ(LowWord(scrolls[0].wparam), kTbThumbTrack);
  EXPECT_EQ(LowWord(scrolls[1].wparam), kTbEndTrack);
  EXPECT_EQ(HighWord(scrolls[1].wparam), 30);
  EXPECT_EQ(static_cast<Hwnd>(scrolls[1].lparam), w->Handle());
  EXPECT_EQ(bar->Pos(), 30);
}

TEST_F(UiControlsTest, PopupMenuChoiceReachesItsOwnerAndDisabledItemsCannotBeChosen) {
  TestHost menu_host;
  // The menu is a top-level window without an owner. The window that gets its commands is named at
  // each Popup instead, so one menu can serve several windows.
  ASSERT_TRUE(engine_->CreateTopLevel(kClassMenu, "", 0, 0, &menu_host, 0, 0, 0, 0, kNoWindow));
  auto* menu = ControlCast<MenuControl>(menu_host.window()->QueryControl(kIidMenu));
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(menu_host.window()->ApplyData(
      "<menu name=\"menu_channel_op\" id=\"3\"><item id=\"11\" caption=\"Delete\"/><separator/>"
      "<menu caption=\"More\"><item id=\"12\" caption=\"Rename\"/></menu></menu>"));
  // Two entries count at the top level: "Delete" and the submenu "More". The separator and the
  // nested "Rename" are left out.
  EXPECT_EQ(menu->ItemCount(), 2);
  menu->Popup(window_->Handle(), 50, 50);
  EXPECT_TRUE(driver_->IsMenuShowing());
  ASSERT_TRUE(driver_->ChooseMenu("Rename"));
  const auto commands = top_.Of(kUiMenuCommand);
  ASSERT_EQ(commands.size(), 1u);
  // The item id is in the low word and the id of the outer menu in the high word, even though
  // "Rename" sits in a submenu that has no id of its own.
  EXPECT_EQ(LowWord(commands[0].wparam), 12);
  EXPECT_EQ(HighWord(commands[0].wparam), 3);
  EXPECT_TRUE(menu->EnableItem(false, 11, -1));
  EXPECT_FALSE(menu->IsItemEnabled(11));
  menu->Popup(window_->Handle(), 50, 50);
  EXPECT_FALSE(driver_->ChooseMenu("Delete"));
  // The refused choice is followed by an explicit close, so the popup is gone before the remaining
  // calls.
  menu->Close();
  EXPECT_FALSE(menu->EnableItem(true, 99, -1));
  // No owner was given when the menu was made, so the test closes the window itself.
  menu_host.window()->Close();
}

TEST_F(UiControlsTest, MenubarChoiceRunsThroughItsOwnWindow) {
  TestHost host("main_menu");
  auto* bar = Make<MenuControl>(&host, kClassMenuBar, kIidMenuBar, 0, 300, 24);
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(bar->Window()->ApplyData("<data><menu caption=\"File\"><item id=\"1\" caption=\"Quit\"/></menu></data>"));
  ASSERT_TRUE(driver_->ChooseMenuBar("main/main_menu", "Quit"));
  // A menu bar sends its command to its own host, where a popup menu sends it to the window named
  // at Popup.
  const auto commands = host.Of(kUiMenuCommand);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(LowWord(commands[0].wparam), 1);
}

// Adds a temporary folder with three small pictures, which serve as panel cells and as message
// faces. The tests use indexes up to 2, so they need all three files.
class PictureFolderTest : public UiControlsTest {
 protected:
  void SetUp() override {
    UiControlsTest::SetUp();
    ASSERT_TRUE(dir_.isValid());
    // The pictures are alike and written out of name order; the tests rely on how many there are,
    // not on which file gets which index.
    for (const char* name : {"b.png", "a.png", "c.png"}) {
      QImage image(8, 8, QImage::Format_RGB32);
      image.fill(Qt::green);
      ASSERT_TRUE(image.save(dir_.filePath(name)));
    }
  }
  // QTemporaryDir deletes the folder with its files when the fixture object is destroyed.
  QTemporaryDir dir_;
};

TEST_F(PictureFolderTest, PicturePanelPopsUpAndSendsTheChosenIndexToItsOwner) {
  TestHost host;
  ASSERT_TRUE(engine_->CreateTopLevel(kClassPictureDlg, "", 0x94800000, 0x8, &host, 0, 0, 0, 0, window_->Handle()));
  auto* panel = ControlCast<PicturePanel>(host.window()->QueryControl(kIidPictureDlg));
  ASSERT_NE(panel, nullptr);
  EXPECT_FALSE(host.window()->IsVisible());  // shown only when popped up
  panel->SetCellSize(24, 24);
  ASSERT_TRUE(panel->LoadFolder(dir_.path().toStdString()));
  EXPECT_EQ(panel->PictureCount(), 3);
  // The pictures are loaded but the panel is still hidden, so there is nothing a user could pick
  // yet.
  EXPECT_FALSE(driver_->ChoosePicture(1));
  panel->PopupAt(window_->Handle(), 20, 20, 229, 144);
  EXPECT_TRUE(host.window()->IsVisible());
  ASSERT_TRUE(driver_->ChoosePicture(1));
  const auto chosen = top_.Of(kUiPictureChosen);
  // One choice gives one message to the window named at PopupAt, with the picture index in lparam,
  // and it also hides the panel.
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].lparam, 1);
  EXPECT_FALSE(host.window()->IsVisible());
  EXPECT_FALSE(panel->LoadFolder((dir_.path() + "/none").toStdString()));
}

TEST_F(PictureFolderTest, TranscriptAndInputSpeakTheMessageXml) {
  TestHost out_host("conf_edit_out"), in_host("conf_edit_in");
  auto* out = Make<TranscriptView>(&out_host, kClassRichView, kIidRichView, 0, 300, 100);
  auto* in = Make<MessageInput>(&in_host, kClassRichEdit, kIidRichEdit, 0, 300, 60);
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  out->SetFaceFolder(dir_.path().toStdString());
  in->SetFaceFolder(dir_.path().toStdString());
  ASSERT_TRUE(out->AppendXml("<message><object type=\"text\"><font color=\"96,96,96\">bob  [2024-01-02 03:04:05]:</font></object></message>"));
  ASSERT_TRUE(out->AppendXml("<message uid=\"2\"><object type=\"text\"><font color=\"0,0,0\">hi &amp; bye</font></object><object type=\"face\" index=\"1\"/></message>"));
  // Neither XML that breaks off nor text without any element is taken as a message.
  EXPECT_FALSE(out->AppendXml("<message><object"));
  EXPECT_FALSE(out->AppendXml("plain"));
  // The first line has 27 characters, the line break is one more, and "hi & b" makes 34. It shows
  // the entity resolved to "&" and each message on a line of its own; the cut ends before the
  // face, so its form in plain text is left open.
  EXPECT_EQ(out->PlainText().substr(0, 34), "bob  [2024-01-02 03:04:05]:\nhi & b");

  std::string xml;
  // An empty input gives failure rather than an empty message.
  EXPECT_FALSE(in->GetXml(&xml, 2048));  // empty
  ASSERT_TRUE(driver_->Type("main/conf_edit_in", "a<b"));
  in->InsertFace(2);
  ASSERT_TRUE(in->GetXml(&xml, 2048));
  // Typed text and faces become separate objects in the order they were entered, and "<" is
  // escaped so that typing cannot produce markup.
  EXPECT_NE(xml.find("<object type=\"text\"><font color=\"0,0,0\">a&lt;b</font></object><object type=\"face\" index=\"2\"/>"), std::string::npos) << xml;
  // Searching backwards from position 0 can match at the very start alone, so this tests a prefix.
  EXPECT_EQ(xml.rfind("<message ", 0), 0u) << xml;
  std::string small = "unchanged";
  // The second argument limits the length of the result. When the message does not fit, the call
  // fails and leaves the caller's string as it was; it does not hand out a cut piece.
  EXPECT_FALSE(in->GetXml(&small, 20));
  EXPECT_EQ(small, "unchanged");
  // What the input writes, the transcript shows.
  ASSERT_TRUE(out->AppendXml(xml));
  EXPECT_NE(out->PlainText().find("a<b"), std::string::npos);
  in->Clear();
  EXPECT_FALSE(in->GetXml(&xml, 2048));
  out->Clear();
  EXPECT_EQ(out->PlainText(), "");
}

TEST_F(UiControlsTest, TheTranscriptRefusesWhatItCannotShowWholeAndAddsNothingOfIt) {
  TestHost host("conf_edit_out");
  auto* out = Make<TranscriptView>(&host, kClassRichView, kIidRichView, 0, 300, 100);
  ASSERT_NE(out, nullptr);
  // This line is the known content that each refused text below must leave exactly as it is.
  ASSERT_TRUE(out->AppendXml("<message><object type=\"text\"><font color=\"0,0,0\">kept</font></object></message>"));
  std::string deep = "<message>";
  // The message element is level one, so the loop adds one less than the limit and deep ends
  // exactly at it. With a limit of 4 that is message and three b elements; too_deep has one b
  // more.
  for (int i = 1; i < kMaxTranscriptDepth; ++i) deep += "<b>";
  std::string too_deep = deep + "<b>x</b>";
  for (int i = 1; i < kMaxTranscriptDepth; ++i) deep += "</b>", too_deep += "</b>";
  deep += "</message>";
  too_deep += "</message>";
  // The text alone has as many bytes as the limit allows, so the tags around it push the whole
  // over.
  const std::string long_text = "<message><object type=\"text\"><font>" +
                                std::string(kMaxTranscriptAppendBytes, 'x') + "</font></object></message>";
  const std::string refused[] = {
      // Entities the text declares itself: never expanded.
      "<!DOCTYPE message [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<message><object type=\"text\"><font>&b;</font></object></message>",
      "<!DOCTYPE message><message><object type=\"text\"><font>doc type</font></object></message>",
      "<message><object type=\"text\"><font>&undeclared;</font></object></message>",
      too_deep,
      long_text,
      // Cut off after some text: none of it shows.
      "<message><object type=\"text\"><font>cut off",
  };
  // Checking the text after each refusal, and not once at the end, shows which input left
  // something behind.
  for (const std::string& xml : refused) {
    EXPECT_FALSE(out->AppendXml(xml)) << xml.substr(0, 60);
    EXPECT_EQ(out->PlainText(), "kept") << xml.substr(0, 60);
  }
  EXPECT_TRUE(out->AppendXml(deep));  // as deep as it goes
  // A long word wraps where the view puts breaks of its own, which its text leaves out.
  const std::string word(300, 'w');
  ASSERT_TRUE(out->AppendXml("<message><object type=\"text\"><font>" + word + "</font></object></message>"));
  // The last 301 characters must be a line break and the 300 letters. Comparing the tail is enough
  // and leaves open what the deeply nested message added before it.
  EXPECT_EQ(out->PlainText().substr(out->PlainText().size() - word.size() - 1), "\n" + word);
}

// Messages put above the last paragraphs of the transcript give the document that
// appending them all in order gives; what the reader looks at stays in sight, the end
// stays at the end.
TEST_F(PictureFolderTest, TranscriptPutsInsertedMessagesAboveItsLastParagraphs) {
  TestHost appended_host("conf_edit_out"), inserted_host("conf_log");
  auto* appended = Make<TranscriptView>(&appended_host, kClassRichView, kIidRichView, 0, 300, 100);
  auto* inserted = Make<TranscriptView>(&inserted_host, kClassRichView, kIidRichView, 0, 300, 100);
  ASSERT_NE(appended, nullptr);
  ASSERT_NE(inserted, nullptr);
  // The Qt widget itself is needed for the scroll position and the document, which are read from
  // it directly.
  auto* view = qobject_cast<QTextEdit*>(inserted->Window()->Widget());
  ASSERT_NE(view, nullptr);
  appended->SetFaceFolder(dir_.path().toStdString());
  inserted->SetFaceFolder(dir_.path().toStdString());
  std::vector<std::string> messages;
  for (int n = 0; n < 40; ++n) {
    messages.push_back("<message><object type=\"text\"><font color=\"96,96,96\">line " + std::to_string(n) +
                       "</font></object><object type=\"face\" index=\"1\"/><object type=\"text\"><font "
                       "color=\"0,0,200\">blue</font></object></message>");
  }
  // An empty message still makes one paragraph, and a wrapper with two messages makes two. So 40
  // texts give 41 paragraphs: 39 single ones and one double.
  messages[7] = "<message/>";
  messages[8] = "<many><message>one</message><message>two</message></many>";
  for (const std::string& m : messages) ASSERT_TRUE(appended->AppendXml(m));
  EXPECT_EQ(appended->ParagraphCount(), 41u);

  // The last ten first, then 20..29 above them, at the end of the view.
  EXPECT_EQ(inserted->ParagraphCount(), 0u);
  for (size_t n = 30; n < messages.size(); ++n) ASSERT_TRUE(inserted->AppendXml(messages[n]));
  ASSERT_EQ(inserted->ParagraphCount(), 10u);
  inserted->ScrollToEnd();
  for (size_t n = 20; n < 30; ++n) ASSERT_TRUE(inserted->InsertXml(messages[n], 10)) << n;
  EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
  EXPECT_FALSE(inserted->InsertXml("<!DOCTYPE message><message>no</message>", 10));
  EXPECT_FALSE(inserted->InsertXml("<other/>", 10));
  // Ten appended and ten inserted make 20; the two refused texts added no paragraph.
  EXPECT_EQ(inserted->ParagraphCount(), 20u);
  // Scrolled to the top: the line in sight stays in sight, whether what comes goes above it
  // (more paragraphs named than there are: above everything) or below it.
  const auto in_sight = [&] { return view->cursorForPosition(QPoint(5, 5)).block().text().toStdString(); };
  view->verticalScrollBar()->setValue(0);
  // The three bytes are U+FFFC in UTF-8, the character Qt keeps in the text where an image stands.
  // The literal is split before "blue" because its "b" would otherwise be read as another digit of
  // the hex escape.
  EXPECT_EQ(in_sight(), "line 20\xEF\xBF\xBC" "blue");
  for (size_t n = 10; n < 20; ++n) ASSERT_TRUE(inserted->InsertXml(messages[n], 20)) << n;
  EXPECT_EQ(in_sight(), "line 20\xEF\xBF\xBC" "blue");
  view->verticalScrollBar()->setValue(0);
  EXPECT_EQ(in_sight(), "line 10\xEF\xBF\xBC" "blue");
  // Each of these goes above everything, so they are inserted from 9 down to 0 to end up in rising
  // order. The test-then-decrement form lets the unsigned counter stop after 0 without wrapping
  // round inside the body.
  for (size_t n = 10; n-- > 0;) ASSERT_TRUE(inserted->InsertXml(messages[n], 1000)) << n;
  EXPECT_EQ(in_sight(), "line 10\xEF\xBF\xBC" "blue");

  auto* appended_view = qobject_cast<QTextEdit*>(appended->Window()->Widget());
  ASSERT_NE(appended_view, nullptr);
  EXPECT_EQ(inserted->PlainText(), appended->PlainText());
  // Plain text would miss a wrong colour or a misplaced format, so the full HTML of both documents
  // is compared as well.
  EXPECT_EQ(view->document()->toHtml(), appended_view->document()->toHtml());
}

// The breaks the view puts in long words fall between characters as the reader sees them:
// never inside a surrogate pair, nor between a letter and its accent.
TEST_F(UiControlsTest, TheTranscriptsBreaksInALongWordSplitNoCharacter) {
  TestHost host("conf_edit_out");
  auto* out = Make<TranscriptView>(&host, kClassRichView, kIidRichView, 0, 300, 100);
  ASSERT_NE(out, nullptr);
  auto* view = qobject_cast<QTextEdit*>(out->Window()->Widget());
  ASSERT_NE(view, nullptr);
  // Counts characters as a reader sees them. The finder starts at 0 and each further boundary
  // closes one cluster, so an empty text gives 0.
  auto clusters = [](const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int n = 0;
    while (finder.toNextBoundary() != -1) ++n;
    return n;
  };
  // Each face, and each e with its accent, takes two UTF-16 units. The leading "a" makes them
  // begin at odd positions, so a break placed after an even number of units would cut one in half.
  const QString words[] = {
      QStringLiteral("a") + QString::fromUtf8("\xF0\x9F\x98\x80").repeated(60),  // faces beyond the 16-bit range
      QStringLiteral("a") + QString::fromUtf8("e\xCC\x81").repeated(60),          // e and a combining accent
  };
  for (const QString& word : words) {
    SCOPED_TRACE(word.toStdString());
    out->Clear();
    ASSERT_TRUE(out->AppendXml("<message><object type=\"text\"><font>" + word.toStdString() + "</font></object></message>"));
    EXPECT_EQ(out->PlainText(), word.toStdString());
    // The document still holds the breaks as zero-width spaces (U+200B), while PlainText above has
    // already left them out.
    const QString shown = view->document()->toPlainText();
    const int breaks = static_cast<int>(shown.count(QChar(0x200B)));
    // Without at least one break the comparison below would hold trivially. Both words have 61
    // clusters, so with, say, 3 breaks the shown text must have 64.
    EXPECT_GT(breaks, 0);
    // Each break is a cluster of its own; one that split a character would add two.
    EXPECT_EQ(clusters(shown), clusters(word) + breaks);
  }
}

TEST_F(UiControlsTest, DatePickerAnswersItsTimeAndNotifiesItsWindow) {
  TestHost host("date");
  UiEngineWindow* w = Child(&host, kClassDateTimePicker, window_, 0, 10, 10, 120, 24);
  auto* date = ControlCast<DateTimeControl>(w);
  ASSERT_NE(date, nullptr);
  UiSystemTime t;
  t.year = 2024;
  t.month = 2;
  t.day = 29;
  ASSERT_TRUE(date->Set(t));
  EXPECT_TRUE(top_.Of(kWmNotify).empty());
  UiSystemTime got;
  // The message fills the structure that lparam points to and answers 0 for a valid date.
  EXPECT_EQ(w->Send(kDtmGetSystemTime, 0, reinterpret_cast<LParam>(&got)), 0);
  EXPECT_EQ(got.year, 2024);
  EXPECT_EQ(got.day, 29);
  // The weekday was not set by the test, so the control works it out from the date, counting from
  // Sunday as 0.
  EXPECT_EQ(got.day_of_week, 4);  // a Thursday
  // The 29th was taken because 2024 is a leap year; the 30th does not exist in February and is
  // refused.
  t.day = 30;
  EXPECT_FALSE(date->Set(t));
  // A user's change notifies the parent.
  std::vector<int32_t> codes;
  top_.handler = [&](uint32_t m, WParam, LParam lp, LResult*) {
    // The notification header is read during delivery because lparam holds just its address.
    // Returning false leaves the message unhandled.
    if (m == kWmNotify) codes.push_back(reinterpret_cast<const UiNotifyHeader*>(lp)->code);
    return false;
  };
  ASSERT_TRUE(driver_->PressKey("main/date", Qt::Key_Up));
  EXPECT_EQ(codes, std::vector<int32_t>{kDtnDateTimeChange});
}

TEST_F(UiControlsTest, TooltipsSplittersProgressAndControlHosts) {
  TestHost tip_host("_rytooltip"), button_host("ok"), bar_host("split"), progress_host("progress"), host_host("ie");
  auto* tip = Make<TooltipControl>(&tip_host, kClassTooltip, kIidTooltip);
  UiEngineWindow* button = Child(&button_host, kClassButton, window_, 0, 10, 10, 50, 20, "OK");
  ASSERT_NE(tip, nullptr);
  EXPECT_TRUE(tip->AddTool(button->Handle(), "Log in", false));
  EXPECT_EQ(tip->ToolText(button->Handle()), std::optional<std::string>("Log in"));
  // Adding the same window again replaces its entry. With the flag set the text is not stored but
  // taken when needed, here from the button's own caption.
  EXPECT_TRUE(tip->AddTool(button->Handle(), "", true));
  EXPECT_EQ(tip->ToolText(button->Handle()), std::optional<std::string>("OK"));  // asked when shown
  EXPECT_TRUE(tip->RemoveTool(button->Handle()));
  // A removed tool has no value at all, which differs from a tool with an empty text.
  EXPECT_FALSE(tip->ToolText(button->Handle()).has_value());
  EXPECT_FALSE(tip->AddTool(999999, "x", false));

  auto* split = Make<SplitterControl>(&bar_host, kClassSplitterBar, kIidSplitterBar, 0, 4, 200);
  ASSERT_NE(split, nullptr);
  split->Window()->Send(kUiSplitterOrient, 1, 0);
  // The two ends of the range travel in wparam and lparam.
  split->Window()->Send(kUiSplitterRange, 20, 120);
  // The search text must match the dump letter for letter, including the single "t" in the kind
  // name.
  EXPECT_NE(driver_->Dump().find("spliterbar \"split\""), std::string::npos);

  auto* progress = Make<ProgressControl>(&progress_host, kClassProgressBar, kIidProgressBar);
  ASSERT_NE(progress, nullptr);
  progress->SetRange(0, 10);
  progress->SetPos(7);
  EXPECT_EQ(progress->Pos(), 7);

  auto* host = Make<ControlHost>(&host_host, kClassBrovik2, kIidBrovik2, 0, 200, 100);
  ASSERT_NE(host, nullptr);
  ASSERT_NE(host->ContentArea(), nullptr);
  const Guid browser_iid = MakeGuid("{11111111-2222-3333-4444-555555555555}");
  // An interface the window does not know gives null until content is registered for it. The host
  // registers its own pointer below, as the test checks just that the same pointer comes back.
  EXPECT_EQ(host->Window()->QueryControl(browser_iid), nullptr);
  host->SetContentInterface(browser_iid, host);
  EXPECT_EQ(host->Window()->QueryControl(browser_iid), host);
}

TEST_F(UiControlsTest, DumpShowsTheTreeWithKindsNamesAndState) {
  TestHost panel("panel"), check("remember"), combo("nettype");
  UiEngineWindow* p = Child(&panel, kClassWindow, window_, 0, 0, 0, 200, 100);
  // CreateChild is called directly to control the styles: the combo is made without kWsVisible,
  // which gives the word "hidden" in its line of the dump.
  ASSERT_TRUE(engine_->CreateChild(kClassCheck, "Remember", kWsChild | kWsVisible, 0, &check, 5, 5, 100, 20, p));
  ASSERT_TRUE(engine_->CreateChild(kClassComboBox, "", kWsChild, 0, &combo, 5, 30, 100, 20, p));
  check.window()->Send(kBmSetCheck, 1, 0);
  const std::string dump = driver_->Dump();
  // Each level is indented by two spaces, and the position is relative to the parent. A control
  // without text has no text field, and the state at the end of a line depends on the kind.
  EXPECT_NE(dump.find("window \"main\" text=\"top\" 10,10 400x300\n"
                      "  window \"panel\" 0,0 200x100\n"
                      "    check \"remember\" text=\"Remember\" 5,5 100x20 checked=1\n"
                      "    combobox \"nettype\" 5,30 100x20 hidden items=0 sel=-1\n"),
            std::string::npos)
      << dump;
  // A path may leave out levels in between: the short form and the full one through "panel" find
  // the same window.
  EXPECT_EQ(driver_->Find("main/remember"), check.window());
  EXPECT_EQ(driver_->Find("main/panel/remember"), check.window());
}

TEST_F(UiControlsTest, KeysReachTheControlsHostWhichMayEatThem) {
  TestHost host("conf_edit_in");
  auto* input = Make<MessageInput>(&host, kClassRichEdit, kIidRichEdit, 0, 300, 60);
  ASSERT_NE(input, nullptr);
  // The window sends on Enter and on Alt+S: the keys never reach the text.
  host.handler = [](uint32_t m, WParam wp, LParam lp, LResult*) {
    // Returning true eats the key. Bit 29 of lparam is set in a key message while Alt is held
    // down, so the test on it keeps a system key S without Alt from matching.
    return (m == kWmKeyDown && wp == kVkReturn) || (m == kWmSysKeyDown && wp == 'S' && (lp & 0x20000000) != 0);
  };
  ASSERT_TRUE(driver_->Type("main/conf_edit_in", "hi"));
  ASSERT_TRUE(driver_->PressKey("main/conf_edit_in", Qt::Key_Return));
  ASSERT_TRUE(driver_->PressKey("main/conf_edit_in", Qt::Key_S, /*control=*/false, /*alt=*/true));
  EXPECT_EQ(input->Window()->Text(), "hi");
  EXPECT_EQ(host.Of(kWmKeyDown).size(), 3u);  // h, i, Enter
  EXPECT_EQ(host.Of(kWmSysKeyDown).size(), 1u);
  // An unhandled key goes on into the control.
  host.handler = nullptr;
  ASSERT_TRUE(driver_->PressKey("main/conf_edit_in", Qt::Key_Return));
  // The same key that was eaten before now adds a line break, so it was the handler that kept it
  // out.
  EXPECT_EQ(input->Window()->Text(), "hi\n");
}

TEST_F(UiControlsTest, ListBoxReportsClicksAndDoubleClicksToItsWindow) {
  TestHost host("noticelist");
  auto* list = Make<ListBoxControl>(&host, kClassMessageListBox, kIidUiEngineWindow, 0, 200, 120);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->AddString("<text><font color=\"0,0,117\">first</font></text>"), 0);
  EXPECT_EQ(list->AddString("second"), 1);
  EXPECT_EQ(list->ItemText(0), "first");
  EXPECT_TRUE(list->SetItemData(1, 9));
  EXPECT_EQ(list->GetItemData(1), 9u);
  ASSERT_TRUE(driver_->ChooseListBox("main/noticelist", 1));
  EXPECT_EQ(list->GetCurSel(), 1);
  // The window text of a list box follows its selection.
  EXPECT_EQ(list->Window()->Text(), "second");
  // The braces make a list of one element with the value 1; round brackets would make one element
  // of value 0.
  EXPECT_EQ(CommandCodes(), std::vector<uint16_t>{1});
  EXPECT_TRUE(list->DeleteString(0));
  // One item is left after the first deletion, so index 5 is out of range and the refused call
  // leaves the count at 1.
  EXPECT_FALSE(list->DeleteString(5));
  EXPECT_EQ(list->Count(), 1);
}

TEST_F(UiControlsTest, AQuitPostedBeforeTheLoopRunsEndsItAtOnce) {
  // The quit is posted before the loop starts, and the events processed in between must not
  // swallow it. If it were lost, the loop would wait for another quit; its number, 9, is what the
  // loop returns.
  ws_.PostQuitMessage(9);
  driver_->ProcessEvents();
  EXPECT_EQ(engine_->RunMessageLoop(), 9);
}

}  // namespace
}  // namespace miravo
