/*
 * Pins the exact codes and texts that the error module produces. The first test fills table rows
 * through New, the second covers the parameter error and its single formatting pass, and the third
 * checks the fixed errors and how Is tells them apart. Codes are written as plain numbers, so
 * renumbering a constant in the header makes a test fail.
 */
#include "pkg/function-repository/errmsg/errmsg.h"

#include <gtest/gtest.h>

namespace taskweave::function_repository::errmsg {
namespace {

// Arguments are chosen to show their order: New(4106, 3, 2) must print 3 as the version size and 2
// as the limit. A new table row needs a case here, as nothing compares this list with the table
// itself.
TEST(RepoErrorTable, EveryRowFilled) {
  struct Case {
    // Held by value because New returns a temporary.
    ZdError err;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {New(4101), 4101, "the function name already exists. rename your function"},
      {New(4102), 4102, "the alias name already exists. rename your alias"},
      {New(4103), 4103,
       "total routing weight is not 100. check the routing weight. the sum of the values is 100"},
      {New(4104, "bad"), 4104, "bad. check input parameters"},
      {New(4105), 4105, "this version is occupied by an alias. remove the mapping first"},
      {New(4106, 3, 2), 4106,
       "the version size [3] is larger than max config size [2]. delete or resize"},
      {New(4107, 5, 4), 4107,
       "the tenant layer size [5] is larger than the maximum config size [4]. consult the "
       "administrator"},
      {New(4108, 7), 4108,
       "the maximum layer version number is larger than the config num [7]. check input "
       "parameters"},
      {New(4109, 32), 4109,
       "the number of triggers exceeds the upper limit [32]. delete or resize the limit"},
      {New(4111, 10), 4111,
       "the number of existing function alias is greater than the set value [10]. delete or "
       "resize the limit"},
      {New(4112, 3), 4112,
       "layer version 3 has been bound to the function. please unbind it before performing the "
       "operation"},
      {New(4115, "f"), 4115, "function [f] is not found. check input parameters"},
      {New(4116, "f", "3"), 4116, "function [f] version [3] is not found. check input parameters"},
      {New(4117, "f", "a"), 4117,
       "functionName [f] and aliasName [a] do not exist. check input parameters"},
      {New(4118, "t1"), 4118, "trigger [t1] is not found. check input parameters"},
      {New(4119, "L"), 4119, "layer [L] not found. check input parameters"},
      {New(4123), 4123, "the page information is out of the query range. check input parameters"},
      {New(4124), 4124, "trigger path is repeated. check input parameters"},
      {New(4125), 4125, "duplicated compatibleRuntimes exists. check input parameters"},
      {New(4126), 4126, "compatible runtime is invalid. check input parameters"},
      {New(4134), 4134, "revisionID is not the same"},
      {New(121052), 121052, "request body is not a valid JSON object"},
      {New(121057, "t1"), 121057, "trigger [t1] is not found. check input parameters"},
      // No row: the empty format, which prints its operands as Sprint does.
      {New(4999), 4999, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Code(), c.code);
    // The code is streamed so that a mismatch names its row.
    EXPECT_EQ(c.err.Error(), c.text) << c.code;
  }
}

TEST(RepoErrorTable, ParamErrorFormatsOnce) {
  EXPECT_EQ(NewParamError("the number of function reference layers cannot exceed %d", 5).Error(),
            "the number of function reference layers cannot exceed 5. check input parameters");
  // A "%" in an argument is kept; in the format it is a verb even without arguments.
  EXPECT_EQ(NewParamError("invalid name %s", "50%d").Error(),
            "invalid name 50%d. check input parameters");
  // After "100", the formatter reads "% d" as one verb, a space flag followed by d. No argument is
  // left for it, so it prints "%!d(MISSING)" and carries on with "one", the rest of "done".
  EXPECT_EQ(NewParamError("100% done").Error(), "100%!d(MISSING)one. check input parameters");
  EXPECT_EQ(NewParamError("x").Code(), 4104);
}

TEST(RepoErrorTable, FixedErrorsAreRecognised) {
  struct Case {
    // A reference is enough here, since the accessors return objects that outlive the test.
    const ZdError& err;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {KVNotExist(), 122001, "KV not exist in etcd"},
      {EtcdError(), 122002, "etcd internal error"},
      {TransactionFailed(), 122003, "etcd transaction failed"},
      {UnmarshalFailed(), 122004, "failed to unmarshal"},
      {MarshalFailed(), 122005, "failed to marshal"},
      {VersionOrAliasEmpty(), 122006, "version or alias name is empty"},
      {ResourceIDEmpty(), 122007, "resource ID is empty"},
      {PageSizeZero(), 4123, "page size cannot be 0"},
      {TenantInfoNotExist(), 122008, "tenantInfo does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Code(), c.code);
    EXPECT_EQ(c.err.Error(), c.text);
    // Converting to a plain Error must keep both code and text, otherwise Is could not match it.
    EXPECT_TRUE(Is(c.err.AsError(), c.err));
  }
  // Comparing addresses proves that repeated calls return the same object and do not build a new
  // one.
  EXPECT_EQ(&KVNotExist(), &KVNotExist());
  // The same code with another text is another error: 4123 has two.
  EXPECT_FALSE(Is(New(4123).AsError(), PageSizeZero()));
  // Here the text is equal and the code is not, the reverse of the check above; together they show
  // that neither part is enough alone.
  EXPECT_FALSE(Is(Error("KV not exist in etcd"), KVNotExist()));
}

}  // namespace
}  // namespace taskweave::function_repository::errmsg
