/*
 * Turns the JSON text of a policy file into a PolicyFile. The sandbox value is read in two stages,
 * because its tag decides which fields apply and may follow them: read_tagged buffers the value
 * and takes the tag out, then interpret reads the chosen variant's fields from the buffer. Tables
 * of FieldReader entries drive both the variants and the document itself. decision_log_path_of
 * takes another route and looks up names in a generic JsonValue, without checking that the rest is
 * a valid policy.
 */
#include "sandbox/policy/policy_file.h"

#include "sandbox/policy/buffered_value.h"
#include "sandbox/policy/json_record.h"
#include "sandbox/policy/json_value_reader.h"

namespace sandbox::policy {
namespace {

// The position is the tag number that interpret switches on: 0 insecure_none, 1
// workspace_readwrite, 2 workspace_readonly. Reordering the names without changing those cases
// would read a policy as the wrong variant.
constexpr std::string_view kSandboxTags[] = {"insecure_none", "workspace_readwrite",
                                             "workspace_readonly"};
// Same order as the ReadBoundary values, system 0 and workspace 1.
constexpr std::string_view kReadBoundaryNames[] = {"system", "workspace"};

using ReadBoundaryShape = from_buffer::UnitEnum<ReadBoundary, kReadBoundaryNames>;

// The order of the entries is the element order of the array form, so moving one changes which
// array files are accepted. In an object an absent field other than "cwd" keeps its default. In an
// array the kNoneUnlessInArray fields must be present: with only four items after the tag, index
// 4, "additionalReadonlyPaths", is missing and the error says "invalid length 4".
constexpr FieldReader<WorkspaceReadwrite, const BufferedValue> kReadwriteFields[] = {
    field<from_buffer::String, &WorkspaceReadwrite::cwd, const BufferedValue>("cwd",
                                                                              Absent::kRequired),
    field<ReadBoundaryShape, &WorkspaceReadwrite::read_boundary, const BufferedValue>(
        "readBoundary"),
    field<from_buffer::StringList, &WorkspaceReadwrite::hardcoded_read_paths, const BufferedValue>(
        "hardcodedReadPaths"),
    field<from_buffer::StringList, &WorkspaceReadwrite::additional_readwrite_paths,
          const BufferedValue>("additionalReadwritePaths"),
    field<from_buffer::OptionalPathListMap, &WorkspaceReadwrite::additional_readonly_paths,
          const BufferedValue>("additionalReadonlyPaths", Absent::kNoneUnlessInArray),
    field<from_buffer::Bool, &WorkspaceReadwrite::network_access, const BufferedValue>(
        "networkAccess"),
    field<from_buffer::Bool, &WorkspaceReadwrite::disable_tmp_write, const BufferedValue>(
        "disableTmpWrite"),
    field<from_buffer::Bool, &WorkspaceReadwrite::block_git_writes, const BufferedValue>(
        "blockGitWrites"),
    field<from_buffer::OptionalPathListMap, &WorkspaceReadwrite::ignore_mapping,
          const BufferedValue>("ignoreMapping", Absent::kNoneUnlessInArray),
};
constexpr RecordSchema<WorkspaceReadwrite, const BufferedValue> kReadwriteSchema = {
    "struct variant SandboxPolicy::WorkspaceReadwrite", kReadwriteFields};

// The names that only the readwrite variant has are missing here, so in an object they count as
// foreign keys and are ignored whatever their value, even "additionalReadwritePaths": 5.
constexpr FieldReader<WorkspaceReadonly, const BufferedValue> kReadonlyFields[] = {
    field<from_buffer::String, &WorkspaceReadonly::cwd, const BufferedValue>("cwd",
                                                                             Absent::kRequired),
    field<ReadBoundaryShape, &WorkspaceReadonly::read_boundary, const BufferedValue>(
        "readBoundary"),
    field<from_buffer::StringList, &WorkspaceReadonly::hardcoded_read_paths, const BufferedValue>(
        "hardcodedReadPaths"),
    field<from_buffer::OptionalPathListMap, &WorkspaceReadonly::additional_readonly_paths,
          const BufferedValue>("additionalReadonlyPaths", Absent::kNoneUnlessInArray),
    field<from_buffer::Bool, &WorkspaceReadonly::network_access, const BufferedValue>(
        "networkAccess"),
    field<from_buffer::OptionalPathListMap, &WorkspaceReadonly::ignore_mapping,
          const BufferedValue>("ignoreMapping", Absent::kNoneUnlessInArray),
};
constexpr RecordSchema<WorkspaceReadonly, const BufferedValue> kReadonlySchema = {
    "struct variant SandboxPolicy::WorkspaceReadonly", kReadonlyFields};

// No fields: an object's members are all ignored, an array must hold nothing after the tag.
constexpr RecordSchema<InsecureNone, const BufferedValue> kInsecureNoneSchema = {
    "unit variant SandboxPolicy::InsecureNone", {}};

// The sandbox value after the first stage: the variant its tag names and every other member.
struct TaggedContent {
  // Index into kSandboxTags.
  size_t tag = 0;
  // BufferedMembers if the value was an object, BufferedArray if it was an array. The tag itself
  // is in neither, so index 0 of an array is the first item after the tag.
  BufferedValue content;
};

// Reads up to the closing brace, which the caller consumes. Repeated names other than "type" are
// all kept in the buffer, which lets the second stage report a duplicate "cwd".
JsonStatus read_tagged_object(JsonReader& reader, TaggedContent& out) {
  std::optional<size_t> tag;
  BufferedMembers members;
  for (bool first = true;;) {
    const JsonResult<std::optional<std::string_view>> key = reader.next_key(first);
    if (!key)
      return std::unexpected(key.error());
    if (!*key)
      break;
    if (**key == "type") {
      // Fails at the second key, before its value is looked at, so even two equal tags are
      // refused.
      if (tag)
        return json_fail(duplicate_field_message("type"));
      POLICY_JSON_TRY(reader.object_colon());
      const JsonResult<size_t> variant = read_variant_name(reader, kSandboxTags);
      if (!variant)
        return std::unexpected(variant.error());
      tag = *variant;
      continue;
    }
    // The key is only a view, so it becomes an owned string before the reader moves on to the
    // value.
    std::string name(**key);
    POLICY_JSON_TRY(reader.object_colon());
    // The tag may still be to come, so it is not yet known which names matter. Foreign members are
    // buffered too and so count against the nesting limit.
    BufferedValue value;
    POLICY_JSON_TRY(read_any(reader, value));
    members.emplace_back(std::move(name), std::move(value));
  }
  if (!tag)
    return json_fail(missing_field_message("type"));
  out.tag = *tag;
  out.content.value = std::move(members);
  return {};
}

JsonStatus read_tagged_array(JsonReader& reader, TaggedContent& out) {
  bool first = true;
  const JsonResult<bool> has_tag = reader.next_element(first);
  if (!has_tag)
    return std::unexpected(has_tag.error());
  if (!*has_tag)
    return json_fail(missing_field_message("type"));
  // In an array the tag has no name to be found by and must be the first element.
  const JsonResult<size_t> variant = read_variant_name(reader, kSandboxTags);
  if (!variant)
    return std::unexpected(variant.error());
  BufferedArray items;
  for (;;) {
    const JsonResult<bool> more = reader.next_element(first);
    if (!more)
      return std::unexpected(more.error());
    if (!*more)
      break;
    POLICY_JSON_TRY(read_any(reader, items.emplace_back()));
  }
  out.tag = *variant;
  out.content.value = std::move(items);
  return {};
}

// First stage: the whole value into a buffer, the tag taken out on the way.
JsonStatus read_tagged(JsonReader& reader, TaggedContent& out) {
  // Only looks at the next character. A scalar is refused before anything is entered or buffered.
  const std::optional<char> peek = reader.skip_space();
  if (!peek)
    return std::unexpected(reader.peek_error("EOF while parsing a value"));
  if (*peek != '{' && *peek != '[')
    return std::unexpected(reader.invalid_type_here("internally tagged enum SandboxPolicy"));
  const bool array = *peek == '[';
  POLICY_JSON_TRY(reader.enter_nested());
  reader.advance();
  const JsonStatus read = array ? read_tagged_array(reader, out) : read_tagged_object(reader, out);
  reader.leave_nested();
  // Runs even when the read failed, so that an error without a position gets the one reached after
  // the closing bracket: {"sandbox":{"cwd":"a"}} reports the missing "type" at column 22, the
  // inner brace. The read error is returned in preference to an error from the closing bracket.
  const JsonStatus ended = array ? reader.end_array() : reader.end_object();
  if (!read)
    return std::unexpected(reader.positioned(read.error()));
  return ended;
}

// Second stage: the variant reads its fields from the buffer. Errors leave without a position.
JsonStatus interpret(const TaggedContent& tagged, SandboxPolicy& out) {
  // Each case fills a local policy and assigns out only after success, so a failed read leaves out
  // unchanged.
  switch (tagged.tag) {
    case 1: {
      WorkspaceReadwrite policy;
      POLICY_JSON_TRY(read_record(tagged.content, kReadwriteSchema, policy));
      out = std::move(policy);
      return {};
    }
    case 2: {
      WorkspaceReadonly policy;
      POLICY_JSON_TRY(read_record(tagged.content, kReadonlySchema, policy));
      out = std::move(policy);
      return {};
    }
    // Tag 0, insecure_none. The read still matters although there are no fields, because
    // ["insecure_none",1] must fail with "invalid length 1".
    default: {
      InsecureNone policy;
      POLICY_JSON_TRY(read_record(tagged.content, kInsecureNoneSchema, policy));
      out = policy;
      return {};
    }
  }
}

// Joins the two stages into the one read call that a field entry needs. The buffer lives only for
// this call.
struct SandboxPolicyShape {
  static JsonStatus read(JsonReader& reader, SandboxPolicy& out) {
    TaggedContent tagged;
    POLICY_JSON_TRY(read_tagged(reader, tagged));
    return interpret(tagged, out);
  }
};

struct AnyValue {
  static JsonStatus read(JsonReader& reader, JsonValue& out) {
    return read_json_value(reader, out);
  }
};

// Also the element order when the document is an array: [sandbox, networkPolicy,
// networkPolicyStrict]. The last two may be left out, and the strict flag then stays true.
constexpr FieldReader<PolicyFile, JsonReader> kPolicyFileFields[] = {
    field<SandboxPolicyShape, &PolicyFile::sandbox>("sandbox", Absent::kRequired),
    field<from_text::Optional<AnyValue>, &PolicyFile::network_policy>("networkPolicy"),
    field<from_text::Bool, &PolicyFile::network_policy_strict>("networkPolicyStrict"),
};
constexpr RecordSchema<PolicyFile, JsonReader> kPolicyFileSchema = {"struct PolicyFile",
                                                                    kPolicyFileFields};

// Returns a pointer into value, so it is good only as long as value lives. A non-object and a
// missing key both give null.
const JsonValue* member(const JsonValue& value, std::string_view key) {
  const auto* object = std::get_if<JsonObject>(&value.value);
  if (object == nullptr)
    return nullptr;
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &found->second;
}

}  // namespace

std::string working_directory(const SandboxPolicy& policy) {
  if (const auto* readwrite = std::get_if<WorkspaceReadwrite>(&policy))
    return readwrite->cwd;
  if (const auto* readonly = std::get_if<WorkspaceReadonly>(&policy))
    return readonly->cwd;
  return ".";
}

bool allows_network(const SandboxPolicy& policy) {
  if (const auto* readwrite = std::get_if<WorkspaceReadwrite>(&policy))
    return readwrite->network_access;
  if (const auto* readonly = std::get_if<WorkspaceReadonly>(&policy))
    return readonly->network_access;
  return true;
}

std::expected<PolicyFile, std::string> parse_policy_file(std::string_view bytes) {
  return read_record_document(bytes, kPolicyFileSchema);
}

// A null from any step passes through the later ones, so a single check at the end covers every
// failure. The document must be an object at the top: the array form of a policy file gives none,
// as there is no "networkPolicy" name to find. The result is a copy and may outlive the document.
std::optional<std::string> decision_log_path_of(const JsonValue& document) {
  const JsonValue* network = member(document, "networkPolicy");
  const JsonValue* logging = network ? member(*network, "logging") : nullptr;
  const JsonValue* path = logging ? member(*logging, "decisionLogPath") : nullptr;
  const auto* text = path ? std::get_if<std::string>(&path->value) : nullptr;
  if (text == nullptr)
    return std::nullopt;
  return *text;
}

}  // namespace sandbox::policy
