/*
 * Checks against a real listener on a loopback port that a process handle obtained before the hook
 * is installed answers through it, and gives an empty answer again once the installed object is
 * destroyed.
 */
#include "agent/bindings.h"

#include <gtest/gtest.h>

#include "sys/ps/testutil/listener.h"

namespace orv::agent::detail {
namespace {

TEST(AgentProcessBindings, ProcessHandlesAnswerThroughTheInstalledLookupUntilItIsDropped) {
  auto l = sys::ps::testutil::Listener::Start({"127.0.0.1:0"});
  ASSERT_TRUE(l->Ok()) << l->Err();
  auto [p, err] = provider::ps::FindProcess(l->Pid());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(p->TCPBindings(0, false), "") << "nothing installed yet";
  {
    auto installed = installProcessBindings("", 1);
    EXPECT_EQ(p->TCPBindings(0, false), l->Addrs()[0]);
  }
  EXPECT_EQ(p->TCPBindings(0, false), "") << "the previous hook is back";
}

}  // namespace
}  // namespace orv::agent::detail
