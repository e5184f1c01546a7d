/*
 * Turns each route's request into repository calls and their outcome into one reply. A handler
 * returns at the first step that fails, because that step has already answered through the
 * Responder. Create and update send the configuration first and the package second, since the
 * upload carries the revision id that the configuration call returned. The upload's outcome
 * arrives in a callback, so the Responder moves into shared ownership and the reply is sent from
 * there. A failed upload after a create has the new function deleted, while after an update the
 * new configuration stays.
 */
#include "pkg/admin/function/function.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "pkg/admin/innererr/innererr.h"
#include "pkg/admin/model/function.h"
#include "pkg/admin/router/answer.h"
#include "pkg/admin/router/formfile.h"
#include "pkg/admin/service/accessor/accessor.h"
#include "pkg/admin/service/repo/repo.h"
#include "pkg/admin/validator/validator.h"
#include "pkg/common/jsoncodec/reader.h"
#include "pkg/common/jsoncodec/text.h"
#include "pkg/common/jsoncodec/writer.h"
#include "pkg/common/logger/log.h"

namespace taskweave::admin::function {
namespace {

namespace hs = common::httpserver;
namespace json = common::jsoncodec;
using common::logger::GetLogger;

// Compared exactly with the record's StorageType; any other value, an empty one included, makes
// create and update upload a package.
constexpr std::string_view kStorageLocal = "local";

void Empty(hs::Responder& r, int status) { router::AnswerEmpty(r, status); }
void JSON(hs::Responder& r, std::string body) { router::AnswerJSON(r, std::move(body)); }
void Failed(hs::Responder& r, const Error& err) { router::AnswerError(r, err); }

// A key that is absent and a key with an empty value both give "", so what follows cannot tell
// them apart.
std::string QueryOr(const hs::Request& req, std::string_view key) {
  return req.QueryValue(key).value_or("");
}

// The form keys of the function records and how their texts enter JSON.
enum class Kind { kText, kNumber, kObject };
// The table is also the filter: a form key that is not listed, such as "tenantId", does not reach
// the record. "layers" is missing because BindFunction parses it separately. The kind decides on
// quoting, so minInstance=1 becomes "minInstance":"1" while cpu=300 becomes "cpu":300.
const std::map<std::string_view, Kind>& FormKeys() {
  // Built once, on the first call, which C++ makes safe between threads, and only read afterwards.
  // The keys view string literals, so views of them stay valid for the whole run.
  static const std::map<std::string_view, Kind> keys{
      {"name", Kind::kText},
      {"runtime", Kind::kText},
      {"reversedConcurrency", Kind::kNumber},
      {"description", Kind::kText},
      {"handler", Kind::kText},
      {"cpu", Kind::kNumber},
      {"memory", Kind::kNumber},
      {"timeout", Kind::kNumber},
      {"environment", Kind::kObject},
      {"customResources", Kind::kObject},
      {"tags", Kind::kObject},
      {"minInstance", Kind::kText},
      {"maxInstance", Kind::kText},
      {"concurrentNum", Kind::kText},
      {"poolType", Kind::kText},
      {"hookHandler", Kind::kObject},
      {"extendedHandler", Kind::kObject},
      {"extendedTimeout", Kind::kObject},
      {"storageType", Kind::kText},
      {"codePath", Kind::kText},
      {"revisionId", Kind::kText},
  };
  return keys;
}

// A form's fields as the JSON object of the record's keys (the first value of a key counts);
// "layers" comes back apart.
Result<std::string> FormAsJSON(const std::vector<hs::MultipartField>& fields, std::string& layers) {
  std::string out = "{";
  // Holds views of the table's keys rather than of the fields' names, so they do not depend on the
  // form.
  std::set<std::string_view> seen;
  for (const auto& f : fields) {
    if (f.name == "layers") {
      // An empty "layers" does not count as the first value here: the first one with text wins.
      if (layers.empty()) layers = f.value;
      continue;
    }
    auto key = FormKeys().find(f.name);
    // The key is marked as seen before its value is looked at. With "cpu=" followed by "cpu=300"
    // the second is therefore skipped as a repeat, and cpu is left out altogether.
    if (key == FormKeys().end() || !seen.insert(key->first).second) continue;
    // An empty number or object would leave "cpu": with nothing behind it, which is not JSON, so
    // the key is left out and the record keeps its default. An empty text is kept as "".
    if (f.value.empty() && key->second != Kind::kText) continue;
    // The text starts as "{", so a size above 1 means that a member is already there and a comma
    // is due.
    if (out.size() > 1) out += ',';
    json::AppendString(out, key->first);
    out += ':';
    if (key->second == Kind::kText) {
      json::AppendString(out, f.value);
    } else {
      // The value is spliced in unquoted, so it must be a complete JSON document by itself;
      // otherwise a text like 1,"name":"x" would add a member of its own. Whether it fits the
      // record's field is left to UnmarshalInto.
      if (!json::detail::CheckDocument(f.value)) {
        return Fail("invalid value of form field " + f.name + ": " + f.value);
      }
      out += f.value;
    }
  }
  out += '}';
  return out;
}

// Binds a create or update body by its content type; layers: the form's "layers" text.
template <class T>
Status BindBody(const hs::Request& req, T& record, std::string& layers) {
  const std::string_view ct = req.Header("Content-Type").value_or("");
  // A prefix match, so parameters such as a charset may follow. layers stays empty on this path,
  // and the record keeps the layers it bound from the body. A request without a Content-Type goes
  // on as a form.
  if (ct.starts_with("application/json")) return json::UnmarshalInto(req.body, record);
  auto fields = router::FormFields(req);
  if (!fields) return Fail(fields.error());
  auto text = FormAsJSON(*fields, layers);
  if (!text) return Fail(text.error());
  return json::UnmarshalInto(*text, record);
}

Status CheckTimeout(const validator::Validator& rules, std::string_view record,
                    std::uint64_t timeout) {
  // The text before "~" names the rule and the text after it is the message the caller gets. With
  // a limit of 30, both 0 and 30 pass and 31 is refused.
  return validator::Validation(record, rules)
      .Field("Timeout", timeout, "timeout~Function timeout is out of range")
      .Result();
}

// Gives a copy of the id stored with the request under kTempFileKey, or "" if there is none. The
// upload calls pass it on to name the package.
std::string TempFile(const hs::Request& req) {
  const auto* id = req.ValueAs<std::string>(router::kTempFileKey);
  return id == nullptr ? std::string() : *id;
}

// Binds the identity; on failure logs the line and answers 400 with no body.
std::optional<model::Header> Identity(const hs::Request& req, hs::Responder& r,
                                      std::string_view line) {
  return router::BindIdentity(req, r, line);
}

// A null result means that the reply has already been sent, so the caller must return without
// touching the Responder again.
service::repo::Interface* Repo(const router::Services& s, hs::Responder& r) {
  service::repo::Interface* repo = s.Repo();
  if (repo == nullptr) {
    innererr::WriteError(r.Reply(), innererr::kInternalError, "no repository client");
    r.Send();
  }
  return repo;
}

// The size of the file part must be the size the signature covered.
bool DigestMatches(const hs::Request& req, const std::string& digest) {
  const std::string_view ct = req.Header("Content-Type").value_or("");
  // Only a multipart body has a file part to measure, so other bodies pass.
  if (!ct.starts_with("multipart/")) return true;
  // The sizes are compared as texts, so "05" does not match "5". An absent size equals no digest,
  // not even an empty one.
  return router::UploadedSize(req) == std::optional<std::string>(digest);
}

// Binds and checks a create or update body, and its form's "layers"; a failure is answered
// (500 with the bad-request error; a "layers" text that is no list: 400 with no body on update).
template <class T>
bool BindFunction(const validator::Validator& rules, const hs::Request& req, hs::Responder& r,
                  const model::Header& head, T& rec, std::string_view recordName,
                  std::string_view bindLine, bool layersRefusedWith400) {
  std::string layers;
  Status st = BindBody(req, rec, layers);
  // Runs only on a record that was bound, so st keeps the first failure and one block answers for
  // both steps.
  if (st) st = CheckTimeout(rules, recordName, rec.Timeout);
  if (!st) {
    GetLogger().Errorf(bindLine, st.error().Text(), head.TraceID);
    innererr::WriteError(r.Reply(), innererr::BadRequest(st.error()));
    r.Send();
    return false;
  }
  // Empty for a JSON body and for a form without layers; rec.Layers then stays as BindBody left
  // it.
  if (layers.empty()) return true;
  // The form carries the list as JSON text: ["l1","l2"] gives two layers, while l1,l2 is refused.
  auto list = json::Unmarshal<std::vector<std::string>>(layers);
  if (!list) {
    GetLogger().Errorf("failed to parse function request layer, err: %s, traceID: %s",
                       list.error().Text(), head.TraceID);
    if (layersRefusedWith400) {
      Empty(r, 400);
    } else {
      innererr::WriteError(r.Reply(), innererr::BadRequest(list.error()));
      r.Send();
    }
    return false;
  }
  rec.Layers = std::move(*list);
  return true;
}

// The repository's configuration update names one version record: a plain name or a URN
// without a version stands for the function's "$latest".
std::string UpdateReference(const model::Header& head, std::string_view urn) {
  // The number of colons tells the forms apart. For business B and tenant T, "f" has none and
  // becomes zd:cn:B:T:function:f:$latest. The URN zd:cn:B:T:function:f has five and only gains the
  // version. With six the version is already there, and that text, like one with any other count,
  // passes unchanged.
  const auto colons = std::count(urn.begin(), urn.end(), ':');
  if (colons == 0) return service::accessor::FunctionURN(head, urn, "$latest");
  if (colons == 5) return std::string(urn) + ":$latest";
  return std::string(urn);
}

}  // namespace

void createFunction(const router::Services& s, hs::Request& req, hs::Responder r) {
  auto head = Identity(req, r, "failed to bind create function header, err: %s");
  if (!head) return;
  model::CreateFunctionRequest rec;
  if (!BindFunction(s.Rules(), req, r, *head, rec, "CreateFunctionRequest",
                    "failed to bind create function request, err: %s, traceID: %s",
                    /*layersRefusedWith400=*/false)) {
    return;
  }
  // Set after the body is bound, so the identity from the headers replaces whatever the binding
  // left there.
  rec.Head = *head;
  const std::string digest(req.Header("X-File-Digest").value_or(""));
  const bool upload = rec.StorageType != kStorageLocal;
  // Comes before the create, so a mismatch seen here costs no repository call and leaves nothing
  // to undo. A package still on its way can also turn out wrong later, which then shows in the
  // upload's callback.
  if (upload && !DigestMatches(req, digest)) {
    innererr::WriteError(r.Reply(), innererr::kBadRequest,
                         "file size does not match X-File-Digest");
    return r.Send();
  }
  auto* repo = Repo(s, r);
  if (repo == nullptr) return;
  // Must finish before the upload starts, because the upload needs the revision id from its
  // result.
  auto created = repo->CreateFunction(rec);
  if (!created) {
    GetLogger().Errorf("failed to create function, err: %s", created.error().Text());
    return Failed(r, created.error());
  }
  if (!upload) return JSON(r, model::EncodeGetFunctionResponse(*created));
  // The package passes through without a thread waiting for it: the rest runs when the
  // repository has answered, on the thread that learns it.
  auto answer = std::make_shared<hs::Responder>(std::move(r));
  // The callback may run after this handler has returned, so head, name and the failure lookup are
  // taken by value and req is not used inside. The services are held by reference and must outlive
  // the upload.
  repo->UploadFunctionAsync(
      {*head, rec.Name, digest, "", TempFile(req), created->Func.RevisionID},
      [&s, answer, head = *head, name = rec.Name,
       why = router::UploadFailureLater(req)](Result<model::GetFunctionResponse> uploaded) {
        // The reply describes the function as the upload left it, not as the create returned it.
        if (uploaded) return JSON(*answer, model::EncodeGetFunctionResponse(*uploaded));
        // A package that failed on its way in says why, rather than the broken upload.
        if (auto failed = why()) uploaded = Fail(*failed);
        GetLogger().Errorf("failed to upload function, err: %s", uploaded.error().Text());
        // The client again: the admin may be stopping, its client going with this upload.
        service::repo::Interface* repo = s.Repo();
        // Without a client the function cannot be deleted and stays; the log line records that,
        // and the caller still gets the upload's error.
        if (repo == nullptr) {
          GetLogger().Errorf("failed to delete function %s after its failed upload, err: %s", name,
                             "no repository client");
          return Failed(*answer, uploaded.error());
        }
        // No function stays without its code: the one just made goes again.
        repo->DeleteFunctionAsync(
            {head, name, "$latest"}, [answer, head, name, err = uploaded.error()](
                                         Result<model::DeleteFunctionResponse> undone) {
              if (undone) {
                GetLogger().Warnf("deleted function %s after its failed upload, traceID: %s", name,
                                  head.TraceID);
              } else {
                GetLogger().Errorf("failed to delete function %s after its failed upload, err: %s",
                                   name, undone.error().Text());
              }
              // Answered whether or not the delete worked, and with the upload's error, since that
              // is what the caller's request failed on. Waiting for the delete means the attempt
              // is over by the time the caller sees the failure.
              Failed(*answer, err);
            });
      });
}

// Works like createFunction up to the upload, but has no undo: when the upload fails, the
// configuration already written stays in force and the caller gets the error.
void updateFunction(const router::Services& s, hs::Request& req, hs::Responder r) {
  auto head = Identity(req, r, "failed to bind request header, err: %s");
  if (!head) return;
  model::UpdateFunctionRequest rec;
  if (!BindFunction(s.Rules(), req, r, *head, rec, "UpdateFunctionRequest",
                    "failed to bind update function request, err: %s, traceID: %s",
                    /*layersRefusedWith400=*/true)) {
    return;
  }
  rec.Head = *head;
  // The path names the function; this replaces any URN that the body bound.
  rec.FunctionURN = std::string(req.Param("urn"));
  const std::string digest(req.Header("X-File-Digest").value_or(""));
  const bool upload = rec.StorageType != kStorageLocal;
  if (upload && !DigestMatches(req, digest)) {
    innererr::WriteError(r.Reply(), innererr::kBadRequest,
                         "file size does not match X-File-Digest");
    return r.Send();
  }
  auto* repo = Repo(s, r);
  if (repo == nullptr) return;
  // Two references are needed. The copy carries the versioned one for the configuration call,
  // while the upload below uses the caller's own text: for "f" the code goes to /functions/f/code.
  model::UpdateFunctionRequest cfg = rec;
  cfg.FunctionURN = UpdateReference(*head, rec.FunctionURN);
  auto updated = repo->UpdateFunction(cfg);
  if (!updated) {
    GetLogger().Errorf("failed to update function, err: %s", updated.error().Text());
    return Failed(r, updated.error());
  }
  if (!upload) return JSON(r, model::EncodeGetFunctionResponse(*updated));
  auto answer = std::make_shared<hs::Responder>(std::move(r));
  repo->UploadFunctionAsync(
      {*head, rec.FunctionURN, digest, "", TempFile(req), updated->Func.RevisionID},
      [answer, why = router::UploadFailureLater(req)](Result<model::GetFunctionResponse> uploaded) {
        if (uploaded) return JSON(*answer, model::EncodeGetFunctionResponse(*uploaded));
        // If the package itself failed on its way in, that reason replaces the upload's error in
        // both the log and the reply.
        if (auto failed = why()) uploaded = Fail(*failed);
        GetLogger().Errorf("failed to upload function, err: %s", uploaded.error().Text());
        Failed(*answer, uploaded.error());
      });
}

void getFunction(const router::Services& s, hs::Request& req, hs::Responder r) {
  auto head = Identity(req, r, "failed to bind get function header, err: %s");
  if (!head) return;
  const std::string version = QueryOr(req, "qualifier");
  // Checked before the repository is asked. No qualifier, "$latest" and "3" pass; "Up" and a text
  // of 33 letters are refused.
  if (!validator::IsFuncVersion(version)) {
    GetLogger().Errorf("failed to bind get function query, err: %s", "invalid qualifier");
    innererr::WriteError(r.Reply(), innererr::kBadRequest, "Function URN/name is error!");
    // Has to follow WriteError, because a bad-request error otherwise goes out as 500, as it does
    // in the create and update handlers.
    r.Reply().status = 400;
    return r.Send();
  }
  auto* repo = Repo(s, r);
  if (repo == nullptr) return;
  auto f = repo->GetFunction({*head, std::string(req.Param("urn")), version});
  if (!f) {
    GetLogger().Errorf("failed to get function, err: %s, traceID: %s", f.error().Text(),
                       head->TraceID);
    return Failed(r, f.error());
  }
  JSON(r, model::EncodeGetFunctionResponse(*f));
}

void deleteFunction(const router::Services& s, hs::Request& req, hs::Responder r) {
  auto head = Identity(req, r, "failed to bind delete function header, err: %s");
  if (!head) return;
  auto* repo = Repo(s, r);
  if (repo == nullptr) return;
  // The qualifier goes on unchecked, unlike in getFunction: "Any" reaches the repository as it is.
  auto d = repo->DeleteFunction({*head, std::string(req.Param("urn")), QueryOr(req, "qualifier")});
  if (!d) {
    GetLogger().Errorf("failed to delete function, err: %s, traceID: %s", d.error().Text(),
                       head->TraceID);
    return Failed(r, d.error());
  }
  JSON(r, "{}");
}

void publishFunction(const router::Services& s, hs::Request& req, hs::Responder r) {
  auto head = Identity(req, r, "failed to bind publish function header, err: %s");
  if (!head) return;
  model::PublishFunctionRequest rec;
  // The body is read as JSON whatever its Content-Type. An empty body does not parse and gets 400
  // with no body.
  if (auto st = json::UnmarshalInto(req.body, rec); !st) {
    GetLogger().Errorf("failed to bind publish function body, err: %s, traceID: %s",
                       st.error().Text(), head->TraceID);
    return Empty(r, 400);
  }
  // Identity and URN are set after the parse, so the headers and the path win over the body.
  rec.Head = *head;
  rec.FunctionURN = std::string(req.Param("urn"));
  auto* repo = Repo(s, r);
  if (repo == nullptr) return;
  auto f = repo->PublishFunction(rec);
  if (!f) {
    GetLogger().Errorf("failed to publish function, err: %s, traceID: %s", f.error().Text(),
                       head->TraceID);
    return Failed(r, f.error());
  }
  JSON(r, model::EncodeGetFunctionResponse(*f));
}

void getFunctionList(const router::Services& s, hs::Request& req, hs::Responder r) {
  auto head = Identity(req, r, "failed to bind get function list header, err: %s");
  if (!head) return;
  auto* repo = Repo(s, r);
  if (repo == nullptr) return;
  // The paging values stay texts and are not checked here; an absent one goes on as "".
  auto l = repo->GetFunctionList({*head, QueryOr(req, "name"), QueryOr(req, "qualifier"),
                                  QueryOr(req, "pageIndex"), QueryOr(req, "pageSize")});
  if (!l) {
    GetLogger().Errorf("failed to get function list, err: %s, traceID: %s", l.error().Text(),
                       head->TraceID);
    return Failed(r, l.error());
  }
  std::string body;
  // The repository's list is passed on as JSON text without being bound to a record. Blanks
  // between its members are dropped: {"code":0, "message":""} leaves as {"code":0,"message":""}.
  json::AppendRaw(body, l->Body.text);
  JSON(r, std::move(body));
}

void getFunctionVersion(const router::Services& s, hs::Request& req, hs::Responder r) {
  auto head = Identity(req, r, "failed to bind get function versions header, err: %s");
  if (!head) return;
  auto* repo = Repo(s, r);
  if (repo == nullptr) return;
  // Takes the URN as the path gives it, without the "$latest" that UpdateReference would add.
  auto v = repo->GetFunctionVersions(
      {*head, std::string(req.Param("urn")), QueryOr(req, "pageIndex"), QueryOr(req, "pageSize")});
  if (!v) {
    GetLogger().Errorf("failed to get function versions, err: %s, traceID: %s", v.error().Text(),
                       head->TraceID);
    return Failed(r, v.error());
  }
  JSON(r, json::Marshal(*v));
}

// The services parameter has its full name here because s holds the repository's result.
void getService(const router::Services& services, hs::Request& req, hs::Responder r) {
  auto head = Identity(req, r, "failed to bind request header, err: %s");
  if (!head) return;
  auto* repo = Repo(services, r);
  if (repo == nullptr) return;
  auto s = repo->GetService({*head, std::string(req.Param("urn"))});
  if (!s) {
    GetLogger().Errorf("failed to get service, err: %s, traceID: %s", s.error().Text(),
                       head->TraceID);
    return Failed(r, s.error());
  }
  JSON(r, json::Marshal(*s));
}

}  // namespace taskweave::admin::function
