// The owners and access lists the agent and its installer give folders and
// files, and which folders it trusts, as SDDL text: Wine keeps no owner or
// list for files, but builds and reads descriptors in memory as Windows does.
#include "platform/win32/private_acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/service_setup.h"

namespace velto::platform::win32 {
namespace {

// The text as the system reads it back from the descriptor it made of it.
std::string canonical(const std::string& sddl) {
  auto sd = Descriptor::fromSddl(sddl);
  EXPECT_TRUE(sd.ok()) << sddl << ": " << sd.error().message();
  if (!sd) return {};
  auto text = sd->sddl();
  EXPECT_TRUE(text.ok()) << sddl;
  return text ? *text : std::string();
}

TEST(PrivateAcl, DescriptorsAsTheSystemReadsThem) {
  const ProcessAccount system{SidLocalSystem, true};
  const ProcessAccount networkService{SidNetworkService, false};
  const ProcessAccount elevatedUser{"S-1-5-21-1-2-3-1001", true};
  const ProcessAccount standardUser{"S-1-5-21-1-2-3-1002", false};
  struct Case {
    const char* what;
    std::string built;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"the service's private folders as SYSTEM", privateSddl(system), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      // NetworkService may not make the administrators owner of what it makes.
      {"as NetworkService", privateSddl(networkService),
       "O:NSD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;NS)"},
      {"as an elevated administrator", privateSddl(elevatedUser),
       "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)"},
      {"as a standard user", privateSddl(standardUser),
       "O:S-1-5-21-1-2-3-1002D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1002)"},
      {"data folder, LocalSystem", dataFolderSddl(""), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"data folder, NetworkService", dataFolderSddl(SidNetworkService),
       "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;NS)"},
      {"install folder, LocalSystem", installFolderSddl(""),
       "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"},
      {"install folder, NetworkService", installFolderSddl(SidNetworkService),
       "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;NS)(A;OICI;0x1200a9;;;BU)"},
      {"config.yaml, LocalSystem", configFileSddl({}), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {"config.yaml, NetworkService", configFileSddl({SidNetworkService}),
       "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;NS)"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical(c.built), c.want) << c.what;
}

enum class Verdict { Trusted, Owner, Writer, NoList };

// The verdict a reason gives; names of accounts depend on the system's
// language, the shape of the reason does not.
Verdict verdictOf(const std::string& reason) {
  if (reason.empty()) return Verdict::Trusted;
  if (reason.rfind("belongs to ", 0) == 0) return Verdict::Owner;
  if (reason.rfind("may be changed by ", 0) == 0) return Verdict::Writer;
  if (reason.rfind("has no access list", 0) == 0) return Verdict::NoList;
  ADD_FAILURE() << "unexpected reason: " << reason;
  return Verdict::Trusted;
}

TEST(PrivateAcl, FoldersOnlyTheTrustedMayChange) {
  const std::vector<std::string> localSystem = {"SY", "BA", SidLocalSystem};
  const std::vector<std::string> networkService = {"SY", "BA", SidNetworkService};
  // Wine's user, as its file system reports owners.
  const std::vector<std::string> wineUser = {"SY", "BA", "S-1-5-21-0-0-0-1000"};
  using enum Verdict;
  struct Case {
    const char* what;
    const char* sddl;
    std::vector<std::string> trusted;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {"made by the service", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", localSystem, Trusted},
      {"owned by SYSTEM", "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", localSystem, Trusted},
      {"readable by the users", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", localSystem, Trusted},
      {"a denial changes nothing", "O:BAD:P(D;OICI;FA;;;WD)(A;OICI;FA;;;SY)", localSystem, Trusted},
      {"creators of what is inside", "O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;FA;;;CO)", localSystem, Trusted},
      // A user made it first and kept it.
      {"owned by a user", "O:S-1-5-21-1-2-3-1002D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", localSystem, Owner},
      // An administrator made it by hand: it inherits what ProgramData gives
      // the users, who may then put files in it.
      {"made under ProgramData without a list",
       "O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)(A;CIID;DCLCRPCR;;;BU)",
       localSystem, Writer},
      {"users may change the list", "O:BAD:P(A;OICI;FA;;;SY)(A;;WD;;;BU)", localSystem, Writer},
      {"users may write (generic)", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;GW;;;AU)", localSystem, Writer},
      // The installer's folder for NetworkService: the service's account
      // trusts it, SYSTEM does not (NetworkService wrote there).
      {"NetworkService's data folder for NetworkService",
       "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;NS)", networkService, Trusted},
      {"NetworkService's data folder for SYSTEM", "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;NS)",
       localSystem, Writer},
      {"made by NetworkService", "O:NSD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;NS)", networkService, Trusted},
      {"made by NetworkService, for SYSTEM", "O:NSD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;NS)", localSystem,
       Owner},
      // What Wine reports for folders of mode 0700, 0755 and 0777.
      {"Wine, 0700", "O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)", wineUser, Trusted},
      {"Wine, 0755",
       "O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)(A;OICI;0x1200a9;;;WD)", wineUser,
       Trusted},
      {"Wine, 0777",
       "O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)(A;OICI;0x1301ff;;;WD)", wineUser,
       Writer},
  };
  for (const Case& c : cases) {
    auto sd = Descriptor::fromSddl(c.sddl);
    ASSERT_TRUE(sd.ok()) << c.what << ": " << sd.error().message();
    const std::string reason = untrustedBecause(sd->get(), c.trusted);
    EXPECT_EQ(verdictOf(reason), c.want) << c.what << ": " << reason;
  }
  // No list at all: everyone may do anything (made by hand, since Wine's
  // SDDL parser reads NO_ACCESS_CONTROL as an empty list).
  SECURITY_DESCRIPTOR open;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  auto admins = Descriptor::fromSddl("O:BA");
  ASSERT_TRUE(admins.ok());
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&open, admins->owner(), FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  EXPECT_EQ(verdictOf(untrustedBecause(&open, localSystem)), NoList);

  // An account the system cannot name is named by its SID.
  auto foreign = Descriptor::fromSddl("O:S-1-5-21-1-2-3-1002D:P(A;OICI;FA;;;SY)");
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(untrustedBecause(foreign->get(), localSystem), "belongs to S-1-5-21-1-2-3-1002");
}

}  // namespace
}  // namespace velto::platform::win32
