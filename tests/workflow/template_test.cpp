/*
 * Renders small templates against workflow inputs and one optional node output, and compares the
 * text or the error with a table. Each row builds a fresh set of node outputs, calls render once
 * and then looks at the side of the result that its expected string asks for.
 */
#include "workflow/template.h"

#include <gtest/gtest.h>

namespace zelk::workflow::template_ {
namespace {

struct Case {
  std::string tmpl;
  Inputs inputs;
  bool node_a;  // node a has an output
  nlohmann::json a_result;
  std::string want;  // rendered text, or the error message after "!"
};

TEST(Template, RendersAndFailsAsTheTableSays) {
  // The members are given out of order on purpose: nlohmann::json sorts object keys, so the
  // rendered text starts with "a".
  const nlohmann::json obj = nlohmann::json::parse(R"({"b":1,"a":[true,null]})");
  // Strings render without quotes, null as nothing and other values as compact JSON. Outer
  // whitespace is trimmed, Unicode spaces included, but inner spaces make a path invalid. A
  // missing node is reported before a bad field name. The offset of an unterminated placeholder
  // counts from the end of the previous one: the second "{{" stands at 16 in its template, 11
  // bytes are already consumed, and 5 is reported. Inserted values are not rendered again.
  const std::vector<Case> cases = {
      {"a }} b,\nand a single {", {}, false, nullptr, "a }} b,\nand a single {"},
      {"Topic: {{input.topic}}.", {{"topic", "cats"}}, false, nullptr, "Topic: cats."},
      {"Topic: {{input.topic}}.", {{"topic", 3}}, false, nullptr, "Topic: 3."},
      {"Topic: {{input.topic}}.", {{"topic", nullptr}}, false, nullptr, "Topic: ."},
      {"{{input.topic}}", {{"topic", obj}}, false, nullptr, R"({"a":[true,null],"b":1})"},
      {"{{ input.topic }}", {{"topic", "cats"}}, false, nullptr, "cats"},
      {"{{input.topic\n}}", {{"topic", "cats"}}, false, nullptr, "cats"},
      {"{{\xc2\xa0input.topic\xe3\x80\x80}}", {{"topic", "cats"}}, false, nullptr, "cats"},
      {"{{ input . topic }}", {}, false, nullptr, "!invalid path: input . topic"},
      {"{{input.topic}}", {}, false, nullptr, "!unknown variable: input.topic"},
      {"{{input.a.b}}", {}, false, nullptr, "!invalid path: input.a.b"},
      {"{{Input.a}}", {}, false, nullptr, "!invalid path: Input.a"},
      {"{{node.a}}", {}, true, "x", "!invalid path: node.a"},
      {"{{node.a.text}}", {}, false, nullptr, "!unknown variable: node.a"},
      {"{{node.a.summary}}",
       {},
       true,
       "x",
       "!invalid path: node.a.summary \xe2\x80\x94 only .text or .result.<path>"},
      {"{{node.a.summary}}", {}, false, nullptr, "!unknown variable: node.a"},
      {"{{node.a.text.more}}", {}, true, "x", "A-TEXT"},
      {"{{node.a.result}}", {}, true, "a string", "a string"},
      {"{{node.a.result}}", {}, true, obj, R"({"a":[true,null],"b":1})"},
      {"{{node.a.result.b}}", {}, true, obj, "1"},
      {"{{node.a.result.items.0}}",
       {},
       true,
       nlohmann::json{{"items", {1, 2}}},
       "!unknown variable: node.a.result.items.0"},
      {"{{}}", {}, false, nullptr, "!invalid path: "},
      {"{{ }}", {}, false, nullptr, "!invalid path: "},
      {"x {{input.a", {}, false, nullptr, "!unterminated `{{` at offset 2"},
      {"{{input.a}} and {{input.b", {{"a", "1"}}, false, nullptr, "!unterminated `{{` at offset 5"},
      {"{{ a {{ b }}", {}, false, nullptr, "!invalid path: a {{ b"},
      {"{{input.a}}", {{"a", "{{input.a}}"}}, false, nullptr, "{{input.a}}"},
  };
  for (const auto& c : cases) {
    NodeOutputs nodes;
    if (c.node_a) nodes.emplace("a", std::pair{std::string("A-TEXT"), c.a_result});
    auto out = render(c.tmpl, nodes, c.inputs);
    if (c.want.starts_with("!")) {
      ASSERT_TRUE(std::holds_alternative<TemplateError>(out)) << c.tmpl;
      EXPECT_EQ(std::get<TemplateError>(out).message(), c.want.substr(1)) << c.tmpl;
    } else {
      // The streamed message is evaluated on failure alone, so std::get cannot throw when the row
      // succeeds.
      ASSERT_TRUE(std::holds_alternative<std::string>(out))
          << c.tmpl << ": " << std::get<TemplateError>(out).message();
      EXPECT_EQ(std::get<std::string>(out), c.want) << c.tmpl;
    }
  }
}

}  // namespace
}  // namespace zelk::workflow::template_
