/*
 * Keeps settings, remembered accounts and per-user lists in small XML files. A typical call takes
 * a lock, loads a document, looks up or edits elements and saves before the lock goes. Lookups
 * that find nothing give an element whose IsValid() is false, so chains of ChildByName need no
 * null checks. The process shares one StoreState: SetUser picks the folder that UserPath and the
 * org and friends texts then use, while the secret store opens on first need. Passwords pass
 * through that store before SetPassword accepts them.
 */
#include "core/store/local_store.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/file_ops.h"
#include "base/mutex.h"
#include "core/util/file_locks.h"
#include "core/util/paths.h"
#include "core/xml/xml_document.h"
#include "core/xml/xml_element.h"
#include "platform/secret/password.h"
#include "platform/secret/secret_store.h"

namespace miravo {
namespace {

constexpr char kLocalCfg[] = "\\local.cfg";
constexpr char kUidCfg[] = "\\uid.cfg";
constexpr char kFriendsCfg[] = "\\friends.cfg";
constexpr char kOrgCfg[] = "\\org.cfg";
// The sub-folders of a user's folder. wire format: do not renumber
constexpr const char* kUserFolders[] = {"\\tempxml", "\\tempfiles", "\\temppic", "\\notice", "\\syslog", "\\conflog"};

// local.cfg and uid.cfg hold passwords (protected, but still nobody else's business).
constexpr mode_t kSecretFileMode = 0600;
constexpr mode_t kUserFolderMode = 0700;

// Process-wide state. The user folder under UserFolderLock, the secret store under
// GlobalFileLock.
struct StoreState {
  std::string user_folder;  // empty: no user yet
  std::string key_path;     // empty: the default
  std::unique_ptr<SecretStore> secrets;  // null until opened; tried again on each use
};

StoreState& State() {
  // Allocated once and never deleted, so a thread still running at process exit does not meet a
  // destroyed object.
  static StoreState* const state = new StoreState;
  return *state;
}

// The name keeps the leading backslash of the other relative paths: uid 42 gives "\42", and adding
// kFriendsCfg gives "\42\friends.cfg".
std::string UserFolderName(uint32_t uid) { return "\\" + std::to_string(uid); }

// The first element the text parses to, in `holder`; null when the text does not parse
// whole or holds no element.
XmlElement* ParseElement(std::string_view text, std::unique_ptr<XmlElement>* holder) {
  *holder = XmlElement::NewRoot();
  // The returned element belongs to `holder`, so the caller must keep `holder` alive for as long
  // as it uses the pointer.
  if (!(*holder)->Parse(text)) return nullptr;
  XmlElement* element = (*holder)->FirstChildElement();
  return element->IsValid() ? element : nullptr;
}

// Whether the text parses whole into at least nothing harmful: a check before a file's
// content is replaced by it.
bool ParsesWhole(std::string_view text) {
  std::unique_ptr<XmlElement> probe = XmlElement::NewRoot();
  return probe->Parse(text);
}

// Under GlobalFileLock.
const SecretStore* SecretsLocked() {
  StoreState& state = State();
  // A failed open leaves the pointer null, so a key that turns up later is picked up without a
  // restart. The result may be used only while the lock is held, because SetSecretKeyPath destroys
  // the store under that same lock.
  if (state.secrets == nullptr) {
    const std::string path = state.key_path.empty() ? SecretStore::DefaultKeyPath() : state.key_path;
    if (!path.empty()) state.secrets = SecretStore::Open(path);
  }
  return state.secrets.get();
}

// The caller holds GlobalFileLock. An empty `inner` means that "ver" sits on the outer element
// itself, as in friends.cfg; org.cfg has one version in each of two inner elements.
uint32_t VersionOf(const std::string& path, std::string_view outer, std::string_view inner) {
  XmlDocument doc(path);
  if (!doc.Load()) return 0;
  XmlElement* element = doc.Root()->ChildByName(outer);
  if (!inner.empty()) element = element->ChildByName(inner);
  return element->Attribute("ver").AsUnsigned();
}

std::string LoadUserText(const char* file, std::string_view root_name) {
  // UserPath takes UserFolderLock again while it is held here, so this relies on a lock that one
  // thread may enter twice.
  ScopedLock lock(UserFolderLock());
  XmlDocument doc(LocalStore::UserPath(file));
  if (!doc.Load()) return "";
  return doc.Root()->ChildByName(root_name)->ToString();
}

bool SaveUserText(const char* file, std::string_view text) {
  // The text is parsed once into a throwaway tree, because the real document is cleared before the
  // insert; bad text must be turned down before that point.
  if (!ParsesWhole(text)) return false;
  ScopedLock lock(UserFolderLock());
  XmlDocument doc(LocalStore::UserPath(file));
  (void)doc.Load();  // a missing file is a new one; the load only brings the mark along
  // Drops the old elements; without this the new text would be added beside them.
  doc.Root()->Clear();
  (void)doc.Root()->InsertXml(text);
  return doc.Save();
}

}  // namespace

// ---- local.cfg ----

std::string LocalStore::ReadSection(std::string_view section) {
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(AppPath(kLocalCfg));
  (void)doc.Load();  // whatever parsed counts
  return doc.Root()->ChildByName("cfg")->ChildByName(section)->ToString();
}

bool LocalStore::WriteSection(std::string_view element_text) {
  std::unique_ptr<XmlElement> holder;
  const XmlElement* fresh = ParseElement(element_text, &holder);
  if (fresh == nullptr) return false;
  // Held from load to save, so that two threads writing different sections cannot each save a copy
  // that lacks the other's change.
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(AppPath(kLocalCfg));
  (void)doc.Load();  // missing or unreadable: an empty document
  XmlElement* cfg = doc.Root()->ChildByName("cfg");
  if (!cfg->IsValid()) cfg = doc.Root()->AddChild("cfg");
  // The new element's own name picks the section: text such as <hotkey a="1"/> replaces "hotkey"
  // under "cfg" and touches no other section.
  XmlElement* section = cfg->ChildByName(fresh->NameView());
  if (!section->IsValid()) section = cfg->AddChild(fresh->NameView());
  (void)section->AssignIfValid(fresh);
  return doc.Save(kSecretFileMode);
}

std::string LocalStore::SetAsideDamagedSettings(std::string* why) {
  ScopedLock lock(GlobalFileLock());
  const std::string path = AppPath(kLocalCfg);
  std::string text;
  // The raw text is read besides the parsed document because only it can tell a blank file from
  // one with some other content.
  if (path.empty() || !ReadFileToString(path, &text)) return "";
  const char* reason = nullptr;
  XmlDocument doc(path);
  // The root is the first top-level element: what the readers take "cfg" from and what a
  // save keeps.
  if (!doc.Load()) {
    reason = "does not parse";
  } else if (doc.Root()->FirstChildElement()->NameView() == "cfg") {
    // The parse test comes first, so a file that has a "cfg" start but is cut short still counts
    // as damaged.
    return "";
  } else if (text.find_first_not_of(" \t\r\n", doc.has_bom() ? 3 : 0) == std::string::npos) {
    // A byte-order mark takes three bytes and is skipped before looking for content: a mark
    // followed by "\r\n" is empty, while <other/> falls through to the last reason.
    reason = "is empty";
  } else {
    reason = "has no cfg root";
  }
  std::string aside = path + ".damaged";
  std::error_code ec;
  // rename replaces an existing target, so a free name is sought first to keep earlier damaged
  // copies: with ".damaged" and ".damaged.2" present, the result is ".damaged.3". Passing `ec`
  // keeps exists() from throwing; an error reads as "not there" and ends the loop.
  for (int n = 2; std::filesystem::exists(aside, ec); ++n) aside = path + ".damaged." + std::to_string(n);
  // `why` is filled only after the move has succeeded, so a caller never gets a reason without a
  // path.
  if (std::rename(path.c_str(), aside.c_str()) != 0) return "";
  if (why != nullptr) *why = reason;
  return aside;
}

// ---- uid.cfg ----

uint32_t LocalStore::FindUid(std::string_view attribute, std::string_view value) {
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(AppPath(kUidCfg));
  (void)doc.Load();
  XmlElement* uids = doc.Root()->ChildByName("uids");
  for (XmlElement* e = uids->FirstChildElement(); e->IsValid(); e = e->NextSiblingElement()) {
    const XmlAttribute& a = e->Attribute(attribute);
    // present() separates a missing attribute from an empty one: a search for "" does not match
    // entries that lack the attribute.
    if (e->NameView() == "uid" && a.present() && a.ValueView() == value) return e->Attribute("uid").AsUnsigned();
  }
  return 0;
}

std::string LocalStore::UidListText() {
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(AppPath(kUidCfg));
  (void)doc.Load();
  return doc.Root()->ChildByName("uids")->ToString();
}

std::string LocalStore::GetPassword(uint32_t uid) {
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(AppPath(kUidCfg));
  (void)doc.Load();
  return doc.Root()->ChildByName("uids")->ChildByNumber("uid", uid)->Attribute("pwd").ValueOrEmpty();
}

bool LocalStore::SetPassword(uint32_t uid, std::string_view stored) {
  // Empty passes this check because it is the request to remove the password.
  if (!stored.empty() && !SecretStore::IsProtected(stored)) return false;
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(AppPath(kUidCfg));
  // Unlike RememberAccount, a failed load ends the call: this method changes only an existing
  // entry and must not create the file.
  if (!doc.Load()) return false;
  XmlElement* entry = doc.Root()->ChildByName("uids")->ChildByNumber("uid", uid);
  if (!entry->IsValid()) return false;
  if (stored.empty()) {
    (void)entry->RemoveAttribute("pwd");
  } else {
    (void)entry->SetAttribute("pwd", stored);
  }
  return doc.Save(kSecretFileMode);
}

bool LocalStore::RememberPassword(uint32_t uid, std::string_view plain) {
  const std::string stored = ProtectPassword(plain);
  // The empty test matters: SetPassword would take "" as a request to remove, so a failed
  // protection would erase the password already stored.
  return !stored.empty() && SetPassword(uid, stored);
}

bool LocalStore::RememberAccount(std::string_view user_name, std::string_view euindex, uint32_t uid) {
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(AppPath(kUidCfg));
  (void)doc.Load();
  XmlElement* uids = doc.Root()->ChildByName("uids");
  if (!uids->IsValid()) uids = doc.Root()->AddChild("uids");
  // An existing entry is reused and only three attributes are set, so its "pwd" survives a renewed
  // login.
  XmlElement* entry = uids->ChildByNumber("uid", uid);
  if (!entry->IsValid()) entry = uids->AddChild("uid");
  (void)entry->SetAttribute("UserName", user_name);
  (void)entry->SetAttribute("euindex", euindex);
  (void)entry->SetAttributeNumber("uid", uid);
  return doc.Save(kSecretFileMode);
}

// ---- versions ----

uint32_t LocalStore::FriendsVersion(uint32_t uid) {
  ScopedLock lock(GlobalFileLock());
  // The path is built from the given uid, not through UserPath, so this works before SetUser and
  // for a user who is not the current one.
  return VersionOf(AppPath(UserFolderName(uid) + kFriendsCfg), "friends", "");
}

uint32_t LocalStore::OrgInnerVersion(uint32_t uid) {
  ScopedLock lock(GlobalFileLock());
  return VersionOf(AppPath(UserFolderName(uid) + kOrgCfg), "organization", "inneraccount");
}

uint32_t LocalStore::OrgOuterVersion(uint32_t uid) {
  ScopedLock lock(GlobalFileLock());
  return VersionOf(AppPath(UserFolderName(uid) + kOrgCfg), "organization", "outeraccount");
}

bool LocalStore::WriteXmlFile(const std::string& path, std::string_view xml_text) {
  if (path.empty() || !ParsesWhole(xml_text)) return false;
  ScopedLock lock(GlobalFileLock());
  // The document is never loaded, so nothing of the old file, its byte-order mark included,
  // reaches the new one.
  XmlDocument doc(path);
  (void)doc.Root()->InsertXml(xml_text);
  return doc.Save();
}

// ---- the current user ----

void LocalStore::SetUser(uint32_t uid) {
  ScopedLock lock(UserFolderLock());
  StoreState& state = State();
  // Set before the folders are made, so the user becomes current even if mkdir fails. The user's
  // folder must be made before the sub-folders, since mkdir creates no parents; one that exists
  // already is left as it is.
  state.user_folder = AppPath(UserFolderName(uid));
  (void)mkdir(state.user_folder.c_str(), kUserFolderMode);
  for (const char* sub : kUserFolders) (void)mkdir(JoinPath(state.user_folder, sub).c_str(), kUserFolderMode);
}

void LocalStore::ClearUser() {
  ScopedLock lock(UserFolderLock());
  State().user_folder.clear();
}

std::string LocalStore::UserPath(std::string_view relative) {
  ScopedLock lock(UserFolderLock());
  const std::string& folder = State().user_folder;
  // The literal is a backslash and the digit 0, not a NUL character: "\org.cfg" becomes
  // "\0\org.cfg", joined to an empty base rather than to the application folder.
  if (folder.empty()) return JoinPath("", std::string("\\0") + std::string(relative));
  return JoinPath(folder, relative);
}

std::string LocalStore::LoadOrgText() { return LoadUserText(kOrgCfg, "organization"); }
std::string LocalStore::LoadFriendsText() { return LoadUserText(kFriendsCfg, "friends"); }
bool LocalStore::SaveOrgText(std::string_view xml_text) { return SaveUserText(kOrgCfg, xml_text); }
bool LocalStore::SaveFriendsText(std::string_view xml_text) { return SaveUserText(kFriendsCfg, xml_text); }

// ---- secrets ----

std::string LocalStore::ProtectPassword(std::string_view plain) {
  ScopedLock lock(GlobalFileLock());
  const SecretStore* secrets = SecretsLocked();
  // Protect runs with the lock still held, which keeps the store from being replaced during the
  // call.
  return secrets != nullptr ? secrets->Protect(plain) : std::string();
}

std::string LocalStore::RevealRememberedPassword(std::string_view stored) {
  ScopedLock lock(GlobalFileLock());
  const SecretStore* secrets = SecretsLocked();
  // Without a key the older scrambled form can still be read.
  if (secrets == nullptr) return SecretStore::IsProtected(stored) ? std::string() : UnscramblePassword(stored);
  std::string plain;
  SecretForm form;
  // `form` tells how the text was stored. Text in neither form comes back as kPlain and is refused
  // below, whereas RevealProxyPassword does not ask for the form and hands such text on.
  if (!secrets->Reveal(stored, &plain, &form)) return "";
  // Older versions stored only the scrambled form: text in neither form is damage.
  return form == SecretForm::kPlain ? std::string() : plain;
}

std::string LocalStore::RevealProxyPassword(std::string_view stored) {
  ScopedLock lock(GlobalFileLock());
  const SecretStore* secrets = SecretsLocked();
  // A protected value that does not open is no password: its sealed text never goes to
  // the proxy.
  if (secrets == nullptr) {
    if (SecretStore::IsProtected(stored)) return std::string();
    const std::string unscrambled = UnscramblePassword(stored);
    // An empty result means the text was not in the scrambled form, so it is taken as typed and
    // returned unchanged.
    return unscrambled.empty() ? std::string(stored) : unscrambled;
  }
  std::string plain;
  if (!secrets->Reveal(stored, &plain)) return std::string();
  return plain;
}

void LocalStore::SetSecretKeyPath(const std::string& path) {
  ScopedLock lock(GlobalFileLock());
  StoreState& state = State();
  state.key_path = path;
  // Dropping the open store makes the next SecretsLocked call open the new path; otherwise the old
  // key would stay in use.
  state.secrets.reset();
}

}  // namespace miravo
