// Label and field selectors and label validation of the fake API server.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace taskweave::test::support::kube {

// "a=b,c!=d,e in (x,y),f notin (z),g,!h"; an empty selector matches everything; an invalid one
// matches nothing.
bool MatchLabels(std::string_view selector, const nlohmann::json& obj);
// "metadata.name=x,spec.nodeName!=y" over dotted paths (absent fields read as "").
bool MatchFields(std::string_view selector, const nlohmann::json& obj);
// "" when the selector parses, else what is wrong.
std::string ValidateSelector(std::string_view selector);
// "" when metadata.labels are valid keys and values, else the error text.
std::string ValidateLabels(const nlohmann::json& obj);

}  // namespace taskweave::test::support::kube
