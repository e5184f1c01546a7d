/*
 * Loads the admin configuration in stages, any of which ends the load with its error: read the
 * file, decode the JSON, check the fields, then turn the configured apps into a lookup table of
 * opened secrets. The table is filled locally and put into the Config only after every app has
 * passed, so a caller gets a complete record or an error. The accessors replace settings left at 0
 * with defaults.
 */
#include "pkg/admin/config/config.h"

#include "pkg/admin/validator/validator.h"
#include "pkg/common/crypto/keystore.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/utils/file.h"

namespace taskweave::admin::config {
namespace {

using validator::Validation;

bool IsMask(std::string_view s) {
  if (s.size() != 4) return false;
  for (char c : s) {
    if (c != '0' && c != '1') return false;
  }
  return true;
}

// Covers the checks that validator tags express; LoadConfig itself checks the health port, the
// masks and repeated ids. The index becomes part of the field path, so a first app without a
// tenant is reported as Config.Identity.Apps[0].TenantID.
Status Check(const Config& c) {
  Validation v("Config");
  v.Field("Server.Port", c.Serving.Port, "required,max=65535")
      .Field("Server.ReadTimeout", c.Serving.ReadTimeout, "required")
      .Field("Server.WriteTimeout", c.Serving.WriteTimeout, "required")
      .Field("Server.BodyLimit", std::string_view(c.Serving.BodyLimit), "required")
      .Field("CLIVersion", std::string_view(c.CLIVersion), "required");
  for (std::size_t i = 0; i < c.Ident.Apps.size(); ++i) {
    const App& a = c.Ident.Apps[i];
    const std::string at = "Identity.Apps[" + std::to_string(i) + "].";
    v.Field(at + "AppID", std::string_view(a.AppID), "required")
        .Field(at + "AppSecret", std::string_view(a.AppSecret), "required")
        .Field(at + "TenantID", std::string_view(a.TenantID), "required")
        .Field(at + "BusinessID", std::string_view(a.BusinessID), "required");
  }
  return v.Result();
}

}  // namespace

const Credential* Credentials::Find(std::string_view appID) const {
  auto it = byID_.find(appID);
  return it == byID_.end() ? nullptr : &it->second;
}

// The cap of 365 days applies before the multiplication, so a huge setting cannot overflow: 0
// gives 300000, and anything above 31536000 seconds gives 31536000000.
std::int64_t Config::AuthWindowMillis() const {
  const std::uint64_t s = Ident.AuthWindow == 0 ? kDefaultAuthWindowSeconds : Ident.AuthWindow;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(s, 86400ULL * 365)) * 1000;
}

std::uint16_t Config::HealthPort() const {
  const std::uint64_t p = Serving.HealthPort == 0 ? kDefaultHealthPort : Serving.HealthPort;
  // The narrowing keeps the value of a loaded Config, as LoadConfig refuses ports above 65535.
  return static_cast<std::uint16_t>(p);
}

Result<common::utils::SecretBuffer> OpenWithWorkKey(std::string_view cipher) {
  return common::crypto::OpenWithWorkKey(cipher);
}

Result<Config> LoadConfig(const std::string& path, const SecretOpener& open) {
  auto text = common::utils::ReadFile(path);
  if (!text) return Fail(text.error());
  Config c;
  if (auto st = common::jsoncodec::UnmarshalInto(*text, c); !st) return Fail(st.error());
  if (auto st = Check(c); !st) return Fail(st.error());
  if (c.Serving.HealthPort > 65535) return Fail("invalid server.health_port");
  auto apps = std::make_shared<Credentials>();
  for (const App& a : c.Ident.Apps) {
    // Add would silently keep the first entry of an id, so a repeat has to be caught before it.
    if (apps->Find(a.AppID) != nullptr) return Fail("repeated app id " + a.AppID);
    if (!a.Privilege.empty() && !IsMask(a.Privilege)) {
      return Fail("invalid privilege of app " + a.AppID + ": four characters of 0 and 1 expected");
    }
    auto secret = open(a.AppSecret);
    if (!secret) {
      return Fail("failed to decipher the secret of app " + a.AppID + ": " + secret.error().Text());
    }
    if (secret->empty()) return Fail("empty secret of app " + a.AppID);
    apps->Add(Credential{a.AppID, std::move(*secret), a.TenantID, a.BusinessID, a.ProductID,
                         a.Privilege.empty() ? std::string(kNoPrivilege) : a.Privilege});
  }
  c.Apps = std::move(apps);
  // The enciphered texts are not needed once opened.
  for (App& a : c.Ident.Apps) common::utils::Cleanse(a.AppSecret);
  return c;
}

}  // namespace taskweave::admin::config
