// The definition query of each language. Every pattern captures the node holding a definition's
// name, under a capture name that is a DefinitionKind name; none has predicates. When two
// patterns capture the same range, the first capture reported wins.

#include "dovra/definitions/definition_extraction.h"

namespace dovra::definitions {
namespace {

// A query is compiled against its language's grammar, and one node or field name the grammar lacks
// makes the whole text fail, not just that pattern. Patterns match at any depth, so nested
// functions and local variables are captured as well. A variable needs a plain identifier: `const
// f = () => 1` gives f as a variable, while `const {a} = b` gives nothing. function_signature
// covers declarations without a body, such as overloads.
constexpr std::string_view kTypeScriptQuery = R"(
(function_declaration name: (identifier) @function)
(generator_function_declaration name: (identifier) @function)
(function_signature name: (identifier) @function)
(class_declaration name: (type_identifier) @class)
(abstract_class_declaration name: (type_identifier) @class)
(interface_declaration name: (type_identifier) @interface)
(type_alias_declaration name: (type_identifier) @type)
(enum_declaration name: (identifier) @enum)
(internal_module name: (identifier) @namespace)
(method_definition name: (property_identifier) @method)
(method_signature name: (property_identifier) @method)
(abstract_method_signature name: (property_identifier) @method)
(property_signature name: (property_identifier) @property)
(public_field_definition name: (property_identifier) @field)
(variable_declarator name: (identifier) @variable)
)";

// Not a subset of the TypeScript text that could be shared: here a class name is an identifier,
// not a type_identifier, and a class field is a field_definition whose name is under `property`.
constexpr std::string_view kJavaScriptQuery = R"(
(function_declaration name: (identifier) @function)
(generator_function_declaration name: (identifier) @function)
(class_declaration name: (identifier) @class)
(method_definition name: (property_identifier) @method)
(field_definition property: (property_identifier) @field)
(variable_declarator name: (identifier) @variable)
)";

// An assignment directly in the module body is a variable; one directly in a class body a field.
constexpr std::string_view kPythonQuery = R"(
(function_definition name: (identifier) @function)
(class_definition name: (identifier) @class)
(module (expression_statement (assignment left: (identifier) @variable)))
(class_definition body: (block (expression_statement (assignment left: (identifier) @field))))
)";

// Structs and interfaces are both declared through type_spec, so they share the kind type. A
// declaration with several names, such as `var a, b int`, matches once for each name. Variables
// introduced with `:=` are a different node and are not captured.
constexpr std::string_view kGoQuery = R"(
(function_declaration name: (identifier) @function)
(method_declaration name: (field_identifier) @method)
(type_spec name: (type_identifier) @type)
(const_spec name: (identifier) @constant)
(var_spec name: (identifier) @variable)
(field_declaration name: (field_identifier) @field)
)";

// Functions in impl blocks are function_item nodes too, so methods are reported as functions.
// Statics count as variables, while let bindings are left out. Tuple struct fields have no name to
// capture.
constexpr std::string_view kRustQuery = R"(
(function_item name: (identifier) @function)
(struct_item name: (type_identifier) @struct)
(enum_item name: (type_identifier) @enum)
(enum_variant name: (identifier) @enum_member)
(union_item name: (type_identifier) @union)
(trait_item name: (type_identifier) @trait)
(type_item name: (type_identifier) @type)
(mod_item name: (identifier) @module)
(const_item name: (identifier) @constant)
(static_item name: (identifier) @variable)
(macro_definition name: (identifier) @macro)
(field_declaration name: (field_identifier) @field)
)";

// The field pattern goes through field_declaration because local variables use variable_declarator
// as well; matching that node alone would report locals as fields. `int a, b;` in a class gives
// two fields.
constexpr std::string_view kJavaQuery = R"(
(class_declaration name: (identifier) @class)
(interface_declaration name: (identifier) @interface)
(enum_declaration name: (identifier) @enum)
(record_declaration name: (identifier) @record)
(annotation_type_declaration name: (identifier) @annotation)
(method_declaration name: (identifier) @method)
(constructor_declaration name: (identifier) @constructor)
(field_declaration declarator: (variable_declarator name: (identifier) @field))
(enum_constant name: (identifier) @enum_member)
)";

// function_declarator appears in prototypes as well as in definitions, so both are captured. A
// variable is captured where it has an initializer: `int x = 1;` matches and `int x;` does not.
// Defines are split by form: `#define N 4` is a constant, `#define SQ(x) ...` a macro.
constexpr std::string_view kCQuery = R"(
(function_declarator declarator: (identifier) @function)
(type_definition declarator: (type_identifier) @type)
(struct_specifier name: (type_identifier) @struct)
(union_specifier name: (type_identifier) @union)
(enum_specifier name: (type_identifier) @enum)
(enumerator name: (identifier) @enum_member)
(init_declarator declarator: (identifier) @variable)
(preproc_def name: (identifier) @constant)
(preproc_function_def name: (identifier) @macro)
(field_declaration declarator: (field_identifier) @field)
)";

// The kind of a function follows from how its name is written: a plain identifier is a function, a
// field_identifier inside a class body is a method, and so is the last part of a qualified name
// such as `Foo::bar`. The syntax does not tell a class from a namespace before `::`, so `ns::f`
// becomes a method as well.
constexpr std::string_view kCppQuery = R"(
(function_declarator declarator: (identifier) @function)
(function_declarator declarator: (field_identifier) @method)
(function_declarator declarator: (qualified_identifier name: (identifier) @method))
(type_definition declarator: (type_identifier) @type)
(alias_declaration name: (type_identifier) @type)
(class_specifier name: (type_identifier) @class)
(struct_specifier name: (type_identifier) @struct)
(union_specifier name: (type_identifier) @union)
(enum_specifier name: (type_identifier) @enum)
(enumerator name: (identifier) @enum_member)
(init_declarator declarator: (identifier) @variable)
(preproc_def name: (identifier) @constant)
(preproc_function_def name: (identifier) @macro)
(field_declaration declarator: (field_identifier) @field)
(namespace_definition name: (namespace_identifier) @namespace)
)";

// Fields and locals both hold their names in a variable_declarator, and the pattern does not look
// at the parent, so both are reported as variables. Properties have a node and a kind of their
// own.
constexpr std::string_view kCSharpQuery = R"(
(class_declaration name: (identifier) @class)
(interface_declaration name: (identifier) @interface)
(struct_declaration name: (identifier) @struct)
(enum_declaration name: (identifier) @enum)
(record_declaration name: (identifier) @record)
(delegate_declaration name: (identifier) @delegate)
(method_declaration name: (identifier) @method)
(constructor_declaration name: (identifier) @constructor)
(property_declaration name: (identifier) @property)
(enum_member_declaration name: (identifier) @enum_member)
(variable_declarator name: (identifier) @variable)
)";

// Ruby's grammar has a separate constant node for names with a capital first letter. Class and
// module names use it, and so does the assignment pattern, which leaves out ordinary local
// variables.
constexpr std::string_view kRubyQuery = R"(
(method name: (identifier) @method)
(singleton_method name: (identifier) @method)
(class name: (constant) @class)
(module name: (constant) @module)
(assignment left: (constant) @constant)
)";

// Functions and methods are separate nodes here, so no context is needed to tell them apart.
// const_element occurs in constants at the top level and inside classes, and both get the same
// kind.
constexpr std::string_view kPhpQuery = R"(
(function_definition name: (name) @function)
(method_declaration name: (name) @method)
(class_declaration name: (name) @class)
(interface_declaration name: (name) @interface)
(trait_declaration name: (name) @trait)
(enum_declaration name: (name) @enum)
(const_element (name) @constant)
)";

}  // namespace

// The returned text is a string literal and stays valid for the life of the program.
std::string_view definition_query(DefinitionLanguage language) {
  switch (language) {
    case DefinitionLanguage::kTypeScript:
    // TSX uses the same node names for these declarations, so one text serves both.
    case DefinitionLanguage::kTsx:
      return kTypeScriptQuery;
    case DefinitionLanguage::kJavaScript:
      return kJavaScriptQuery;
    case DefinitionLanguage::kPython:
      return kPythonQuery;
    case DefinitionLanguage::kGo:
      return kGoQuery;
    case DefinitionLanguage::kRust:
      return kRustQuery;
    case DefinitionLanguage::kJava:
      return kJavaQuery;
    case DefinitionLanguage::kC:
      return kCQuery;
    case DefinitionLanguage::kCpp:
      return kCppQuery;
    case DefinitionLanguage::kCSharp:
      return kCSharpQuery;
    case DefinitionLanguage::kRuby:
      return kRubyQuery;
    case DefinitionLanguage::kPhp:
      return kPhpQuery;
  }
  // Reached only for a value outside the cases above, which gets an empty query. The switch has no
  // default, so compilers can warn when a new language is not handled.
  return {};
}

}  // namespace dovra::definitions
