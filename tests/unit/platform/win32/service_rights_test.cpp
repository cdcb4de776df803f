// Service control asks only for what the accounts that drive the service are
// given: the service's own account (NetworkService) updates and rolls back
// the service it runs as.
#include "platform/win32/service_rights.h"

#include <gtest/gtest.h>

#include "platform/win32/service_setup.h"

namespace velto::platform::win32 {
namespace {

// What Windows gives authenticated users on the service manager itself.
constexpr DWORD managerRightsOfUsers =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;

constexpr bool within(DWORD asked, DWORD given) { return (asked & ~given) == 0; }

TEST(ServiceRights, WithinWhatTheServicesAccountIsGiven) {
  struct Case {
    const char* what;
    service::Access access;
    DWORD needed;  // by the operations of that access
  };
  const Case cases[] = {
      {"stop, start and wait", service::Access::Control, SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP},
      {"status", service::Access::Query, SERVICE_QUERY_STATUS},
  };
  for (const Case& c : cases) {
    const ServiceRights r = serviceRightsFor(c.access);
    EXPECT_TRUE(within(r.manager, managerRightsOfUsers)) << c.what << std::hex << ": 0x" << r.manager;
    EXPECT_TRUE(within(r.service, ServiceControllerRights)) << c.what << std::hex << ": 0x" << r.service;
    EXPECT_EQ(r.service & c.needed, c.needed) << c.what;
  }
}

}  // namespace
}  // namespace velto::platform::win32
