// YAML texts of the deployment files as JSON trees, and JSON trees written as block-style YAML
// (the form of the files kept in deploy/kubernetes).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/result/result.h"

namespace taskweave::test::deploy {

// Every document of the text; a plain scalar reads as null, a bool, an integer, a float or a
// string as YAML 1.2 resolves it, a quoted one always as a string.
Result<std::vector<nlohmann::json>> ParseYamlDocuments(std::string_view text);

// One document as YAML: keys in the tree's order, two-space indents, a string quoted whenever
// it could read as anything but that string.
std::string WriteYaml(const nlohmann::json& tree);

}  // namespace taskweave::test::deploy
