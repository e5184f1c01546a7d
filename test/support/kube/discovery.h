// The kinds of object the fake API server keeps, and its discovery documents: "/api", "/apis"
// and each group version's resource list, as a client such as a command-line tool reads them
// to map a manifest's apiVersion and kind to a resource path.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace taskweave::test::support::kube {

struct Kind {
  const char* plural;
  const char* kind;
  const char* apiVersion;  // "v1" for the core group, else "group/version"
  bool namespaced;
  const char* shortName;     // "" when none
  const char* subresources;  // space-separated: "status scale"
};

std::span<const Kind> Kinds();
// The kind served under this plural name; none when the server keeps no such objects.
const Kind* FindKind(std::string_view plural);

// The JSON discovery document for a GET of path ("/api", "/api/v1", "/apis",
// "/apis/GROUP/VERSION", and the group's "/apis/GROUP"); none for any other path.
std::optional<std::string> DiscoveryDocument(std::string_view path);

}  // namespace taskweave::test::support::kube
