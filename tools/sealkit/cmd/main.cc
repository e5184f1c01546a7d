// sealkit: encrypts and decrypts one configuration value with the configuration work key.
//
//   sealkit -encrypt <plain text>      sealkit -decrypt <cipher text>
//
// A value given as "-" is read from standard input (one trailing line end removed), so that a
// secret need not appear on a command line other users can see.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "pkg/common/crypto/cipher.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/flags/flagset.h"

namespace {

namespace crypto = taskweave::common::crypto;
namespace flags = taskweave::common::flags;

std::string ReadStdinValue() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (text.ends_with("\n")) text.pop_back();
  if (text.ends_with("\r")) text.pop_back();
  return text;
}

void Print(const char* what, const std::string& text) {
  std::fputs(what, stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputs(" \n", stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string workKey = crypto::GetWorkKey(crypto::kConfigWorkKey);

  flags::FlagSet fs(argc > 0 ? argv[0] : "sealkit", flags::FlagSet::ErrorHandling::kExitOnError);
  std::string decrypt, encrypt;
  fs.StringVar(&decrypt, "decrypt", "", "cipherText");
  fs.StringVar(&encrypt, "encrypt", "", "plainText");
  (void)fs.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  if (decrypt == "-" || encrypt == "-") {
    std::string value = ReadStdinValue();
    if (decrypt == "-") decrypt = value;
    if (encrypt == "-") encrypt = value;
  }

  if (decrypt.empty() && encrypt.empty()) {
    std::fputs("please enter the correct parameter command \n", stdout);
    flags::Exit(0);
  }
  if (!decrypt.empty()) {
    auto plain = crypto::Decrypt(decrypt, workKey);
    if (plain) {
      Print("decryption result: ", *plain);
    } else {
      Print("decryption failed: ", plain.error().Text());
    }
  }
  if (!encrypt.empty()) {
    auto value = crypto::Encrypt(encrypt, workKey);
    if (value) {
      Print("encryption result: ", *value);
    } else {
      Print("encryption failed: ", value.error().Text());
    }
  }
  flags::Exit(0);
}
