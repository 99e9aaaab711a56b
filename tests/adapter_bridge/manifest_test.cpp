/*
 * Checks the TOML readers for provider and bridge manifests, along with the built-in presets and
 * the expansion of auth templates. Valid documents are read twice, by the code under test and by
 * python3's tomllib, and compared member by member, so the expected values do not rest on our own
 * parser. Further tests give small documents inline to pin down defaults, accepted variations and
 * the text of error messages. The tests need /usr/bin/python3 with tomllib, which is part of
 * Python from 3.11.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "adapter_bridge/bridge_manifest.h"
#include "adapter_bridge/providers.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zelk::adapter_bridge {
namespace {

using nlohmann::json;
namespace pv = providers;

// The document as python3's tomllib reads it, as JSON.
json read_with_tomllib(const test::TempDir& dir, std::string_view text) {
  const auto path = dir / "doc.toml";
  // Binary mode keeps the bytes as given, and the temporary stream is closed before python3 opens
  // the file. Calls with the same dir overwrite the same document.
  std::ofstream(path, std::ios::binary) << text;
  auto out = test::run_process(
      "/usr/bin/python3",
      {"-c", "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))",
       path.string()});
  // EXPECT rather than ASSERT, which needs a function returning void. If the output is not JSON,
  // the parse below throws and fails the test.
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return json::parse(out.out);
}

// The names are indexed by the variant's position, so they must stay in the order of its
// alternatives, and an alternative after the fourth needs a name added here.
std::string auth_type(const pv::AuthConfig& a) {
  static const char* names[] = {"none", "bearer_env", "bearer_static", "header_template"};
  return names[a.index()];
}

TEST(BuiltinProviders, SixPresetsReadTheSameThroughOurReaderAndTomllib) {
  test::TempDir dir;
  struct Case {
    std::string name;
    // For a bearer preset the name of the environment variable, for a header preset the whole
    // template text.
    std::string auth_member;  // the auth value we expect
    std::string default_model;
    std::size_t models;
    bool vision;
  };
  const Case cases[] = {
      {"glm", "ZHIPUAI_API_KEY", "glm-4-flash", 4, false},
      {"doubao", "ARK_API_KEY", "doubao-pro-32k", 3, false},
      {"kimi", "MOONSHOT_API_KEY", "moonshot-v1-8k", 3, false},
      {"openai", "OPENAI_API_KEY", "gpt-4o-mini", 4, true},
      {"deepseek", "DEEPSEEK_API_KEY", "deepseek-chat", 3, false},
      {"anthropic", "{env.ANTHROPIC_API_KEY}", "claude-3-5-sonnet-20241022", 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The anthropic preset has a lookup of its own; builtin_manifest does not find it.
    auto ours = c.name == "anthropic" ? pv::builtin_anthropic_manifest(c.name)
                                      : pv::builtin_manifest(c.name);
    // Stops here on a failed lookup, since the lines below dereference ours.
    ASSERT_TRUE(ours);
    const json theirs = read_with_tomllib(dir, *pv::builtin_manifest_text(c.name));
    EXPECT_EQ(ours->meta.id, c.name);
    EXPECT_EQ(ours->meta.id, theirs["meta"]["id"]);
    EXPECT_EQ(ours->meta.protocol, theirs["meta"]["protocol"]);
    EXPECT_EQ(ours->meta.short_, theirs["meta"]["short"]);
    EXPECT_EQ(ours->adapter.base_url, theirs["adapter"]["base_url"]);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(ours->adapter.base_url.rfind("https://", 0), 0u);
    EXPECT_NE(ours->adapter.base_url.back(), '/');
    EXPECT_EQ(auth_type(ours->adapter.auth), theirs["adapter"]["auth"]["type"]);
    if (auto* env = std::get_if<pv::AuthBearerEnv>(&ours->adapter.auth)) {
      EXPECT_EQ(env->env_var, c.auth_member);
      EXPECT_EQ(env->env_var, theirs["adapter"]["auth"]["env_var"]);
    } else {
      // std::get throws for another alternative, so a preset using neither of these two auth kinds
      // fails the test.
      auto& t = std::get<pv::AuthHeaderTemplate>(ours->adapter.auth);
      EXPECT_EQ(t.name, "x-api-key");
      EXPECT_EQ(t.value_template, c.auth_member);
      EXPECT_EQ(t.value_template, theirs["adapter"]["auth"]["value_template"]);
    }
    EXPECT_EQ(ours->adapter.models.default_, c.default_model);
    EXPECT_EQ(ours->adapter.models.default_, theirs["adapter"]["models"]["default"]);
    EXPECT_EQ(ours->adapter.models.available.size(), c.models);
    // Compared as JSON arrays, so the order of the models counts as well as their names.
    EXPECT_EQ(json(ours->adapter.models.available), theirs["adapter"]["models"]["available"]);
    EXPECT_EQ(json(ours->adapter.features), theirs["adapter"]["features"]);
    // Tests whether the key is present, not its value: a preset listing vision as false would
    // count as having it.
    EXPECT_EQ(ours->adapter.features.count("vision") == 1, c.vision);
    // at() throws when the key is missing, so stream must be both listed and true.
    EXPECT_TRUE(ours->adapter.features.at("stream"));
  }
  // openai's default is the second of its models.
  EXPECT_EQ(pv::builtin_manifest("openai")->adapter.models.available[1], "gpt-4o-mini");
}

// The names cover another preset's lookup, different case, a leading space, empty text and a
// longer name that begins with a preset's.
TEST(BuiltinProviders, LookupsMatchWholeNamesOnly) {
  for (const char* name : {"anthropic", "OpenAI", " kimi", "", "glmx"})
    EXPECT_FALSE(pv::builtin_manifest(name)) << name;
  EXPECT_FALSE(pv::builtin_anthropic_manifest("glm"));
  auto a = pv::builtin_manifest("glm");
  // Changing one result must not show in the next lookup, so callers can edit what they get.
  a->meta.id = "changed";
  EXPECT_EQ(pv::builtin_manifest("glm")->meta.id, "glm");
}

TEST(ProviderManifest, DefaultsTagsAndFailures) {
  // Leaves out models and features, which then read as empty, and puts an unknown key beside the
  // auth tag, which is accepted.
  auto minimal = pv::parse_provider_manifest(
      "[meta]\nid='x'\nprotocol='p'\nshort='s'\n[adapter]\nbase_url='u'\nauth={type='none', "
      "token=1}\n");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_TRUE(std::holds_alternative<pv::AuthNone>(minimal->adapter.auth));
  EXPECT_TRUE(minimal->adapter.models.available.empty());
  EXPECT_TRUE(minimal->adapter.features.empty());

  // The type tag comes after the member it governs, so the reader cannot depend on seeing the tag
  // first.
  auto tag_last = pv::parse_provider_manifest(
      "[meta]\nid='x'\nprotocol='p'\nshort='s'\n[adapter]\nbase_url='u'\n[adapter.auth]\nenv_var='"
      "K'\ntype='bearer_env'\n");
  ASSERT_TRUE(tag_last) << tag_last.error().message();
  EXPECT_EQ(std::get<pv::AuthBearerEnv>(tag_last->adapter.auth).env_var, "K");

  struct Bad {
    // message is a part of the expected error, not the whole text.
    std::string text;
    std::string message;
  };
  // Where several members are missing, the cases also fix which is named: an empty document
  // reports meta, not adapter, and a [meta] with just protocol reports id, not short. Variant
  // names are case-sensitive, so Bearer_env is unknown.
  const Bad bad[] = {
      {"", "missing field `meta`"},
      {"[meta]\nid='x'\nprotocol='p'\nshort='s'\n[adapter]\nbase_url='u'\n",
       "missing field `auth`"},
      {"[meta]\nprotocol='p'\n[adapter]\n", "missing field `id`"},
      {"[meta]\nid='x'\nprotocol='p'\nshort='s'\n[adapter]\nbase_url='u'\nauth={type='Bearer_env'}"
       "\n",
       "unknown variant `Bearer_env`"},
      {"[meta]\nid='x'\nprotocol='p'\nshort='s'\n[adapter]\nbase_url=1\nauth={type='none'}\n",
       "expected a string"},
      {"[meta]\nid='x'\nprotocol='p'\nshort='s'\n[adapter]\nbase_url='u'\nauth={type='none'}\n"
       "features={stream='yes'}\n",
       "expected a boolean"},
  };
  for (const auto& b : bad) {
    auto read = pv::parse_provider_manifest(b.text);
    // Fatal, because error() is read next and the document must have been refused.
    ASSERT_FALSE(read) << b.text;
    EXPECT_NE(read.error().message().find(b.message), std::string::npos) << read.error().message();
  }
}

TEST(ProviderManifest, AuthTemplateExpandsEnvPlaceholders) {
  ::setenv("ZELK_TEST_TEMPLATE_KEY", "k1", 1);
  // Just the {env.NAME} form is replaced. {x} lacks the env. prefix and {open has no closing
  // brace, so both stay as they are.
  EXPECT_EQ(*pv::expand_auth_template("a {env.ZELK_TEST_TEMPLATE_KEY} {x} {open"),
            "a k1 {x} {open}");
  ::unsetenv("ZELK_TEST_TEMPLATE_KEY");
  // The variable has been unset by now, so the same placeholder is an error. Its message adds
  // where the name was used, which the plain env_not_set_error does not.
  EXPECT_EQ(pv::expand_auth_template("{env.ZELK_TEST_TEMPLATE_KEY}").error().message(),
            "env `ZELK_TEST_TEMPLATE_KEY` not set (in auth template)");
  EXPECT_EQ(pv::env_not_set_error("K").message(), "env `K` not set");
}

// Carries more than the reader needs: a repeated LANG, the unknown keys model and extra, an
// unrelated table, and [meta] after the adapter tables. None of it may make the parse fail.
constexpr std::string_view kBridgeExample = R"toml(# A tool behind the credential proxy.
[adapter]
transport = "subprocess"
cmd = "node ./agent.mjs --fast"
env_passthrough = ["LANG", "LANG"]
stdin_mode = "prompt-arg"
output_mode = "ndjson-events"
model = "ignored"

[adapter.proxy]
upstream_base_url = "https://api.example.test/v1"
inject_env = "OPENAI_BASE_URL"
secret_env = "OPENAI_API_KEY"
auth_style = "bearer"
extra = 1

[meta]
id = "agent-x"
protocol = "bridge"
short = "An agent behind the proxy"

[unrelated]
anything = [1, 2]
)toml";

TEST(BridgeManifest, ExampleReadsTheSameThroughOurReaderAndTomllib) {
  test::TempDir dir;
  auto ours = parse_bridge_manifest(kBridgeExample);
  ASSERT_TRUE(ours) << ours.error().message();
  const json theirs = read_with_tomllib(dir, kBridgeExample);
  EXPECT_EQ(ours->meta.id, theirs["meta"]["id"]);
  EXPECT_EQ(ours->meta.protocol, theirs["meta"]["protocol"]);
  EXPECT_EQ(ours->meta.short_, theirs["meta"]["short"]);
  EXPECT_EQ(ours->adapter.transport, theirs["adapter"]["transport"]);
  EXPECT_EQ(ours->adapter.cmd, theirs["adapter"]["cmd"]);
  // Both LANG entries must survive, in order, as they do in tomllib's list.
  EXPECT_EQ(json(ours->adapter.env_passthrough), theirs["adapter"]["env_passthrough"]);
  EXPECT_EQ(ours->adapter.stdin_mode, theirs["adapter"]["stdin_mode"]);
  EXPECT_EQ(ours->adapter.output_mode, theirs["adapter"]["output_mode"]);
  // Fatal, since the proxy section is dereferenced below.
  ASSERT_TRUE(ours->adapter.proxy);
  const auto& p = *ours->adapter.proxy;
  const auto& tp = theirs["adapter"]["proxy"];
  EXPECT_EQ(p.upstream_base_url, tp["upstream_base_url"]);
  EXPECT_EQ(p.inject_env, tp["inject_env"]);
  EXPECT_EQ(p.secret_env, tp["secret_env"]);
  EXPECT_EQ(p.auth_style, tp["auth_style"]);
  // The example has no base_url in [adapter]; the upstream URL of the proxy must not stand in for
  // it.
  EXPECT_FALSE(ours->adapter.base_url);
}

TEST(BridgeManifest, DefaultsPositionalFormsAndFailures) {
  auto minimal = parse_bridge_manifest(
      "[meta]\nid='x'\nprotocol='bridge'\nshort='X'\n[adapter]\ntransport='subprocess'\n"
      "base_url=''\n");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->adapter.cmd, "");
  EXPECT_EQ(minimal->adapter.stdin_mode, "stdin-text");
  EXPECT_EQ(minimal->adapter.output_mode, "text-lines");
  // An empty base_url that is written out counts as present, unlike one left out, which the
  // example test sees as no value.
  ASSERT_TRUE(minimal->adapter.base_url);
  EXPECT_EQ(*minimal->adapter.base_url, "");
  EXPECT_FALSE(minimal->adapter.proxy);

  // Tables may also be given as arrays, with members by position. The fourth element of meta is
  // surplus and ignored, while adapter gives just its transport and takes defaults for the rest.
  auto positional =
      parse_bridge_manifest("meta=['x','bridge','X','extra']\nadapter=['subprocess']\n");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->meta.short_, "X");
  EXPECT_EQ(positional->adapter.stdin_mode, "stdin-text");

  struct Bad {
    std::string text;
    std::string message;
  };
  // A meta array that is too short is reported by its length, a table by its first missing member:
  // an empty proxy names upstream_base_url, and one with the other three set names auth_style. In
  // the last case adapter stands before [meta], because in TOML a key after a table header belongs
  // to that table.
  const Bad bad[] = {
      {"", "missing field `meta`"},
      {"[adapter]\ntransport='s'\n", "missing field `meta`"},
      {"[meta]\nid='x'\nprotocol='b'\nshort='X'\n", "missing field `adapter`"},
      {"meta=['x']\nadapter=['s']\n",
       "invalid length 1, expected struct BridgeMeta with 3 elements"},
      {"[meta]\nid='x'\nprotocol='b'\nshort='X'\n[adapter]\ntransport='s'\nproxy={}\n",
       "missing field `upstream_base_url`"},
      {"[meta]\nid='x'\nprotocol='b'\nshort='X'\n[adapter]\ntransport='s'\n[adapter.proxy]\n"
       "upstream_base_url='u'\ninject_env='I'\nsecret_env='S'\n",
       "missing field `auth_style`"},
      {"[meta]\nid='x'\nprotocol='b'\nshort='X'\n[adapter]\ntransport='s'\nenv_passthrough='A'\n",
       "expected a sequence"},
      {"[meta]\nid='x'\nprotocol='b'\nshort='X'\n[adapter]\ntransport='s'\nenv_passthrough=[1]\n",
       "expected a string"},
      {"adapter='subprocess'\n[meta]\nid='x'\nprotocol='b'\nshort='X'\n",
       "expected struct BridgeAdapterSection"},
  };
  for (const auto& b : bad) {
    auto read = parse_bridge_manifest(b.text);
    ASSERT_FALSE(read) << b.text;
    // Searches for the expected part, so the message may carry more text around it.
    EXPECT_NE(read.error().message().find(b.message), std::string::npos) << read.error().message();
  }
}

}  // namespace
}  // namespace zelk::adapter_bridge
