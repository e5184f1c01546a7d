// The kill signal's owner check on a real etcd: the caller's own instance is signalled, another
// tenant's and a system function's are refused with nothing sent, and without an "etcd" section
// every signal is refused.
#include <gtest/gtest.h>

#include "pkg/admin/function/admin_under_test.h"
#include "pkg/admin/router/relay.h"
#include "pkg/admin/service/accessor/accessor.h"
#include "pkg/admin/service/instancemanager/instancemanager.h"
#include "pkg/common/httpclient/httpclient.h"
#include "test/support/adminbackends/adminbackends.h"
#include "test/support/etcd/etcd_server.h"

namespace taskweave::admin::router {
namespace {

namespace backends = test::support::adminbackends;
namespace im = service::instancemanager;

// Ownership is read from instance keys, so the test writes one key for each situation and then
// asks to signal by id. The id "nobody" has no key.
TEST(AdminOwnerCheckTest, OnlyTheCallersOwnInstancesAreSignalled) {
  auto etcd = test::support::etcd::EtcdServer::Create();
  ASSERT_TRUE(etcd) << etcd.error().Text();
  const std::string route = "/function/0-s-f/version/latest/defaultaz/";
  // The prefix is followed directly by "function/", so substr(1) drops the route's leading slash.
  // The id is the last segment of the key.
  for (const std::string& key :
       {im::InstanceRoutePrefix("T") + route.substr(1) + "mine",
        im::InstanceRoutePrefix("U") + route.substr(1) + "theirs",
        // A system function's instance, whatever tenant it runs under.
        im::InstanceRoutePrefix("T") + "function/0-system-faasscheduler/version/latest/defaultaz/"
                                       "system",
        // A key of another layout under the tenant is no instance.
        im::InstanceRoutePrefix("T") + "odd/theirs"}) {
    // The value is an empty object, so the outcome rests on the key alone.
    auto put = (*etcd)->Etcdctl({"put", key, "{}"});
    ASSERT_TRUE(put) << put.error().Text();
  }
  auto front = backends::Backend::Start();
  ASSERT_TRUE(front) << front.error().Text();
  (*front)->SetReply("POST", "/serverless/v1/posix/instance/kill", {200, "{}", {}});
  common::httpclient::Config hc;
  auto prevAccessor =
      service::accessor::SetForTest(std::make_shared<service::accessor::functionAccessor>(
          common::httpclient::New(hc), (*front)->URL() + "/serverless/v1"));

  // A configuration without an etcd section is no error: NewOwners succeeds and yields a null
  // source.
  config::Config cfg;
  auto none = im::NewOwners(cfg);
  ASSERT_TRUE(none);
  im::SetOwnersForTest(*none);
  EXPECT_EQ(im::Owners(), nullptr);
  // The same configuration with the section filled in must now yield a source that is not null.
  cfg.Etcd.emplace();
  cfg.Etcd->Servers = {(*etcd)->Endpoint()};
  auto st = im::NewOwners(cfg);
  ASSERT_TRUE(st) << st.error().Text();
  im::SetOwnersForTest(*st);
  ASSERT_NE(im::Owners(), nullptr);

  // The admin starts once the accessor and the owners are in place.
  function::AdminUnderTest admin(RelayHandlers(function::TestServices()));
  ASSERT_TRUE(admin.Up());
  const test::support::http::Headers json{{"Content-Type", "application/json"}};
  struct Case {
    std::string id;
    int status;
    std::string body;
    // How many requests the frontend must have received: a refusal has to come before the
    // forwarding, not after it.
    std::size_t sent;
  };
  // "theirs" has a key under tenant U and one of another layout under T, and neither may count as
  // T's instance.
  for (const Case& c :
       {Case{"mine", 200, "{}", 1},
        Case{"theirs", 500, R"({"code":4135,"message":"user permission deny"})", 0},
        Case{"system", 500, R"({"code":4135,"message":"user permission deny"})", 0},
        Case{"nobody", 500, R"({"code":4135,"message":"user permission deny"})", 0}}) {
    SCOPED_TRACE(c.id);
    (*front)->Clear();
    auto r = admin.Send("a", "POST", "/serverless/v1/instance/kill", "",
                        R"({"signal":9,"instanceID":")" + c.id + R"("})", json);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ((*front)->RequestCount(), c.sent);
  }
  // Both settings are process-wide, so they are reset before the etcd server and the fake frontend
  // end with this scope.
  im::SetOwnersForTest(nullptr);
  service::accessor::SetForTest(prevAccessor);
}

}  // namespace
}  // namespace taskweave::admin::router
