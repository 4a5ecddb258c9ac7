/*
 * Tests the policy file reader from text to result. summary runs parse_policy_file and flattens
 * either the parsed policy or the error into one string, so the tables of accepted and refused
 * documents can both compare plain text. The error table fixes exact columns, which makes it
 * sensitive to when the reader consumes a bracket or comma. Further tests cover the nesting limit,
 * the values derived from a policy, the lookup of the decision log path, and randomly edited
 * documents.
 */
#include "sandbox/policy/policy_file.h"

#include <gtest/gtest.h>

#include "sandbox/policy/testing/json_mutations.h"

namespace sandbox::policy {
namespace {

// The pieces joined (appended one by one: GCC 12 warns falsely on chains of "text" + string).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces)
    out += piece;
  return out;
}

// Writes the texts unquoted between brackets: "a" and "b" give [a,b], an empty vector gives [].
std::string list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const std::string& text : texts) {
    if (out.size() > 1)
      out += ',';
    out += text;
  }
  out += ']';
  return out;
}

// Keeps an absent or null map, "none", apart from an empty object, "{}". The keys come out in the
// sorted order of std::map, not in file order: a file with "k" before "j" prints {j:[],k:[2,3]}.
std::string map_text(const std::optional<PathListMap>& map) {
  if (!map)
    return "none";
  std::string out = "{";
  for (const auto& [key, paths] : *map) {
    // Size 1 means that only the opening brace is there, so the first entry gets no comma.
    if (out.size() > 1)
      out += ',';
    out += cat({key, ":", list(paths)});
  }
  out += '}';
  return out;
}

std::string_view boundary(ReadBoundary value) {
  return value == ReadBoundary::kSystem ? "system" : "workspace";
}

std::string_view flag(bool value) {
  return value ? "1" : "0";
}

// A one-line account of a parsed policy file, or its error text.
std::string summary(std::string_view text) {
  const auto file = parse_policy_file(text);
  // An error takes the place of the whole summary, so a document that is wrongly accepted shows up
  // in the error table as a readable policy, and the reverse in the other table.
  if (!file)
    return file.error();
  std::string out;
  if (std::holds_alternative<InsecureNone>(file->sandbox)) {
    out = "insecure_none";
  } else if (const auto* rw = std::get_if<WorkspaceReadwrite>(&file->sandbox)) {
    // Prints the fields in the order of the array form, which makes it easy to match an array case
    // with its expected text.
    out = cat({"readwrite cwd=", rw->cwd, " boundary=", boundary(rw->read_boundary), " hardcoded=",
               list(rw->hardcoded_read_paths), " readwrite=", list(rw->additional_readwrite_paths),
               " readonly=", map_text(rw->additional_readonly_paths),
               " net=", flag(rw->network_access), " notmp=", flag(rw->disable_tmp_write),
               " nogit=", flag(rw->block_git_writes), " ignore=", map_text(rw->ignore_mapping)});
  } else {
    // The only alternative left after the two checks above, so std::get finds it. This variant has
    // no readwrite paths, tmp or git flags, and its line leaves them out.
    const auto& ro = std::get<WorkspaceReadonly>(file->sandbox);
    out = cat({"readonly cwd=", ro.cwd, " boundary=", boundary(ro.read_boundary), " hardcoded=",
               list(ro.hardcoded_read_paths), " readonly=", map_text(ro.additional_readonly_paths),
               " net=", flag(ro.network_access), " ignore=", map_text(ro.ignore_mapping)});
  }
  out += " np=";
  // An absent policy and a null one both print "none". Any other value is printed as compact JSON
  // with its keys sorted, so {"b":1,"a":[2]} reads {"a":[2],"b":1}.
  out += file->network_policy ? write_compact_json(*file->network_policy) : "none";
  out += file->network_policy_strict ? " strict" : " lax";
  return out;
}

// 36 characters long. The cases that append text to it rely on this: in kInsecure + " x" the stray
// x stands at column 38.
constexpr const char* kInsecure = "{\"sandbox\":{\"type\":\"insecure_none\"}}";

// The text before network_policy is 52 characters long, so the value starts at column 53. The
// nesting test below depends on that column.
std::string insecure_with_policy(const std::string& network_policy) {
  return "{\"sandbox\":{\"type\":\"insecure_none\"},\"networkPolicy\":" + network_policy + "}";
}

// Covers the object and array forms at both levels, defaults for what is left out, and keys that
// are ignored. Names are matched exactly, so "Type" is a foreign key beside "type".
TEST(ParsePolicyFile, AcceptedDocuments) {
  struct Case {
    std::string text;
    const char* summary;
  };
  // Duplicates are treated differently by kind. Inside the network policy and inside a path map
  // the last value wins, so "deny" ends as ["b"] and "k" as [2,3], while a repeated record field
  // is an error, as the next test shows. Numbers keep their form, so 1.0 is not printed as 1. A
  // read boundary may be a string or an object with one key, whose value may be null or {}.
  const Case cases[] = {
      {kInsecure, "insecure_none np=none strict"},
      {"[{\"type\":\"insecure_none\"},null,false]", "insecure_none np=none lax"},
      {"[{\"type\":\"insecure_none\"}]", "insecure_none np=none strict"},
      {"[[\"insecure_none\"],{\"b\":1,\"a\":[2]}]", "insecure_none np={\"a\":[2],\"b\":1} strict"},
      {"{\"networkPolicyStrict\":false,\"sandbox\":{\"type\":\"insecure_none\"},"
       "\"networkPolicy\":{}}",
       "insecure_none np={} lax"},
      {"{\"sandbox\":{\"type\":\"insecure_none\"},\"networkPolicy\":null}",
       "insecure_none np=none strict"},
      {"{\"sandbox\":{\"type\":\"insecure_none\"},\"networkPolicy\":5}",
       "insecure_none np=5 strict"},
      {"{\"sandbox\":{\"type\":\"insecure_none\"},\"networkPolicy\":{\"deny\":[\"a\"],"
       "\"deny\":[\"b\"],\"x\":1.0,\"n\":-3}}",
       "insecure_none np={\"deny\":[\"b\"],\"n\":-3,\"x\":1.0} strict"},
      // InsecureNone ignores whatever else its object holds.
      {"{\"sandbox\":{\"type\":\"insecure_none\",\"cwd\":5,\"networkAccess\":\"x\"}}",
       "insecure_none np=none strict"},
      // The tag may stand anywhere; foreign keys are ignored at both levels.
      {"{\"x\":[{}],\"sandbox\":{\"cwd\":\"a\",\"Type\":1,\"type\":\"workspace_readonly\"}}",
       "readonly cwd=a boundary=system hardcoded=[] readonly=none net=0 ignore=none np=none "
       "strict"},
      {"{\"sandbox\":{\"type\":\"workspace_readwrite\",\"cwd\":\"\",\"readBoundary\":"
       "{\"workspace\":null},\"hardcodedReadPaths\":[\"h\"],\"additionalReadwritePaths\":[],"
       "\"additionalReadonlyPaths\":{\"k\":[\"1\"],\"k\":[\"2\",\"3\"],\"j\":[]},"
       "\"networkAccess\":true,\"disableTmpWrite\":true,\"blockGitWrites\":false,"
       "\"ignoreMapping\":null}}",
       "readwrite cwd= boundary=workspace hardcoded=[h] readwrite=[] readonly={j:[],k:[2,3]} "
       "net=1 notmp=1 nogit=0 ignore=none np=none strict"},
      {"{\"sandbox\":{\"type\":\"workspace_readonly\",\"cwd\":\"rel\",\"readBoundary\":"
       "{\"workspace\":{}},\"additionalReadwritePaths\":5,\"disableTmpWrite\":\"x\"}}",
       "readonly cwd=rel boundary=workspace hardcoded=[] readonly=none net=0 ignore=none np=none "
       "strict"},
      {"{\"sandbox\":[\"workspace_readonly\",\"a\",\"system\",[],null,false,null]}",
       "readonly cwd=a boundary=system hardcoded=[] readonly=none net=0 ignore=none np=none "
       "strict"},
      {"{\"sandbox\":[\"workspace_readwrite\",\"/w\",\"workspace\",[\"a\"],[\"b\"],"
       "{\"k\":[\"v\"]},true,true,true,{}]}",
       "readwrite cwd=/w boundary=workspace hardcoded=[a] readwrite=[b] readonly={k:[v]} net=1 "
       "notmp=1 nogit=1 ignore={} np=none strict"},
      {" \n{ \"sandbox\" : [ \"insecure_none\" ] }\r\n\t", "insecure_none np=none strict"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(summary(c.text), c.summary) << c.text;
}

// First-stage errors point at or near the offending text. Second-stage errors come from the
// buffer, which has no columns, and get the place the document reader has reached after the
// sandbox value: {"sandbox":{"type":"workspace_readwrite"}} reports the missing "cwd" at column
// 42, the outer brace.
TEST(ParsePolicyFile, ErrorsWithPositions) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string insecure = kInsecure;
  // This prefix and the next leave the sandbox object and the document open, so a case appends one
  // more member and two braces. This one is 50 characters long, the readonly one 49. With
  // ,"networkAccess":1}} appended, the 1 stands at column 68 and the inner brace at 69, and the
  // error is given at column 70, the outer brace.
  const std::string readwrite = "{\"sandbox\":{\"type\":\"workspace_readwrite\",\"cwd\":\"a\"";
  const std::string readonly = "{\"sandbox\":{\"type\":\"workspace_readonly\",\"cwd\":\"a\"";
  // The calls to substr(11) drop {"sandbox": from the prefix, which leaves the bare sandbox object
  // to use as the first element of an array document. Lengths in the messages do not count the
  // tag. A length can also exceed the number of items given: ["workspace_readonly","a"] says
  // "invalid length 3", since indexes 1 and 2 take defaults and index 3 is the first that may not
  // be missing in an array.
  const Case cases[] = {
      // The document.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF" + insecure, "expected value at line 1 column 1"},
      {"{}", "missing field `sandbox` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct PolicyFile with 3 elements at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct PolicyFile at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct PolicyFile at line 1 column 4"},
      {"-1.5",
       "invalid type: floating point `-1.5`, expected struct PolicyFile at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {insecure + " x", "trailing characters at line 1 column 38"},
      {"[{\"type\":\"insecure_none\"},null,false,1]", "trailing characters at line 1 column 38"},
      {"[{\"type\":\"insecure_none\"},null,false,]", "trailing comma at line 1 column 38"},
      {"[{\"type\":\"insecure_none\"},null,]", "trailing comma at line 1 column 32"},
      {"{\"sandbox\":{\"type\":\"insecure_none\"},\"networkPolicyStrict\":null}",
       "invalid type: null, expected a boolean at line 1 column 62"},
      {"{\"sandbox\":{\"type\":\"insecure_none\"},\"networkPolicyStrict\":\"true\"}",
       "invalid type: string \"true\", expected a boolean at line 1 column 64"},
      {"[{\"type\":\"insecure_none\"},null,0]",
       "invalid type: integer `0`, expected a boolean at line 1 column 32"},
      {"{\"sandbox\":{\"type\":\"insecure_none\"},\"sandbox\":1}",
       "duplicate field `sandbox` at line 1 column 45"},
      {"{\"networkPolicy\":1,\"networkPolicy\":1}",
       "duplicate field `networkPolicy` at line 1 column 34"},
      {"{\"sandbox\":{\"type\":\"insecure_none\"},\"networkPolicy\":{\"a\":tru}}",
       "expected ident at line 1 column 61"},
      // The sandbox value, first stage.
      {"{\"sandbox\":5}",
       "invalid type: integer `5`, expected internally tagged enum SandboxPolicy at line 1 "
       "column 12"},
      {"{\"sandbox\":null}",
       "invalid type: null, expected internally tagged enum SandboxPolicy at line 1 column 15"},
      {"{\"sandbox\":\"insecure_none\"}",
       "invalid type: string \"insecure_none\", expected internally tagged enum SandboxPolicy at "
       "line 1 column 26"},
      {"{\"sandbox\":{\"cwd\":\"a\"}}", "missing field `type` at line 1 column 22"},
      {"{\"sandbox\":{\"Type\":\"insecure_none\"}}", "missing field `type` at line 1 column 35"},
      {"{\"sandbox\":{\"cwd\":\"a\"} }", "missing field `type` at line 1 column 22"},
      {"{\"sandbox\":[]}", "missing field `type` at line 1 column 13"},
      {"{\"sandbox\":{\"type\":\"InsecureNone\"}}",
       "unknown variant `InsecureNone`, expected one of `insecure_none`, `workspace_readwrite`, "
       "`workspace_readonly` at line 1 column 33"},
      {"{\"sandbox\":{\"type\":5}}",
       "invalid type: integer `5`, expected variant identifier at line 1 column 20"},
      {"{\"sandbox\":{\"type\":{}}}",
       "invalid type: map, expected variant identifier at line 1 column 19"},
      {"{\"sandbox\":[null]}",
       "invalid type: null, expected variant identifier at line 1 column 16"},
      {"{\"sandbox\":{\"type\":\"insecure_none\",\"type\":\"insecure_none\"}}",
       "duplicate field `type` at line 1 column 41"},
      {"{\"sandbox\":{\"type\":\"insecure_none\",\"x\":[1,]}}",
       "trailing comma at line 1 column 43"},
      // Second stage: positioned after the sandbox value in the document.
      {"{\"sandbox\":{\"type\":\"workspace_readwrite\"}}",
       "missing field `cwd` at line 1 column 42"},
      {"{\"sandbox\":{\"type\":\"workspace_readwrite\"} , \"x\":1}",
       "missing field `cwd` at line 1 column 42"},
      {readonly + ",\"readBoundary\":\"System\"}}",
       "unknown variant `System`, expected `system` or `workspace` at line 1 column 75"},
      {readwrite + ",\"networkAccess\":1}}",
       "invalid type: integer `1`, expected a boolean at line 1 column 70"},
      {readwrite + ",\"networkAccess\":\"true\"}}",
       "invalid type: string \"true\", expected a boolean at line 1 column 75"},
      {readwrite + ",\"blockGitWrites\":null}}",
       "invalid type: null, expected a boolean at line 1 column 74"},
      {readwrite + ",\"cwd\":\"a\"},\"networkPolicy\":null}",
       "duplicate field `cwd` at line 1 column 61"},
      {cat({"[", readwrite.substr(11), ",\"cwd\":\"a\"}]"}),
       "duplicate field `cwd` at line 1 column 52"},
      {cat({"[", readwrite.substr(11), ",\"cwd\":\"a\"}, null]"}),
       "duplicate field `cwd` at line 1 column 53"},
      {"{\"sandbox\":{\"type\":\"workspace_readonly\",\"cwd\":5}}",
       "invalid type: integer `5`, expected a string at line 1 column 49"},
      {readwrite + ",\"additionalReadwritePaths\":5}}",
       "invalid type: integer `5`, expected a sequence at line 1 column 81"},
      {readwrite + ",\"hardcodedReadPaths\":null}}",
       "invalid type: null, expected a sequence at line 1 column 78"},
      {readwrite + ",\"hardcodedReadPaths\":[\"a\",2.5]}}",
       "invalid type: floating point `2.5`, expected a string at line 1 column 83"},
      {readwrite + ",\"readBoundary\":{}}}",
       "invalid value: map, expected map with a single key at line 1 column 70"},
      {readwrite + ",\"readBoundary\":{\"system\":null,\"workspace\":null}}}",
       "invalid value: map, expected map with a single key at line 1 column 100"},
      {readwrite + ",\"readBoundary\":{\"System\":1}}}",
       "unknown variant `System`, expected `system` or `workspace` at line 1 column 80"},
      {readwrite + ",\"readBoundary\":{\"workspace\":1}}}",
       "invalid type: integer `1`, expected unit at line 1 column 83"},
      {readwrite + ",\"readBoundary\":null}}",
       "invalid type: null, expected string or map at line 1 column 72"},
      {readwrite + ",\"readBoundary\":[\"system\"]}}",
       "invalid type: sequence, expected string or map at line 1 column 78"},
      {readwrite + ",\"ignoreMapping\":[]}}",
       "invalid type: sequence, expected a map at line 1 column 71"},
      {readwrite + ",\"ignoreMapping\":{\"a\":\"x\"}}}",
       "invalid type: string \"x\", expected a sequence at line 1 column 78"},
      {readwrite + ",\"additionalReadonlyPaths\":{\"a\":[1]}}}",
       "invalid type: integer `1`, expected a string at line 1 column 88"},
      {"{\"sandbox\":[\"insecure_none\",1]}",
       "invalid length 1, expected 0 elements in sequence at line 1 column 31"},
      {"{\"sandbox\":[\"insecure_none\",1,2]}",
       "invalid length 2, expected 0 elements in sequence at line 1 column 33"},
      {"{\"sandbox\":[\"workspace_readonly\",\"a\"]}",
       "invalid length 3, expected struct variant SandboxPolicy::WorkspaceReadonly with 6 "
       "elements at line 1 column 38"},
      {"{\"sandbox\":[\"workspace_readonly\"]}",
       "invalid length 0, expected struct variant SandboxPolicy::WorkspaceReadonly with 6 "
       "elements at line 1 column 34"},
      {"{\"sandbox\":[\"workspace_readonly\",\"a\",\"system\",[],null,false]}",
       "invalid length 5, expected struct variant SandboxPolicy::WorkspaceReadonly with 6 "
       "elements at line 1 column 61"},
      {"{\"sandbox\":[\"workspace_readonly\",\"a\",\"system\",[],null,false,null,1]}",
       "invalid length 7, expected 6 elements in sequence at line 1 column 68"},
      {"{\"sandbox\":[\"workspace_readwrite\",\"a\",\"system\",[],[]]}",
       "invalid length 4, expected struct variant SandboxPolicy::WorkspaceReadwrite with 9 "
       "elements at line 1 column 54"},
      {"{\"sandbox\":[\"workspace_readwrite\",\"a\",\"system\",[],[],null,true,true,true]}",
       "invalid length 8, expected struct variant SandboxPolicy::WorkspaceReadwrite with 9 "
       "elements at line 1 column 74"},
      {"{\"sandbox\":[\"workspace_readwrite\",\"a\",\"system\",[],[],null,true,true,true,null,0]}",
       "invalid length 10, expected 9 elements in sequence at line 1 column 81"},
      {"{\"sandbox\":[\"workspace_readonly\",5]}",
       "invalid type: integer `5`, expected a string at line 1 column 36"},
      // Messages show outside text with its control characters escaped.
      {readwrite + ",\"readBoundary\":\"a\\u001b\\n\"}}",
       "unknown variant `a\\u{1b}\\n`, expected `system` or `workspace` at line 1 column 79"},
      {readwrite + ",\"networkAccess\":\"\\u0007\\\"\"}}",
       "invalid type: string \"\\u{7}\\\"\", expected a boolean at line 1 column 79"},
      // Positions on later lines.
      {"{\n  \"sandbox\": {\n    \"type\": \"workspace_readwrite\"\n  }\n}",
       "missing field `cwd` at line 5 column 1"},
      {"{\n\"sandbox\":{\"type\":\"x\"}}",
       "unknown variant `x`, expected one of `insecure_none`, `workspace_readwrite`, "
       "`workspace_readonly` at line 2 column 21"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(summary(c.text), c.error) << c.text;
}

// Every open bracket or brace that is read or buffered counts as one level. Level 127 is accepted
// and level 128 refused.
TEST(ParsePolicyFile, NestingLimit) {
  // Under a foreign key of the document any depth is skipped.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The 200 brackets here exceed the limit without an error, and "sandbox" after them is still
  // found, so the skipped value is passed over to its exact end.
  EXPECT_EQ(summary("{\"x\":" + deep + ",\"sandbox\":{\"type\":\"insecure_none\"}}"),
            "insecure_none np=none strict");
  // Inside the sandbox object members are buffered, so the limit holds: the document is level
  // 1, the sandbox object level 2, and the 126th bracket of the member level 128.
  EXPECT_EQ(summary("{\"sandbox\":{\"type\":\"insecure_none\",\"x\":" + deep + "}}"),
            "recursion limit exceeded at line 1 column 165");
  const std::string deep125 = std::string(125, '[') + std::string(125, ']');
  // Document and sandbox object take two levels and the 125 brackets bring the total to 127. In
  // the refused text above, the brackets start at column 40, which puts the 126th at column 165.
  EXPECT_EQ(summary("{\"sandbox\":{\"type\":\"insecure_none\",\"x\":" + deep125 + "}}"),
            "insecure_none np=none strict");
  // The network policy is read whole: 126 levels below the document are accepted, 127 not.
  const std::string np126 = std::string(126, '[') + std::string(126, ']');
  // One bracket more than np126: with the document as level 1, the innermost bracket is level 128.
  const std::string np127 = std::string(127, '[') + std::string(127, ']');
  // The summary of this text would spell out all 126 pairs of brackets, so only acceptance is
  // compared.
  EXPECT_EQ(parse_policy_file(insecure_with_policy(np126)).has_value(), true);
  // The value starts at column 53, so its 127th bracket stands at column 52 + 127 = 179. The error
  // is raised at that bracket, before any closing one is read.
  EXPECT_EQ(summary(insecure_with_policy(np127)), "recursion limit exceeded at line 1 column 179");
}

// Asks both helpers about each of the three variants. insecure_none has neither a directory nor a
// network flag, so its answers "." and true are constants, while the others are read from the
// file.
TEST(PolicyFile, DerivedValues) {
  const auto insecure = parse_policy_file(kInsecure);
  ASSERT_TRUE(insecure);
  EXPECT_EQ(working_directory(insecure->sandbox), ".");
  EXPECT_TRUE(allows_network(insecure->sandbox));
  const auto readwrite = parse_policy_file(
      "{\"sandbox\":{\"type\":\"workspace_readwrite\",\"cwd\":\"/w\",\"networkAccess\":true}}");
  ASSERT_TRUE(readwrite);
  EXPECT_EQ(working_directory(readwrite->sandbox), "/w");
  EXPECT_TRUE(allows_network(readwrite->sandbox));
  // An empty "cwd" satisfies the required field and is handed back as it is, without becoming ".".
  // "networkAccess" is left out here, so the false comes from the member's default.
  const auto readonly =
      parse_policy_file("{\"sandbox\":{\"type\":\"workspace_readonly\",\"cwd\":\"\"}}");
  ASSERT_TRUE(readonly);
  EXPECT_EQ(working_directory(readonly->sandbox), "");
  EXPECT_FALSE(allows_network(readonly->sandbox));
}

// Works on the generic value alone. Most texts here are complete policy files, but the one without
// "sandbox", which parse_policy_file would refuse, still gives its path.
TEST(DecisionLogPathOf, FollowsTheObjects) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  // Each case that gives none breaks the chain at a different point: the path is a number or null,
  // "logging" lacks the key or is an array, or the network policy is itself an array or null. The
  // array document has the path in the right place but no names at the top level. With a repeated
  // "decisionLogPath" the last one, "/b", is found.
  const Case cases[] = {
      {insecure_with_policy("{\"logging\":{\"decisionLogPath\":\"/tmp/d.log\"}}"), "/tmp/d.log"},
      {insecure_with_policy("{\"logging\":{\"decisionLogPath\":5}}"), std::nullopt},
      {insecure_with_policy("{\"logging\":{\"decisionLogPath\":null}}"), std::nullopt},
      {insecure_with_policy("{\"logging\":{}}"), std::nullopt},
      {insecure_with_policy("{\"logging\":[\"/tmp/d.log\"]}"), std::nullopt},
      {insecure_with_policy("[1]"), std::nullopt},
      {insecure_with_policy("null"), std::nullopt},
      {"[{\"type\":\"insecure_none\"},{\"logging\":{\"decisionLogPath\":\"/x\"}}]", std::nullopt},
      {"{\"networkPolicy\":{\"logging\":{\"decisionLogPath\":\"/a\",\"decisionLogPath\":\"/b\"}}}",
       "/b"},
      {"not json", std::nullopt},
  };
  // The parsed document is a temporary, which is fine because the returned path is a string of its
  // own.
  for (const Case& c : cases)
    EXPECT_EQ(decision_log_path_of(parse_json_value(c.text)), c.path) << c.text;
}

// Random edits of valid policy files: both readers must answer every text without crashing or
// hanging (this runs under ASan in the sanitizer build).
TEST(ParsePolicyFile, SurvivesMutations) {
  // The seeds start the edits from different shapes: an object document with nested fields and a
  // network policy, an array document with an array sandbox, and a document with a deep foreign
  // value and Unicode escapes ahead of the tag. All three are valid before editing, so small edits
  // reach far into the reader.
  const std::string seeds[] = {
      "{\"sandbox\":{\"type\":\"workspace_readwrite\",\"cwd\":\"/w\",\"readBoundary\":"
      "{\"workspace\":null},\"hardcodedReadPaths\":[\"a\"],\"additionalReadonlyPaths\":"
      "{\"k\":[\"v\"]},\"networkAccess\":true},\"networkPolicy\":{\"allow\":[\"*.a.b\"],"
      "\"logging\":{\"decisionLogPath\":\"/tmp/d\"}},\"networkPolicyStrict\":false}",
      "[[\"workspace_readonly\",\"a\",\"system\",[],null,false,null],{\"x\":[1.5e3,-2]},true]",
      "{\"x\":[[[{\"a\":\"\\ud83d\\ude00\"}]]],\"sandbox\":{\"cwd\":\"\\u00e9\",\"type\":"
      "\"insecure_none\"}}",
  };
  // The callback receives one edited text at a time. It cannot know whether that text is still
  // valid, so it checks only what must hold in both cases.
  const size_t runs = test_support::check_mutations(seeds, 54321, [](const std::string& text) {
    const auto file = parse_policy_file(text);
    if (!file) {
      // A failure must always name a place, also when it began in the second stage, whose errors
      // start without a position.
      EXPECT_NE(file.error().find(" at line "), std::string::npos) << text;
    } else if (file->network_policy) {
      (void)write_compact_json(*file->network_policy);
    }
    (void)decision_log_path_of(parse_json_value(text));
  });
  // Without this check the test would also pass if the callback had hardly been called.
  EXPECT_GT(runs, 1000u);
}

}  // namespace
}  // namespace sandbox::policy
