/*
 * Tests the policy path from JSON text to ProxyConfig. The reading tests pass through summary,
 * which folds either outcome into one string, so accepted and refused texts are compared the same
 * way, positions included. Later tests cover very deep foreign values, the order of validation,
 * the wrapping of errors and the normalised rule texts, and the last one feeds edited policies
 * through the same entry points.
 */
#include "sandbox/policy/network_policy.h"

#include <gtest/gtest.h>

#include "sandbox/policy/testing/json_mutations.h"

namespace sandbox::policy {
namespace {

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    // The comma depends on what has been written so far, not on the index. An empty text at the
    // front therefore leaves no trace: a list holding one empty string joins to the same "" as an
    // empty list, which is why the case with "deny":[""] expects deny=[].
    if (!out.empty())
      out += ',';
    out += text;
  }
  return out;
}

// "v1 deny allow=[a] deny=[] log=none" and the like, or the error text.
std::string summary(std::string_view text) {
  const auto policy = read_network_policy(text);
  if (!policy)
    return policy.error();
  std::string out = "v";
  out += std::to_string(policy->version);
  out += policy->default_action == DefaultAction::kAllow ? " allow" : " deny";
  out += " allow=[" + join(policy->allow) + "] deny=[" + join(policy->deny) + "] log=";
  // "none" means there was no "logging" key or element, and "nopath" means a LoggingConfig exists
  // without a path. Keeping the two apart shows that {"logging":{}} creates the record while {}
  // does not.
  if (!policy->logging)
    out += "none";
  else
    out += policy->logging->decision_log_path.value_or("nopath");
  return out;
}

// Reading is looser than validation: versions 0, 2 and 4294967295 are accepted here because the
// reader asks only for a u32. The rule that the version must be 1 belongs to
// validate_network_policy.
TEST(ReadNetworkPolicy, AcceptedShapes) {
  struct Case {
    std::string_view text;
    const char* summary;
  };
  // "Version" differs from "version" in case, so it is skipped as a foreign key and the version
  // stays 1. In the array form missing trailing elements keep their defaults, so [2] sets the
  // version alone. A unit variant may be a string or an object with a null value, and both
  // spellings of "allow" must give the same result. The foreign number 1e99999 passes because
  // skipped numbers are checked for syntax and not for range; as the version, 1e999 is refused.
  const Case cases[] = {
      {"{}", "v1 deny allow=[] deny=[] log=none"},
      {"[]", "v1 deny allow=[] deny=[] log=none"},
      {" \t\r\n{} \n", "v1 deny allow=[] deny=[] log=none"},
      {"[2]", "v2 deny allow=[] deny=[] log=none"},
      {"{\"Version\":2}", "v1 deny allow=[] deny=[] log=none"},
      {"{\"version\":4294967295}", "v4294967295 deny allow=[] deny=[] log=none"},
      {"{\"version\":0}", "v0 deny allow=[] deny=[] log=none"},
      {"{\"default\":\"allow\"}", "v1 allow allow=[] deny=[] log=none"},
      {"{\"default\":{\"allow\":null}}", "v1 allow allow=[] deny=[] log=none"},
      {"{\"default\" : { \"deny\" : null } }", "v1 deny allow=[] deny=[] log=none"},
      {"{\"allow\":[\"a\",\"a\"],\"deny\":[\"\"]}", "v1 deny allow=[a,a] deny=[] log=none"},
      {"{\"logging\":{}}", "v1 deny allow=[] deny=[] log=nopath"},
      {"{\"logging\":{\"decisionLogPath\":null}}", "v1 deny allow=[] deny=[] log=nopath"},
      {"{\"logging\":{\"decisionLogPath\":\"/l\",\"logFormat\":\"jsonl\"}}",
       "v1 deny allow=[] deny=[] log=/l"},
      {"{\"logging\":{\"logFormat\":{\"jsonl\":null}}}", "v1 deny allow=[] deny=[] log=nopath"},
      {"{\"logging\":[\"/l\",\"jsonl\"]}", "v1 deny allow=[] deny=[] log=/l"},
      {"{\"logging\":[]}", "v1 deny allow=[] deny=[] log=nopath"},
      {"[1,\"allow\",[\"a\"],[\"b\"],{\"decisionLogPath\":\"/x\"}]",
       "v1 allow allow=[a] deny=[b] log=/x"},
      // Foreign keys of any shape are skipped, also inside "logging".
      {"{\"x\":[1,{\"a\":[{},[],-0.5e3,true,null,\"s\\\"\"]}],\"deny\":[\"d\"]}",
       "v1 deny allow=[] deny=[d] log=none"},
      {"{\"logging\":{\"other\":{\"y\":1},\"decisionLogPath\":\"/p\"}}",
       "v1 deny allow=[] deny=[] log=/p"},
      {"{\"x\":1e99999,\"y\":123456789012345678901234567890}", "v1 deny allow=[] deny=[] log=none"},
      // Strings: escapes and surrogate pairs.
      {"{\"allow\":[\"\\u0041\\n\\/\\ud83d\\ude00\\u00e9\"]}",
       "v1 deny allow=[A\n/\U0001F600\u00e9] deny=[] log=none"},
      {"{\"allow\":[\"\u00e9\"]}", "v1 deny allow=[\u00e9] deny=[] log=none"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(summary(c.text), c.summary) << c.text;
}

// The whole error text is compared, so a change in how far the reader has advanced when it fails
// shows up as a different column. Columns count bytes from 1, and a line feed starts the next line
// at column 0, as "{" followed by a line feed shows.
TEST(ReadNetworkPolicy, ErrorsWithPositions) {
  // Whether the offending character is counted depends on the error. In {"default":null} the value
  // is refused at its first letter, column 12. In {"default":{"allow":null,"x":1}} the variant
  // object must close after null, and UnitEnum reports the last byte consumed, column 24, not the
  // comma at 25.
  struct Case {
    std::string_view text;
    const char* error;
  };
  // A wrong scalar is reported at its last byte: 1.0 as the version spans columns 12 to 14, giving
  // 14. A wrong array or object is refused before its bracket is consumed, giving column 11, the
  // colon. A repeated key is refused before its value is read, so the second "deny" gives 17, its
  // closing quote. 4294967296 is an "invalid value" because it is an integer outside u32, while
  // 18446744073709551616 no longer fits 64 bits and counts as floating point, an "invalid type".
  // Bad UTF-8 in a string is reported at the closing quote.
  const Case cases[] = {
      // The document.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"null", "invalid type: null, expected struct NetworkPolicy at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct NetworkPolicy at line 1 column 3"},
      {"12", "invalid type: integer `12`, expected struct NetworkPolicy at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"\f{}", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"[1,\"deny\",[],[],{},5]", "trailing characters at line 1 column 20"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"version\"", "EOF while parsing an object at line 1 column 10"},
      {"{\"version\" 1}", "expected `:` at line 1 column 12"},
      {"{\"version\":", "EOF while parsing a value at line 1 column 11"},
      {"{\"version\":1,", "EOF while parsing a value at line 1 column 13"},
      {"{\"version\":1,}", "trailing comma at line 1 column 14"},
      {"{\"version\":1 \"deny\":[]}", "expected `,` or `}` at line 1 column 14"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\n  \"version\": x\n}", "expected value at line 2 column 14"},
      // Keys.
      {"{\"deny\":[],\"deny\":[]}", "duplicate field `deny` at line 1 column 17"},
      {"{\"deny\":[],\"deny\" :1}", "duplicate field `deny` at line 1 column 18"},
      {"{\"logging\":{\"logFormat\":\"jsonl\",\"logFormat\":\"jsonl\"}}",
       "duplicate field `logFormat` at line 1 column 43"},
      // "version".
      {"{\"version\":1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {"{\"version\":1e2}",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 14"},
      {"{\"version\":-0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 13"},
      {"{\"version\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"{\"version\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"{\"version\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 31"},
      {"{\"version\":\"1\"}", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {"{\"version\":null}", "invalid type: null, expected u32 at line 1 column 15"},
      {"{\"version\":true}", "invalid type: boolean `true`, expected u32 at line 1 column 15"},
      {"{\"version\":[1]}", "invalid type: sequence, expected u32 at line 1 column 11"},
      {"{\"version\":{}}", "invalid type: map, expected u32 at line 1 column 11"},
      {"{\"version\":tru}", "expected ident at line 1 column 15"},
      {"{\"version\":nul", "EOF while parsing a value at line 1 column 14"},
      {"{\"version\":01}", "invalid number at line 1 column 13"},
      {"{\"version\":1.}", "invalid number at line 1 column 14"},
      {"{\"version\":1.", "EOF while parsing a value at line 1 column 13"},
      {"{\"version\":1e}", "invalid number at line 1 column 14"},
      {"{\"version\":1e", "EOF while parsing a value at line 1 column 13"},
      {"{\"version\":-}", "invalid number at line 1 column 13"},
      {"{\"version\":1e999}", "number out of range at line 1 column 16"},
      {"{\"version\":1e99999999999}", "number out of range at line 1 column 23"},
      {"{\"version\":0e99999999999}",
       "invalid type: floating point `0.0`, expected u32 at line 1 column 24"},
      {"{\"version\":1e-999}",
       "invalid type: floating point `0.0`, expected u32 at line 1 column 17"},
      {"{\"version\":+1}", "expected value at line 1 column 12"},
      // "default".
      {"{\"default\":\"Allow\"}",
       "unknown variant `Allow`, expected `allow` or `deny` at line 1 column 18"},
      {"{\"default\":null}", "expected value at line 1 column 12"},
      {"{\"default\":5}", "expected value at line 1 column 12"},
      {"{\"default\":{}}", "expected value at line 1 column 13"},
      {"{\"default\":{\"allow\":1}}",
       "invalid type: integer `1`, expected unit at line 1 column 21"},
      {"{\"default\":{\"allow\":{}}}", "invalid type: map, expected unit at line 1 column 20"},
      {"{\"default\":{\"allow\":null,\"x\":1}}", "expected value at line 1 column 24"},
      {"{\"default\":{\"Deny\":null}}",
       "unknown variant `Deny`, expected `allow` or `deny` at line 1 column 18"},
      {"{\"default\":{5:null}}",
       "invalid type: integer `5`, expected variant identifier at line 1 column 13"},
      {"{\"default\":\"\\u001b[0m\"}",
       "unknown variant `\\u{1b}[0m`, expected `allow` or `deny` at line 1 column 22"},
      // "allow" and "deny".
      {"{\"allow\":\"a\"}", "invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {"{\"allow\":null}", "invalid type: null, expected a sequence at line 1 column 13"},
      {"{\"allow\":{}}", "invalid type: map, expected a sequence at line 1 column 9"},
      {"{\"allow\":[1]}", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {"{\"deny\":[\"a\",null]}", "invalid type: null, expected a string at line 1 column 17"},
      {"{\"allow\":[\"a\" \"b\"]}", "expected `,` or `]` at line 1 column 15"},
      {"{\"allow\":[\"a\",]}", "trailing comma at line 1 column 15"},
      // "logging".
      {"{\"logging\":null}",
       "invalid type: null, expected struct LoggingConfig at line 1 column 15"},
      {"{\"logging\":\"x\"}",
       "invalid type: string \"x\", expected struct LoggingConfig at line 1 column 14"},
      {"{\"logging\":{\"logFormat\":\"json\"}}",
       "unknown variant `json`, expected `jsonl` at line 1 column 30"},
      {"{\"logging\":{\"logFormat\":null}}", "expected value at line 1 column 25"},
      {"{\"logging\":{\"decisionLogPath\":5}}",
       "invalid type: integer `5`, expected a string at line 1 column 31"},
      {"{\"logging\":[\"p\",\"jsonl\",1]}", "trailing characters at line 1 column 25"},
      // Strings.
      {"{\"allow\":[\"\\q\"]}", "invalid escape at line 1 column 13"},
      {"{\"allow\":[\"\\uZZZZ\"]}", "invalid escape at line 1 column 14"},
      {"{\"allow\":[\"\\u12\"]}", "invalid escape at line 1 column 16"},
      {"{\"allow\":[\"\\u12", "EOF while parsing a string at line 1 column 15"},
      {"{\"allow\":[\"\\uD800x\"]}", "unexpected end of hex escape at line 1 column 18"},
      {"{\"allow\":[\"\\uD800\\n\"]}", "unexpected end of hex escape at line 1 column 19"},
      {"{\"allow\":[\"\\uD800\\u0041\"]}",
       "lone leading surrogate in hex escape at line 1 column 23"},
      {"{\"allow\":[\"\\uDC00\"]}", "lone leading surrogate in hex escape at line 1 column 17"},
      {"{\"allow\":[\"a\tb\"]}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"allow\":[\"\xff\"]}", "invalid unicode code point at line 1 column 13"},
      {"{\"allow\":[\"\xed\xa0\x80\"]}", "invalid unicode code point at line 1 column 15"},
      {"{\"allow\":[\"abc", "EOF while parsing a string at line 1 column 14"},
      {"{\"allow\":[\"a\\", "EOF while parsing a string at line 1 column 13"},
      // Skipped values must still be well-formed.
      {"{\"x\":[1,}", "expected value at line 1 column 9"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":{\"a\" 1}}", "expected `:` at line 1 column 11"},
      {"{\"x\":{\"a\":1 \"b\":2}}", "expected `,` or `}` at line 1 column 13"},
      {"{\"x\":{1:2}}", "key must be a string at line 1 column 7"},
      {"{\"x\":[[[", "EOF while parsing a list at line 1 column 8"},
      {"{\"x\":{\"a\":{", "EOF while parsing an object at line 1 column 11"},
      {"{\"x\":01}", "invalid number at line 1 column 7"},
      {"{\"x\":1.}", "invalid number at line 1 column 8"},
      {"{\"x\":1.", "invalid number at line 1 column 7"},
      {"{\"x\":-", "invalid number at line 1 column 6"},
      {"{\"x\":1e+}", "invalid number at line 1 column 9"},
      {"{\"x\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 12"},
      {"{\"x\":\"\xc3\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"x\":nulL}", "expected ident at line 1 column 9"},
      {"{\"x\":}", "expected value at line 1 column 6"},
  };
  // Some messages differ between values that are read and values that are skipped. A version cut
  // off after "1." reports the end of the text, whereas the same cut in the foreign key "x"
  // reports an invalid number. Both expectations are deliberate parts of the table, so a change to
  // skip_value must keep its own wording.
  for (const Case& c : cases)
    EXPECT_EQ(summary(c.text), c.error) << c.text;
}

TEST(ReadNetworkPolicy, DeepForeignValuesAreSkippedWithoutLimit) {
  // Depth 200 already exceeds the 127 levels that parse_json_value accepts, so it shows that
  // skipping is not held to that limit. Depth 200000 would be likely to exhaust the stack if
  // skipping used a call per level.
  for (const size_t depth : {size_t{200}, size_t{200000}}) {
    const std::string arrays =
        "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"deny\":[\"d\"]}";
    // The "deny" list after the deep value proves that skipping stopped exactly at the matching
    // bracket and that reading went on from there.
    EXPECT_EQ(summary(arrays), "v1 deny allow=[] deny=[d] log=none");
    std::string objects = "{\"x\":";
    // Each round opens an object and an array, so the nesting is twice `depth`, and the closers
    // must come in the reverse order. Alternating the two kinds checks that the skipper remembers
    // which bracket closes which level, beyond a plain count.
    for (size_t i = 0; i < depth; ++i)
      objects += "{\"a\":[";
    objects += "1";
    for (size_t i = 0; i < depth; ++i)
      objects += "]}";
    objects += "}";
    EXPECT_EQ(summary(objects), "v1 deny allow=[] deny=[] log=none");
    // Ill-formed at the very bottom still fails.
    const std::string broken = "{\"x\":" + std::string(depth, '[') + "}";
    // The text before the brackets, {"x":, is 5 bytes long, so the stray '}' is byte depth + 6:
    // column 206 for depth 200.
    EXPECT_EQ(summary(broken), "expected value at line 1 column " + std::to_string(depth + 6));
  }
}

// One policy is repaired step by step, and each repair uncovers the next error. This shows the
// order of the checks, which decides the message a user sees when several parts are wrong.
TEST(ValidateNetworkPolicy, VersionThenDenyThenAllow) {
  NetworkPolicy policy;
  policy.version = 2;
  EXPECT_EQ(validate_network_policy(policy).error(), "unsupported policy version 2");
  policy.version = 1;
  // "a.b" is a valid pattern, so the error must come from the second entry. The allow list set
  // next is invalid as well, yet the message names deny, which proves that deny is compiled first.
  policy.deny = {"a.b", ""};
  policy.allow = {"*"};
  EXPECT_EQ(validate_network_policy(policy).error(),
            "deny invalid: invalid pattern: empty pattern");
  policy.deny = {"a.b"};
  EXPECT_EQ(validate_network_policy(policy).error(),
            "allow invalid: invalid pattern: unsupported wildcard pattern");
  // A wildcard in front of a longer name is accepted, although the bare "*" was refused above.
  policy.allow = {"*.c.d", "10.0.0.0/8"};
  const auto rules = validate_network_policy(policy);
  // The assertion has to stop the test here, because the lines below dereference `rules`.
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->deny.size(), 1u);
  EXPECT_EQ(rules->allow.size(), 2u);
}

TEST(LoadProxyConfig, WrapsErrorsAsPolicyErrors) {
  struct Case {
    std::string_view text;
    const char* error;
  };
  // The cases cover both stages. [2] is well-formed and fails in validation, while 1.0 and the
  // empty text fail in reading and so carry a position. The pair of bad lists again reports deny
  // alone.
  const Case cases[] = {
      {"{\"deny\":[\"\"],\"allow\":[\"*\"]}",
       "proxy policy error: policy validation error (deny invalid: invalid pattern: empty "
       "pattern)"},
      {"[2]", "proxy policy error: policy validation error (unsupported policy version 2)"},
      {"{\"version\":1.0}",
       "proxy policy error: policy parse error (invalid type: floating point `1.0`, expected u32 "
       "at line 1 column 14)"},
      {"", "proxy policy error: policy parse error (EOF while parsing a value at line 1 column 0)"},
  };
  for (const Case& c : cases) {
    const auto config = load_proxy_config(c.text);
    // Calling error() on a result that holds a value is undefined, so the test must end here if a
    // policy is accepted.
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().kind, ProxyErrorKind::kPolicy);
    // The leading "proxy policy error: " is not in the message built by load_proxy_config; it
    // appears once the error is formatted.
    EXPECT_EQ(fmt_proxy_error(config.error()), c.error);
  }
}

TEST(LoadProxyConfig, KeepsTheNormalisedTexts) {
  // The rule texts are written in forms that normalising changes: outer spaces, capitals and a
  // trailing dot in a name, and brackets with a port around an address. The default differs from
  // kDeny, so the check on it cannot pass by way of the initial value.
  const auto config = load_proxy_config(
      "{\"default\":\"allow\",\"deny\":[\" A.B. \",\"FE80::/10\"],\"allow\":[\"[::1]:8080\"],"
      "\"logging\":{\"decisionLogPath\":\"/tmp/d.log\"}}");
  ASSERT_TRUE(config);
  // The name is lowered and trimmed, but the address range keeps its capitals, so deny texts must
  // not be assumed to be lower case throughout.
  EXPECT_EQ(config->deny, (std::vector<std::string>{"a.b", "FE80::/10"}));
  // Both the brackets and the port 8080 are gone from the kept text.
  EXPECT_EQ(config->allow, (std::vector<std::string>{"::1"}));
  EXPECT_EQ(config->default_action, DefaultAction::kAllow);
  ASSERT_TRUE(config->logging);
  EXPECT_EQ(config->logging->decision_log_path, "/tmp/d.log");
}

// Random edits of valid policies: the reader must answer every text without crashing or
// hanging (this runs under ASan in the sanitizer build).
TEST(ReadNetworkPolicy, SurvivesMutations) {
  // The seeds start from different branches of the reader: the object form with its keys in use,
  // the array form with a variant object and a nested array record, and a deeply nested foreign
  // value that is skipped before a known key.
  const std::string seeds[] = {
      "{\"version\":1,\"default\":\"allow\",\"allow\":[\"*.a.b\",\"10.0.0.0/8\"],"
      "\"deny\":[\"c.d\"],\"logging\":{\"decisionLogPath\":\"/tmp/x\",\"logFormat\":\"jsonl\"}}",
      "[1,{\"deny\":null},[\"a\"],[],[\"\\ud83d\\ude00\",\"jsonl\"]]",
      "{\"x\":[[[{\"a\":[1.5e3,-2,true,false,null,\"\\u00e9\"]}]]],\"default\":{\"deny\":null}}",
  };
  // Failures inside the callback use EXPECT with the text attached, so a failing edit can be
  // reproduced from the output.
  const size_t runs = test_support::check_mutations(seeds, 12345, [](const std::string& text) {
    const auto policy = read_network_policy(text);
    // Acceptance is not checked, since an edit may leave a policy valid. What must hold is that a
    // refusal carries a position, including errors about a record as a whole, which get theirs
    // from read_record.
    if (!policy) {
      EXPECT_NE(policy.error().find(" at line "), std::string::npos) << text;
    }
    (void)load_proxy_config(text);
  });
  // The lower bound keeps the test from passing when hardly any edited text was tried.
  EXPECT_GT(runs, 1000u);
}

}  // namespace
}  // namespace sandbox::policy
