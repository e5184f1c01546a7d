// twkeygen: writes a complete set of test key files (key components, work keys, building-block
// key material, certificates, the shared HTTPS directory) into a directory and prints the
// environment settings that make the platform's programs use them:
//
//   eval "$(twkeygen -out /tmp/keys)"
//
// With -seal NAME it instead seals standard input with the work key NAME of the key files the
// environment names (as exported above) and prints the sealed value:
//
//   printf %s "$secret" | twkeygen -seal dbai-vae
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/flags/flagset.h"
#include "test/support/keys/keys.h"

namespace flags = taskweave::common::flags;
namespace keys = taskweave::test::support::keys;

int main(int argc, char** argv) {
  flags::FlagSet fs(argc > 0 ? argv[0] : "twkeygen", flags::FlagSet::ErrorHandling::kExitOnError);
  std::string out;
  fs.StringVar(&out, "out", "", "directory to write the key files into");
  std::string seal;
  fs.StringVar(&seal, "seal", "", "seal standard input with this work key and print the value");
  (void)fs.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!seal.empty()) {
    const std::string plain{std::istreambuf_iterator<char>(std::cin),
                            std::istreambuf_iterator<char>()};
    const std::string key = taskweave::common::crypto::GetWorkKey(seal);
    if (key.empty()) {
      std::fprintf(stderr, "twkeygen: no work key %s in the key files of the environment\n",
                   seal.c_str());
      flags::Exit(1);
    }
    auto sealed = taskweave::common::crypto::Encrypt(plain, key);
    if (!sealed) {
      std::fprintf(stderr, "twkeygen: %s\n", sealed.error().Text().c_str());
      flags::Exit(1);
    }
    std::printf("%s\n", sealed->c_str());
    flags::Exit(0);
  }
  if (out.empty()) {
    std::fputs("twkeygen: -out is required\n", stderr);
    flags::Exit(2);
  }
  auto fixture = keys::WriteFixture(out);
  if (!fixture) {
    std::fprintf(stderr, "twkeygen: %s\n", fixture.error().c_str());
    flags::Exit(1);
  }
  for (const auto& [name, value] : fixture->Environment()) {
    std::printf("export %s='%s'\n", name.c_str(), value.c_str());
  }
  std::printf("# CA %s, server %s (key value %s), client %s (key value %s)\n",
              fixture->certs.caCert.c_str(), fixture->certs.serverCert.c_str(),
              fixture->certs.serverKeyValue.c_str(), fixture->certs.clientCert.c_str(),
              fixture->certs.clientKeyValue.c_str());
  flags::Exit(0);
}
