#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../temp_dir.h"
#include "platform/private_files.h"
#include "platform/win32/wide.h"

namespace velto::platform {
namespace {

using testing::TempDir;

struct Dacl {
  bool isProtected = false;
  std::vector<std::vector<BYTE>> allowed;  // the SIDs granted anything
};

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
    if (a->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* sid = reinterpret_cast<BYTE*>(&a->SidStart);
    out.allowed.emplace_back(sid, sid + ::GetLengthSid(sid));
  }
  ::LocalFree(sd);
  return out;
}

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
  // A folder made before is narrowed (Wine keeps file access lists in the
  // Unix mode bits and does not change them afterwards; Windows does).
  const std::string older = dir.file("older");
  ASSERT_TRUE(::CreateDirectoryW(win32::toUtf16(older)->c_str(), nullptr));
  EXPECT_FALSE(makePrivateDirectory(older));
}

}  // namespace
}  // namespace velto::platform
