/*
 * Runs SpecUnchanged over a table in which the desired spec stays fixed and each row supplies
 * another existing spec. Rows that match show what the comparison tolerates, and the others each
 * show a difference it must report.
 */
#include "pkg/worker-manager/poolmanager/compare.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace taskweave::worker_manager::poolmanager {
namespace {

using nlohmann::json;

TEST(DeploymentSpecCompare, Table) {
  // Holds both optional fields, such as replicas and fsGroup, and plain ones, such as
  // containerPort and readOnly, because the two kinds behave differently when the existing side
  // lacks them.
  const json desired = json::parse(R"({"replicas":2,"template":{"spec":{
      "terminationGracePeriodSeconds":30,"securityContext":{"fsGroup":1002},
      "containers":[{"name":"worker","ports":[{"containerPort":8080}],
        "resources":{"limits":{"cpu":"500m","memory":"512Mi"}},
        "volumeMounts":[{"name":"a","mountPath":"/a","readOnly":true}]}]}}})");
  struct Case {
    const char* name;
    // Often only a fragment of a spec: texts, lists and objects left out are not compared, so a
    // row needs just the fields it is about.
    const char* existing;
    bool unchanged;
  };
  // In the quantity row "0.5" CPU equals "500m", and 536870912 equals 512Mi, as 512 * 1048576
  // gives that number. Replicas may be absent, but once the existing side sets 3 it is compared
  // with 2. Where readOnly or containerPort is absent it counts as false or 0, which differs from
  // true and 8080. minReadySeconds works the other way round: 5 is compared with the desired
  // side's absent value, taken as 0.
  const std::vector<Case> cases = {
      {"identical", R"({"replicas":2,"template":{"spec":{"terminationGracePeriodSeconds":30,
          "securityContext":{"fsGroup":1002},"containers":[{"name":"worker","ports":[{"containerPort":8080}],
          "resources":{"limits":{"cpu":"500m","memory":"512Mi"}},
          "volumeMounts":[{"name":"a","mountPath":"/a","readOnly":true}]}]}}})",
       true},
      {"optional pointers absent on the existing side are ignored",
       R"({"template":{"spec":{"containers":[{"name":"worker","ports":[{"containerPort":8080}],
          "volumeMounts":[{"name":"a","mountPath":"/a","readOnly":true}]}]}}})",
       true},
      {"quantities by value", R"({"template":{"spec":{"containers":[{"name":"worker",
          "ports":[{"containerPort":8080}],"resources":{"limits":{"cpu":"0.5","memory":"536870912"}},
          "volumeMounts":[{"name":"a","mountPath":"/a","readOnly":true}]}]}}})",
       true},
      {"another replica count", R"({"replicas":3})", false},
      {"a text that differs", R"({"template":{"spec":{"containers":[{"name":"runtime"}]}}})",
       false},
      {"list lengths differ",
       R"({"template":{"spec":{"containers":[{"name":"worker"},{"name":"x"}]}}})", false},
      {"a plain boolean the existing side lacks is false",
       R"({"template":{"spec":{"containers":[{"name":"worker","ports":[{"containerPort":8080}],
          "volumeMounts":[{"name":"a","mountPath":"/a"}]}]}}})",
       false},
      {"a plain number the existing side lacks is 0",
       R"({"template":{"spec":{"containers":[{"name":"worker","ports":[{}],
          "volumeMounts":[{"name":"a","mountPath":"/a","readOnly":true}]}]}}})",
       false},
      {"a field only the existing side sets", R"({"minReadySeconds":5})", false},
      {"a quantity that differs", R"({"template":{"spec":{"containers":[{"name":"worker",
          "ports":[{"containerPort":8080}],"resources":{"limits":{"cpu":"600m"}},
          "volumeMounts":[{"name":"a","mountPath":"/a","readOnly":true}]}]}}})",
       false},
  };
  for (const Case& tc : cases) {
    // The existing spec comes first; the comparison is not symmetric, so swapping the arguments
    // would change results.
    EXPECT_EQ(SpecUnchanged(json::parse(tc.existing), desired), tc.unchanged) << tc.name;
  }
}

}  // namespace
}  // namespace taskweave::worker_manager::poolmanager
