/*
 * Runs makePrivateDirectory and writeFileAtomically against the file system and reads the
 * resulting access lists back. daclOf copies the granted SIDs out of a path's list and grants
 * looks for a well-known account among them, so the tests compare accounts rather than whole
 * lists. One test covers a new folder and an older one that is kept; the other opens a folder to
 * everyone first and expects it to be moved aside and replaced.
 */
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../temp_dir.h"
#include "platform/private_files.h"
#include "platform/win32/private_acl.h"
#include "platform/win32/wide.h"

namespace velto::platform {
namespace {

using testing::TempDir;

struct Dacl {
  bool isProtected = false;
  std::vector<std::vector<BYTE>> allowed;  // the SIDs granted anything
};

// acl points into the block that sd owns, so the SIDs are copied before LocalFree releases it. A
// null acl skips the loop and leaves allowed empty.
Dacl daclOf(const std::string& path) {
  Dacl out;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  auto w = win32::toUtf16(path);
  EXPECT_EQ(::GetNamedSecurityInfoW(w->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                    nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) continue;
    auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Entries of other types are skipped: a denial grants nothing, and some types place the SID
    // elsewhere.
    if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // SidStart is only the first four bytes of a SID of variable length, so GetLengthSid gives the
    // end: 12 bytes for SYSTEM, 16 for the users group.
    auto* sid = reinterpret_cast<BYTE*>(&a->SidStart);
    out.allowed.emplace_back(sid, sid + ::GetLengthSid(sid));
  }
  ::LocalFree(sd);
  return out;
}

// Matches the exact SID, whatever rights the entry gives; membership of one group in another is
// not followed.
bool grants(const Dacl& d, WELL_KNOWN_SID_TYPE type) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  ::CreateWellKnownSid(type, nullptr, sid, &size);
  for (const auto& s : d.allowed) {
    if (::EqualSid(const_cast<BYTE*>(s.data()), sid)) return true;
  }
  return false;
}

TEST(PrivateFilesWin, TheFolderIsClosedToOrdinaryUsers) {
  TempDir dir;
  const std::string data = dir.file("ProgramData\\velto-etl");
  // A returned error tests as true, so ASSERT_FALSE demands success.
  ASSERT_FALSE(makePrivateDirectory(data));
  const std::string state = data + "\\update-state.json";
  ASSERT_FALSE(writeFileAtomically(state, "{}"));
  // The folder and what is written inside it.
  for (const std::string& p : {data, state}) {
    const Dacl d = daclOf(p);
    EXPECT_TRUE(grants(d, WinLocalSystemSid)) << p;
    EXPECT_FALSE(grants(d, WinBuiltinUsersSid)) << p;
    EXPECT_FALSE(grants(d, WinAuthenticatedUserSid)) << p;
    EXPECT_FALSE(grants(d, WinWorldSid)) << p;
  }
  // A folder this account made before, with what it holds, is used as it is.
  const std::string older = dir.file("older");
  ASSERT_TRUE(::CreateDirectoryW(win32::toUtf16(older)->c_str(), nullptr));
  testing::writeAll(older + "\\crash-history.json", "{}");
  EXPECT_FALSE(makePrivateDirectory(older));
  EXPECT_TRUE(testing::exists(older + "\\crash-history.json"));
}

// Names in the folder that start with `prefix`.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(testing::fsPath(dir))) {
    const auto u8 = e.path().filename().u8string();
    // u8string may return char8_t text, which std::string takes only byte by byte.
    const std::string name(u8.begin(), u8.end());
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(PrivateFilesWin, AFolderOthersMayChangeIsNotUsedAsFound) {
  TempDir dir;
  const std::string data = dir.file("velto-etl");
  // Made first by someone who left it open to everyone, with a planted
  // history (Wine keeps such a list as the mode bits, 0777).
  auto open = win32::Descriptor::fromSddl("D:(A;OICI;FA;;;WD)");
  ASSERT_TRUE(open.ok());
  auto wdata = win32::toUtf16(data);
  ASSERT_TRUE(::CreateDirectoryW(wdata->c_str(), nullptr));
  ASSERT_EQ(::SetNamedSecurityInfoW(wdata->data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    open->dacl(), nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Checks the setup itself: the later check that this grant is gone means nothing unless it was
  // there.
  ASSERT_TRUE(grants(daclOf(data), WinWorldSid));
  testing::writeAll(data + "\\crash-history.json", R"({"backup_path":"C:\\Users\\Public\\evil.exe"})");

  ASSERT_FALSE(makePrivateDirectory(data));
  EXPECT_FALSE(testing::exists(data + "\\crash-history.json"));
  EXPECT_FALSE(grants(daclOf(data), WinWorldSid));
  // Moved aside as found, not deleted: it is evidence.
  const auto aside = namesStartingWith(dir.path(), "velto-etl.untrusted-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(testing::exists(dir.file(aside[0] + "\\crash-history.json")));

  // The new folder is kept from now on.
  testing::writeAll(data + "\\crash-history.json", "{}");
  ASSERT_FALSE(makePrivateDirectory(data));
  EXPECT_TRUE(testing::exists(data + "\\crash-history.json"));
  // Still one: a second call on a folder that is already private moves nothing.
  EXPECT_EQ(namesStartingWith(dir.path(), "velto-etl.untrusted-").size(), 1u);
}

}  // namespace
}  // namespace velto::platform
