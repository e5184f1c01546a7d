/*
 * Builds the XML request bodies for a bucket's website, logging, lifecycle and notification
 * settings, reads the matching answers, and runs the client operations around them. A set
 * operation refuses a null input and passes the input to doActionWithBucket; the input's trans
 * names the sub-resource and takes its body from the matching Convert function. Gets and deletes
 * go through RunOnSubResource with the same sub-resource name, and an answer's decodeXmlBody fills
 * its configuration base. Notifications take a detour under the S3 schemes, where the answer is
 * read into a record of its own and then converted.
 */
#include "strix/bucket_config.h"

#include <chrono>
#include <cstdio>

#include "strix/call.h"
#include "strix/client.h"

namespace taskweave::strix {
namespace {

XmlWithMd5 WithMd5(std::string data, bool returnMd5) {
  XmlWithMd5 r;
  // Hashed before the move below, which gives the document's text away. When no digest is asked
  // for, md5 keeps its default.
  if (returnMd5) r.md5 = Base64Md5(data);
  r.data = std::move(data);
  return r;
}

// <name>text</name>
void AppendElement(std::string& out, std::string_view name, std::string_view text) {
  // Neither argument is escaped here, so free text has to come through XmlTranscoding first. An
  // empty text still yields the element, which the lifecycle Prefix relies on.
  out += '<';
  out += name;
  out += '>';
  out += text;
  out += "</";
  out += name;
  out += '>';
}

// Leaves the element out for an empty text, so an unset field is absent instead of sent empty. The
// text goes in raw; EscapedIfSet is the counterpart for keys and other free text.
void ElementIfSet(std::string& out, std::string_view name, std::string_view text) {
  if (!text.empty()) AppendElement(out, name, text);
}

void EscapedIfSet(std::string& out, std::string_view name, std::string_view text) {
  if (!text.empty()) AppendElement(out, name, XmlTranscoding(text));
}

// "2024-03-03T00:00:00Z": the UTC day of t, the time of day dropped.
std::string LifecycleDate(TimePoint t) {
  // floor rounds towards the past also before 1970: 1969-12-31 18:00 stays on 1969-12-31, where a
  // truncating cast would move it to 1970-01-01.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT00:00:00Z", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// Redirect is written even when none of its fields is set, while a rule without conditions has no
// Condition element at all.
void RoutingRuleToXml(std::string& out, const RoutingRule& rule) {
  out += "<RoutingRule><Redirect>";
  const Redirect& r = rule.Redirect;
  ElementIfSet(out, "Protocol", r.Protocol);
  ElementIfSet(out, "HostName", r.HostName);
  EscapedIfSet(out, "ReplaceKeyPrefixWith", r.ReplaceKeyPrefixWith);
  EscapedIfSet(out, "ReplaceKeyWith", r.ReplaceKeyWith);
  ElementIfSet(out, "HttpRedirectCode", r.HttpRedirectCode);
  out += "</Redirect>";
  const Condition& c = rule.Condition;
  if (!c.KeyPrefixEquals.empty() || !c.HttpErrorCodeReturnedEquals.empty()) {
    out += "<Condition>";
    EscapedIfSet(out, "KeyPrefixEquals", c.KeyPrefixEquals);
    ElementIfSet(out, "HttpErrorCodeReturnedEquals", c.HttpErrorCodeReturnedEquals);
    out += "</Condition>";
  }
  out += "</RoutingRule>";
}

}  // namespace

// Writes one of two forms: a redirect of all requests, or the index document, error document and
// routing rules, each only when set. With nothing set the root element is left empty.
XmlWithMd5 ConvertWebsiteConfigurationToXml(const BucketWebsiteConfiguration& input,
                                            bool returnMd5) {
  std::string out = "<WebsiteConfiguration>";
  // With a HostName of host-a and an index suffix of index.html, only the redirect to host-a is
  // sent and the suffix is left out.
  if (!input.RedirectAllRequestsTo.HostName.empty()) {
    out += "<RedirectAllRequestsTo>";
    AppendElement(out, "HostName", input.RedirectAllRequestsTo.HostName);
    ElementIfSet(out, "Protocol", input.RedirectAllRequestsTo.Protocol);
    out += "</RedirectAllRequestsTo>";
  } else {
    if (!input.IndexDocument.Suffix.empty()) {
      out += "<IndexDocument>";
      AppendElement(out, "Suffix", XmlTranscoding(input.IndexDocument.Suffix));
      out += "</IndexDocument>";
    }
    if (!input.ErrorDocument.Key.empty()) {
      out += "<ErrorDocument>";
      AppendElement(out, "Key", XmlTranscoding(input.ErrorDocument.Key));
      out += "</ErrorDocument>";
    }
    if (!input.RoutingRules.empty()) {
      out += "<RoutingRules>";
      for (const RoutingRule& rule : input.RoutingRules) RoutingRuleToXml(out, rule);
      out += "</RoutingRules>";
    }
  }
  out += "</WebsiteConfiguration>";
  return WithMd5(std::move(out), returnMd5);
}

// With no target bucket, prefix or grant the document has no LoggingEnabled element, which in the
// S3 API asks for logging to be turned off.
XmlWithMd5 ConvertLoggingStatusToXml(const BucketLoggingStatus& input, bool returnMd5,
                                     bool isStrix) {
  std::string out = "<BucketLoggingStatus>";
  // Agency sits beside LoggingEnabled, not inside it, and does not open that element by itself.
  if (isStrix) EscapedIfSet(out, "Agency", input.Agency);
  if (!input.TargetBucket.empty() || !input.TargetPrefix.empty() || !input.TargetGrants.empty()) {
    out += "<LoggingEnabled>";
    ElementIfSet(out, "TargetBucket", input.TargetBucket);
    EscapedIfSet(out, "TargetPrefix", input.TargetPrefix);
    if (!input.TargetGrants.empty()) {
      out += "<TargetGrants>";
      for (const Grant& g : input.TargetGrants) out += convertGrantToXML(g, isStrix, false);
      out += "</TargetGrants>";
    }
    out += "</LoggingEnabled>";
  }
  out += "</BucketLoggingStatus>";
  return WithMd5(std::move(out), returnMd5);
}

// Writes the rules in list order. Prefix and Status appear even when empty; the timed parts appear
// only with a positive day count or, for transitions and expiration, a set date.
XmlWithMd5 ConvertLifecyleConfigurationToXml(const BucketLifecyleConfiguration& input,
                                             bool returnMd5, bool isStrix) {
  std::string out = "<LifecycleConfiguration>";
  for (const LifecycleRule& rule : input.LifecycleRules) {
    out += "<Rule>";
    EscapedIfSet(out, "ID", rule.ID);
    // An empty prefix is meaningful in a lifecycle rule, where it covers the whole bucket, so the
    // element is never dropped.
    AppendElement(out, "Prefix", XmlTranscoding(rule.Prefix));
    AppendElement(out, "Status", rule.Status);
    for (const Transition& t : rule.Transitions) {
      // Built apart from out so that a transition with neither days nor date can be skipped before
      // its opening tag is written. Days 30 with a date gives Days 30 alone; days 0 with a date
      // gives the date; days 0 without one writes nothing.
      std::string time;
      if (t.Days > 0) {
        AppendElement(time, "Days", std::to_string(t.Days));
      } else if (t.Date != TimePoint{}) {
        AppendElement(time, "Date", LifecycleDate(t.Date));
      } else {
        continue;
      }
      out += "<Transition>";
      out += time;
      AppendElement(out, "StorageClass", storageClassForRequest(t.StorageClass, isStrix));
      out += "</Transition>";
    }
    if (rule.Expiration.Days > 0) {
      out += "<Expiration>";
      AppendElement(out, "Days", std::to_string(rule.Expiration.Days));
      out += "</Expiration>";
    } else if (rule.Expiration.Date != TimePoint{}) {
      out += "<Expiration>";
      AppendElement(out, "Date", LifecycleDate(rule.Expiration.Date));
      out += "</Expiration>";
    }
    for (const NoncurrentVersionTransition& t : rule.NoncurrentVersionTransitions) {
      // Skips this entry alone; the rest of the rule is still written. There is no date to fall
      // back on here.
      if (t.NoncurrentDays <= 0) continue;
      out += "<NoncurrentVersionTransition>";
      AppendElement(out, "NoncurrentDays", std::to_string(t.NoncurrentDays));
      AppendElement(out, "StorageClass", storageClassForRequest(t.StorageClass, isStrix));
      out += "</NoncurrentVersionTransition>";
    }
    if (rule.NoncurrentVersionExpiration.NoncurrentDays > 0) {
      out += "<NoncurrentVersionExpiration>";
      AppendElement(out, "NoncurrentDays",
                    std::to_string(rule.NoncurrentVersionExpiration.NoncurrentDays));
      out += "</NoncurrentVersionExpiration>";
    }
    out += "</Rule>";
  }
  out += "</LifecycleConfiguration>";
  return WithMd5(std::move(out), returnMd5);
}

// Expects bare names such as ObjectCreated:Put. Under the S3 schemes the prefix is added without
// looking, so a name that already has it would come out as s3:s3:ObjectCreated:Put. Names are not
// escaped.
std::string converntEventsToXML(const std::vector<EventType>& events, bool isStrix) {
  std::string out;
  for (const EventType& e : events) {
    out += "<Event>";
    if (!isStrix) out += "s3:";
    out += e;
    out += "</Event>";
  }
  return out;
}

std::string converntFilterRulesToXML(const std::vector<FilterRule>& rules, bool isStrix) {
  // The early return keeps an empty Filter element out of the topic. Otherwise all rules share one
  // Filter, and isStrix must pick the same inner element at both ends.
  if (rules.empty()) return {};
  std::string out = isStrix ? "<Filter><Object>" : "<Filter><S3Key>";
  for (const FilterRule& r : rules) {
    out += "<FilterRule>";
    EscapedIfSet(out, "Name", r.Name);
    EscapedIfSet(out, "Value", r.Value);
    out += "</FilterRule>";
  }
  out += isStrix ? "</Object></Filter>" : "</S3Key></Filter>";
  return out;
}

std::string converntConfigureToXML(const TopicConfiguration& topic, std::string_view openingTag,
                                   bool isStrix) {
  std::string out(openingTag);
  EscapedIfSet(out, "Id", topic.ID);
  AppendElement(out, "Topic", XmlTranscoding(topic.Topic));
  out += converntEventsToXML(topic.Events, isStrix);
  out += converntFilterRulesToXML(topic.FilterRules, isStrix);
  // The closing tag is openingTag with a slash put in after its first character, so openingTag has
  // to be a plain element without attributes. An empty one writes the children unwrapped; the test
  // also matters because substr(1) throws on an empty view.
  if (!openingTag.empty()) {
    out += openingTag.substr(0, 1);
    out += '/';
    out += openingTag.substr(1);
  }
  return out;
}

XmlWithMd5 ConvertNotificationToXml(const BucketNotification& input, bool returnMd5, bool isStrix) {
  std::string out = "<NotificationConfiguration>";
  for (const TopicConfiguration& t : input.TopicConfigurations) {
    out += converntConfigureToXML(t, "<TopicConfiguration>", isStrix);
  }
  out += "</NotificationConfiguration>";
  return WithMd5(std::move(out), returnMd5);
}

// Returns the matching constant, not the received text, so the result is free of the prefix. The
// match is exact, letter case included.
EventType ParseStringToEventType(std::string_view value) {
  for (std::string_view known :
       {ObjectCreatedAll, ObjectCreatedPut, ObjectCreatedPost, ObjectCreatedCopy,
        ObjectCreatedCompleteMultipartUpload, ObjectRemovedAll, ObjectRemovedDelete,
        ObjectRemovedDeleteMarkerCreated}) {
    // The length test comes first and ensures at least three characters for substr(3). For
    // s3:ObjectCreated:Put the size is 20, which is 17 for the bare name plus 3, and the remainder
    // equals ObjectCreatedPut.
    if (value == known || (value.size() == known.size() + 3 && value.substr(0, 3) == "s3:" &&
                           value.substr(3) == known)) {
      return EventType(known);
    }
  }
  return {};
}

GetBucketNotificationOutput convertNotificationFromS3(const getBucketNotificationOutputS3& in) {
  GetBucketNotificationOutput out;
  // The two records share only BaseModel, so this assignment is what carries over the answer's
  // common part, such as the request id.
  static_cast<BaseModel&>(out) = static_cast<const BaseModel&>(in);
  out.TopicConfigurations.reserve(in.TopicConfigurations.size());
  for (const topicConfigurationS3& t : in.TopicConfigurations) {
    TopicConfiguration c;
    c.ID = t.ID;
    c.Topic = t.Topic;
    c.FilterRules = t.FilterRules;
    c.Events.reserve(t.Events.size());
    // An unknown name becomes an empty entry and is not dropped, so Events keeps the answer's
    // length and order and callers have to expect blanks.
    for (const std::string& e : t.Events) c.Events.push_back(ParseStringToEventType(e));
    out.TopicConfigurations.push_back(std::move(c));
  }
  return out;
}

Result<Serialized> SetBucketWebsiteConfigurationInput::trans(bool) {
  Serialized out;
  out.params["website"] = "";
  out.data = BodyData::Text(
      ConvertWebsiteConfigurationToXml(static_cast<const BucketWebsiteConfiguration&>(*this), false)
          .data);
  return out;
}

Result<Serialized> SetBucketLoggingConfigurationInput::trans(bool isStrix) {
  Serialized out;
  out.params["logging"] = "";
  out.data = BodyData::Text(
      ConvertLoggingStatusToXml(static_cast<const BucketLoggingStatus&>(*this), false, isStrix)
          .data);
  return out;
}

Result<Serialized> SetBucketLifecycleConfigurationInput::trans(bool isStrix) {
  Serialized out;
  out.params["lifecycle"] = "";
  // The digest and the text come from one call, so Content-MD5 describes exactly the bytes sent;
  // data must not be changed between here and the body.
  XmlWithMd5 doc = ConvertLifecyleConfigurationToXml(
      static_cast<const BucketLifecyleConfiguration&>(*this), true, isStrix);
  HeaderSet(out.headers, "Content-MD5", std::move(doc.md5));
  out.data = BodyData::Text(std::move(doc.data));
  return out;
}

Result<Serialized> SetBucketNotificationInput::trans(bool isStrix) {
  Serialized out;
  out.params["notification"] = "";
  out.data = BodyData::Text(
      ConvertNotificationToXml(static_cast<const BucketNotification&>(*this), false, isStrix).data);
  return out;
}

// The cast limits decoding to the configuration base; the BaseModel fields are not touched.
taskweave::Status GetBucketWebsiteConfigurationOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, static_cast<BucketWebsiteConfiguration&>(*this));
}
taskweave::Status GetBucketLoggingConfigurationOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, static_cast<BucketLoggingStatus&>(*this));
}
taskweave::Status GetBucketLifecycleConfigurationOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, static_cast<BucketLifecyleConfiguration&>(*this));
}
taskweave::Status GetBucketNotificationOutput::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, static_cast<BucketNotification&>(*this));
}
taskweave::Status getBucketNotificationOutputS3::decodeXmlBody(std::string_view body) {
  return xml::Unmarshal(body, *this);
}

// --- operations ---

Result<BaseModel> StrixClient::SetBucketWebsiteConfiguration(
    SetBucketWebsiteConfigurationInput* input, const extensionOptions& ext) const {
  // Has to come before the lambda, which dereferences input for the bucket and the body.
  if (input == nullptr) return Fail("SetBucketWebsiteConfigurationInput is nil");
  return RunInto<BaseModel>([&](BaseModel& o) {
    return doActionWithBucket("SetBucketWebsiteConfiguration", HTTP_PUT, input->Bucket, *input, &o,
                              ext);
  });
}

Result<GetBucketWebsiteConfigurationOutput> StrixClient::GetBucketWebsiteConfiguration(
    std::string_view bucketName, const extensionOptions& ext) const {
  // The sub-resource must match the parameter that SetBucketWebsiteConfigurationInput::trans sets,
  // or the get would address something else.
  return RunOnSubResource<GetBucketWebsiteConfigurationOutput>(
      *this, "GetBucketWebsiteConfiguration", HTTP_GET, bucketName, "website", ext);
}

Result<BaseModel> StrixClient::DeleteBucketWebsiteConfiguration(std::string_view bucketName,
                                                                const extensionOptions& ext) const {
  return RunOnSubResource<BaseModel>(*this, "DeleteBucketWebsiteConfiguration", HTTP_DELETE,
                                     bucketName, "website", ext);
}

Result<BaseModel> StrixClient::SetBucketLoggingConfiguration(
    SetBucketLoggingConfigurationInput* input, const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetBucketLoggingConfigurationInput is nil");
  return RunInto<BaseModel>([&](BaseModel& o) {
    return doActionWithBucket("SetBucketLoggingConfiguration", HTTP_PUT, input->Bucket, *input, &o,
                              ext);
  });
}

Result<GetBucketLoggingConfigurationOutput> StrixClient::GetBucketLoggingConfiguration(
    std::string_view bucketName, const extensionOptions& ext) const {
  return RunOnSubResource<GetBucketLoggingConfigurationOutput>(
      *this, "GetBucketLoggingConfiguration", HTTP_GET, bucketName, "logging", ext);
}

Result<BaseModel> StrixClient::SetBucketLifecycleConfiguration(
    SetBucketLifecycleConfigurationInput* input, const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetBucketLifecycleConfigurationInput is nil");
  return RunInto<BaseModel>([&](BaseModel& o) {
    return doActionWithBucket("SetBucketLifecycleConfiguration", HTTP_PUT, input->Bucket, *input,
                              &o, ext);
  });
}

Result<GetBucketLifecycleConfigurationOutput> StrixClient::GetBucketLifecycleConfiguration(
    std::string_view bucketName, const extensionOptions& ext) const {
  return RunOnSubResource<GetBucketLifecycleConfigurationOutput>(
      *this, "GetBucketLifecycleConfiguration", HTTP_GET, bucketName, "lifecycle", ext);
}

Result<BaseModel> StrixClient::DeleteBucketLifecycleConfiguration(
    std::string_view bucketName, const extensionOptions& ext) const {
  return RunOnSubResource<BaseModel>(*this, "DeleteBucketLifecycleConfiguration", HTTP_DELETE,
                                     bucketName, "lifecycle", ext);
}

Result<BaseModel> StrixClient::SetBucketNotification(SetBucketNotificationInput* input,
                                                     const extensionOptions& ext) const {
  if (input == nullptr) return Fail("SetBucketNotificationInput is nil");
  return RunInto<BaseModel>([&](BaseModel& o) {
    return doActionWithBucket("SetBucketNotification", HTTP_PUT, input->Bucket, *input, &o, ext);
  });
}

Result<GetBucketNotificationOutput> StrixClient::GetBucketNotification(
    std::string_view bucketName, const extensionOptions& ext) const {
  // Read directly only under the own scheme: that record looks for filter rules under Filter and
  // Object, while the S3 answer nests them under S3Key and puts a prefix on event names.
  if (conf->IsStrix()) {
    return RunOnSubResource<GetBucketNotificationOutput>(*this, "GetBucketNotification", HTTP_GET,
                                                         bucketName, "notification", ext);
  }
  auto raw = RunOnSubResource<getBucketNotificationOutputS3>(
      *this, "GetBucketNotification", HTTP_GET, bucketName, "notification", ext);
  // raw is dereferenced only after this test; a failed request passes its error on and nothing is
  // converted.
  if (!raw) return Fail(std::move(raw).error());
  return convertNotificationFromS3(*raw);
}

}  // namespace taskweave::strix
