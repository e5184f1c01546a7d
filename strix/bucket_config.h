// Bucket configuration documents of StrixClient (client.h): the static-website configuration,
// the access-logging status, the lifecycle rules and the event notifications. Each request
// document is written by hand, per dialect, in a fixed element order with user-chosen text
// escaped; answers are read by element name. Plain values; the builders keep no state and may
// run from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "strix/acl.h"
#include "strix/bucket.h"
#include "strix/model.h"
#include "strix/pipeline.h"
#include "strix/types.h"
#include "strix/util.h"
#include "strix/xml.h"

namespace taskweave::strix {

// --- website ---

using ProtocolType = std::string;

// HostName alone decides whether this part is sent; while it is empty the builder writes the index
// document, error document and routing rules.
struct RedirectAllRequestsTo {
  ProtocolType Protocol;
  std::string HostName;
};
// These records serve the reading side: a field name is the element to look for, and a > in it
// steps into a nested element.
TW_XML_RECORD(RedirectAllRequestsTo, AnyRoot("RedirectAllRequestsTo"),
              Field("Protocol", &RedirectAllRequestsTo::Protocol, xml::kOmitEmpty),
              Field("HostName", &RedirectAllRequestsTo::HostName))

struct IndexDocument {
  // Appended to a request for a directory: index.html turns docs/ into docs/index.html. Left
  // empty, no IndexDocument is sent.
  std::string Suffix;
};
TW_XML_RECORD(IndexDocument, AnyRoot("IndexDocument"), Field("Suffix", &IndexDocument::Suffix))

struct ErrorDocument {
  std::string Key;
};
TW_XML_RECORD(ErrorDocument, AnyRoot("ErrorDocument"),
              Field("Key", &ErrorDocument::Key, xml::kOmitEmpty))

struct Condition {
  // With this and the code below both empty, the rule carries no condition.
  std::string KeyPrefixEquals;
  std::string HttpErrorCodeReturnedEquals;
};
TW_XML_RECORD(Condition, AnyRoot("Condition"),
              Field("KeyPrefixEquals", &Condition::KeyPrefixEquals, xml::kOmitEmpty),
              Field("HttpErrorCodeReturnedEquals", &Condition::HttpErrorCodeReturnedEquals,
                    xml::kOmitEmpty))

struct Redirect {
  ProtocolType Protocol;
  std::string HostName;
  // Swaps only the prefix matched by the condition: with KeyPrefixEquals docs/ and documents/
  // here, docs/a.html becomes documents/a.html. The builder does not stop a caller who sets
  // ReplaceKeyWith too; both are written.
  std::string ReplaceKeyPrefixWith;
  std::string ReplaceKeyWith;
  std::string HttpRedirectCode;
};
TW_XML_RECORD(Redirect, AnyRoot("Redirect"),
              Field("Protocol", &Redirect::Protocol, xml::kOmitEmpty),
              Field("HostName", &Redirect::HostName, xml::kOmitEmpty),
              Field("ReplaceKeyPrefixWith", &Redirect::ReplaceKeyPrefixWith, xml::kOmitEmpty),
              Field("ReplaceKeyWith", &Redirect::ReplaceKeyWith, xml::kOmitEmpty),
              Field("HttpRedirectCode", &Redirect::HttpRedirectCode, xml::kOmitEmpty))

struct RoutingRule {
  // The strix:: qualifier is needed because the member has the name of its type, which would
  // otherwise change meaning inside the struct.
  strix::Condition Condition;
  strix::Redirect Redirect;
};
TW_XML_RECORD(RoutingRule, AnyRoot("RoutingRule"), Field("Condition", &RoutingRule::Condition),
              Field("Redirect", &RoutingRule::Redirect))

struct BucketWebsiteConfiguration {
  strix::RedirectAllRequestsTo RedirectAllRequestsTo;
  strix::IndexDocument IndexDocument;
  strix::ErrorDocument ErrorDocument;
  std::vector<RoutingRule> RoutingRules;
};
TW_XML_RECORD(BucketWebsiteConfiguration, AnyRoot("WebsiteConfiguration"),
              Field("RedirectAllRequestsTo", &BucketWebsiteConfiguration::RedirectAllRequestsTo),
              Field("IndexDocument", &BucketWebsiteConfiguration::IndexDocument),
              Field("ErrorDocument", &BucketWebsiteConfiguration::ErrorDocument),
              Field("RoutingRules>RoutingRule", &BucketWebsiteConfiguration::RoutingRules))

struct SetBucketWebsiteConfigurationInput : BucketWebsiteConfiguration, ISerializable {
  // Passed beside the document as the request's target; trans does not write it into the XML.
  std::string Bucket;
  Result<Serialized> trans(bool isStrix) override;
};

// Joins the common answer part with the configuration; decodeXmlBody fills the latter.
struct GetBucketWebsiteConfigurationOutput : BaseModel, BucketWebsiteConfiguration {
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

// A redirect-all host name wins over everything else; a protocol without a host is dropped.
XmlWithMd5 ConvertWebsiteConfigurationToXml(const BucketWebsiteConfiguration& input,
                                            bool returnMd5);

// --- logging ---

struct BucketLoggingStatus {
  std::string Agency;  // written only under the own scheme
  // This, the prefix or a grant is enough to make the builder open LoggingEnabled.
  std::string TargetBucket;
  std::string TargetPrefix;
  std::vector<Grant> TargetGrants;
};
// The struct is flat while the document is nested; the LoggingEnabled paths bridge the two when an
// answer is read.
TW_XML_RECORD(BucketLoggingStatus, AnyRoot("BucketLoggingStatus"),
              Field("Agency", &BucketLoggingStatus::Agency, xml::kOmitEmpty),
              Field("LoggingEnabled>TargetBucket", &BucketLoggingStatus::TargetBucket,
                    xml::kOmitEmpty),
              Field("LoggingEnabled>TargetPrefix", &BucketLoggingStatus::TargetPrefix,
                    xml::kOmitEmpty),
              Field("LoggingEnabled>TargetGrants>Grant", &BucketLoggingStatus::TargetGrants))

struct SetBucketLoggingConfigurationInput : BucketLoggingStatus, ISerializable {
  std::string Bucket;
  // The flag matters here: it decides whether Agency is sent and is passed on to the grants.
  Result<Serialized> trans(bool isStrix) override;
};

struct GetBucketLoggingConfigurationOutput : BaseModel, BucketLoggingStatus {
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

XmlWithMd5 ConvertLoggingStatusToXml(const BucketLoggingStatus& input, bool returnMd5,
                                     bool isStrix);

// --- lifecycle ---

using RuleStatusType = std::string;  // "Enabled", "Disabled": passed through

// Days above 0 win over Date; a Date of TimePoint{} (the epoch) is unset.
struct Transition {
  // Only the UTC day is sent, so 2024-03-03 15:30 goes out as midnight of that day and the time
  // does not survive a round trip.
  TimePoint Date{};
  std::int64_t Days = 0;
  // Requests carry the name storageClassForRequest gives for the dialect, answers the name as
  // received, so the two may differ.
  StorageClassType StorageClass;
};
TW_XML_RECORD(Transition, AnyRoot("Transition"), Field("Date", &Transition::Date),
              Field("Days", &Transition::Days), Field("StorageClass", &Transition::StorageClass))

struct Expiration {
  // Follows the rule for Transition: positive Days win, and with neither set no Expiration element
  // is written.
  TimePoint Date{};
  std::int64_t Days = 0;
};
TW_XML_RECORD(Expiration, AnyRoot("Expiration"), Field("Date", &Expiration::Date),
              Field("Days", &Expiration::Days))

struct NoncurrentVersionTransition {
  // 0 or less means unset, and the builder then skips the entry together with its storage class.
  std::int64_t NoncurrentDays = 0;
  StorageClassType StorageClass;
};
TW_XML_RECORD(NoncurrentVersionTransition, AnyRoot("NoncurrentVersionTransition"),
              Field("NoncurrentDays", &NoncurrentVersionTransition::NoncurrentDays),
              Field("StorageClass", &NoncurrentVersionTransition::StorageClass))

struct NoncurrentVersionExpiration {
  // Counted from the day a version stops being the current one; 0 or less sends no element.
  std::int64_t NoncurrentDays = 0;
};
TW_XML_RECORD(NoncurrentVersionExpiration, AnyRoot("NoncurrentVersionExpiration"),
              Field("NoncurrentDays", &NoncurrentVersionExpiration::NoncurrentDays))

struct LifecycleRule {
  std::string ID;
  std::string Prefix;
  RuleStatusType Status;
  std::vector<Transition> Transitions;
  strix::Expiration Expiration;
  std::vector<NoncurrentVersionTransition> NoncurrentVersionTransitions;
  strix::NoncurrentVersionExpiration NoncurrentVersionExpiration;
};
// Transitions repeat directly under Rule, with no wrapping element of the kind RoutingRules has.
TW_XML_RECORD(LifecycleRule, AnyRoot("Rule"), Field("ID", &LifecycleRule::ID),
              Field("Prefix", &LifecycleRule::Prefix), Field("Status", &LifecycleRule::Status),
              Field("Transition", &LifecycleRule::Transitions),
              Field("Expiration", &LifecycleRule::Expiration),
              Field("NoncurrentVersionTransition", &LifecycleRule::NoncurrentVersionTransitions),
              Field("NoncurrentVersionExpiration", &LifecycleRule::NoncurrentVersionExpiration))

struct BucketLifecyleConfiguration {
  // In the S3 API a new document replaces the old one as a whole, so changing one rule means
  // sending all the others along with it.
  std::vector<LifecycleRule> LifecycleRules;
};
TW_XML_RECORD(BucketLifecyleConfiguration, AnyRoot("LifecycleConfiguration"),
              Field("Rule", &BucketLifecyleConfiguration::LifecycleRules))

struct SetBucketLifecycleConfigurationInput : BucketLifecyleConfiguration, ISerializable {
  std::string Bucket;
  // Also sets Content-MD5 from the digest of the same text, unlike the other three set requests
  // here.
  Result<Serialized> trans(bool isStrix) override;
};

// Storage classes are read as the service names them.
struct GetBucketLifecycleConfigurationOutput : BaseModel, BucketLifecyleConfiguration {
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

// Status, prefixes and ids are not checked; only days and dates are looked at, to decide which
// elements appear.
XmlWithMd5 ConvertLifecyleConfigurationToXml(const BucketLifecyleConfiguration& input,
                                             bool returnMd5, bool isStrix);

// --- event notification ---

using EventType = std::string;
// Names are kept without s3:, which the event builder adds and ParseStringToEventType strips. A
// new name also has to go into the list in ParseStringToEventType, or it would be read as an empty
// string from S3 answers.
inline constexpr std::string_view ObjectCreatedAll = "ObjectCreated:*";
inline constexpr std::string_view ObjectCreatedPut = "ObjectCreated:Put";
inline constexpr std::string_view ObjectCreatedPost = "ObjectCreated:Post";
inline constexpr std::string_view ObjectCreatedCopy = "ObjectCreated:Copy";
inline constexpr std::string_view ObjectCreatedCompleteMultipartUpload =
    "ObjectCreated:CompleteMultipartUpload";
// The * form stands for both kinds of removal below.
inline constexpr std::string_view ObjectRemovedAll = "ObjectRemoved:*";
inline constexpr std::string_view ObjectRemovedDelete = "ObjectRemoved:Delete";
inline constexpr std::string_view ObjectRemovedDeleteMarkerCreated =
    "ObjectRemoved:DeleteMarkerCreated";

struct FilterRule {
  // Which end of the key Value is compared with, prefix or suffix.
  std::string Name;
  std::string Value;
};
TW_XML_RECORD(FilterRule, AnyRoot("FilterRule"), Field("Name", &FilterRule::Name, xml::kOmitEmpty),
              Field("Value", &FilterRule::Value, xml::kOmitEmpty))

struct TopicConfiguration {
  std::string ID;
  std::string Topic;
  // Bare names as in the constants above; empty strings can appear after reading an S3 answer with
  // an unknown event.
  std::vector<EventType> Events;
  std::vector<FilterRule> FilterRules;
};
// The Object step is the own scheme's spelling; topicConfigurationS3 has the S3Key one. The two
// records have to be kept in step otherwise.
TW_XML_RECORD(TopicConfiguration, AnyRoot("TopicConfiguration"),
              Field("Id", &TopicConfiguration::ID), Field("Topic", &TopicConfiguration::Topic),
              Field("Event", &TopicConfiguration::Events),
              Field("Filter>Object>FilterRule", &TopicConfiguration::FilterRules))

struct BucketNotification {
  std::vector<TopicConfiguration> TopicConfigurations;
};
TW_XML_RECORD(BucketNotification, AnyRoot("NotificationConfiguration"),
              Field("TopicConfiguration", &BucketNotification::TopicConfigurations))

struct SetBucketNotificationInput : BucketNotification, ISerializable {
  std::string Bucket;
  Result<Serialized> trans(bool isStrix) override;
};

// Filled by decodeXmlBody under the own scheme, by convertNotificationFromS3 under the S3 ones.
struct GetBucketNotificationOutput : BaseModel, BucketNotification {
  taskweave::Status decodeXmlBody(std::string_view body) override;
};

// The S3 schemes' answer, read before it is mapped into GetBucketNotificationOutput.
struct topicConfigurationS3 {
  std::string ID;
  std::string Topic;
  // As received, s3: included; mapped one by one, so positions match those in the client's record.
  std::vector<std::string> Events;
  std::vector<FilterRule> FilterRules;
};
TW_XML_RECORD(topicConfigurationS3, AnyRoot("TopicConfiguration"),
              Field("Id", &topicConfigurationS3::ID), Field("Topic", &topicConfigurationS3::Topic),
              Field("Event", &topicConfigurationS3::Events),
              Field("Filter>S3Key>FilterRule", &topicConfigurationS3::FilterRules))
struct getBucketNotificationOutputS3 : BaseModel {
  std::vector<topicConfigurationS3> TopicConfigurations;
  // Decodes into this record itself; the mapping to the client's form is a separate step in
  // GetBucketNotification.
  taskweave::Status decodeXmlBody(std::string_view body) override;
};
TW_XML_RECORD(getBucketNotificationOutputS3, AnyRoot("NotificationConfiguration"),
              Field("TopicConfiguration", &getBucketNotificationOutputS3::TopicConfigurations))

XmlWithMd5 ConvertNotificationToXml(const BucketNotification& input, bool returnMd5, bool isStrix);
// One topic configuration element opened by openingTag and closed by its "/" form.
std::string converntConfigureToXML(const TopicConfiguration& topic, std::string_view openingTag,
                                   bool isStrix);
// The event elements ("s3:" before each name under the S3 schemes); "" for none.
std::string converntEventsToXML(const std::vector<EventType>& events, bool isStrix);
// The filter element ("Object" or "S3Key" inside "Filter"); "" for no rules.
std::string converntFilterRulesToXML(const std::vector<FilterRule>& rules, bool isStrix);
// A received S3 event name as the client names it: with or without "s3:"; "" when unknown.
EventType ParseStringToEventType(std::string_view value);
// The S3 answer mapped to the client's record.
GetBucketNotificationOutput convertNotificationFromS3(const getBucketNotificationOutputS3& in);

}  // namespace taskweave::strix
