/*
 * Tests the bridge Registry, which turns a JSON call request into a JSON body and an HTTP status.
 * Methods are bound as typed lambdas under a service and a name; a request picks one by
 * "Service.Name", by bare name, or by the Fnv1a32 hash of the qualified name, and its args array
 * is converted to the parameters. Plain values, Result and Status returns, coded errors, thrown
 * exceptions and malformed requests each map to a fixed status and body shape. Methods reports
 * every binding's parameter and result types as type strings.
 */
#include "bridge/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge/fnv.h"
#include "core/gofmt.h"

namespace velmdoc::bridge {
namespace {

// Record type whose JSON form comes from the macro below; a missing key makes conversion fail,
// which the registry reports as 400.
struct Point {
  int x = 0;
  int y = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Point, x, y)

constexpr core::ErrorKind kErrCoded{"app: coded", "app_coded"};

// Expected error body shape for a given code and message.
nlohmann::json Err(const char* code, const char* message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

// Request ids are this hash of "Service.Name", so the function is pinned to fixed vectors.
TEST(Fnv1a32Test, KnownVectors) {
  struct Case {
    const char* input;
    std::uint32_t want;
  };
  constexpr Case kCases[] = {
      {"", 0x811c9dc5u},
      {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Fnv1a32(c.input), c.want);
  }
}

class RegistryTest : public ::testing::Test {
 protected:
  // Binds one method per return style: plain value, record, Result, Status, optional parameter,
  // vector types, void with a side effect and a throwing body; each test starts from this set.
  RegistryTest() {
    registry_.Bind("App", "Add", [](int a, int b) { return a + b; });
    registry_.Bind("App", "Mirror", [](const Point& p) { return Point{p.y, p.x}; });
    registry_.Bind("App", "Lookup", [](const std::string& key) -> core::Result<std::string> {
      if (key == "a") return std::string("alpha");
      return core::Fail(core::Errorf("app: no key %q", key));
    });
    registry_.Bind("App", "Save", [](const Point& p) -> core::Status {
      if (p.x < 0) return core::Fail(core::Error("app: negative x"));
      return core::Ok();
    });
    registry_.Bind("App", "Submit", []() -> core::Status {
      return core::Fail(core::Error::Wrap("app: submit", core::Error(kErrCoded)));
    });
    // A trailing std::optional parameter lets the method take one or two arguments, and Methods
    // counts only the first as required.
    registry_.Bind("App", "Greet", [](std::string name, std::optional<std::string> title) {
      return title ? *title + " " + name : name;
    });
    registry_.Bind("App", "Tag",
                   [](std::vector<double> ids, bool on) -> core::Result<std::vector<std::string>> {
                     return std::vector<std::string>{};
                   });
    // Void method that captures the fixture, so tests can see whether and how often it ran.
    registry_.Bind("App", "Touch", [this] { ++touched_; });
    registry_.Bind("App", "Explode", []() -> int { throw std::runtime_error("boom"); });
  }

  Registry registry_;
  int touched_ = 0;
};

TEST_F(RegistryTest, AnswersEveryKindOfCall) {
  const std::uint32_t add_id = Fnv1a32("App.Add");
  struct Case {
    std::string name;
    std::string request;
    int status;
    nlohmann::json body;
  };
  // Every answer is a JSON object: {"result": ...} on success, {"error": {code, message}}
  // otherwise. A method's own failure is still 200 with code "error" unless a coded kind sits in
  // its chain; bad requests are 400, unknown methods 404, and a throw is 500 with a fixed message
  // that leaves out the thrown text.
  const std::vector<Case> cases = {
      {"qualified name", R"({"method":"App.Add","args":[2,3]})", 200, {{"result", 5}}},
      {"bare name", R"({"method":"Add","args":[2,3]})", 200, {{"result", 5}}},
      {"id", core::Sprintf(R"({"id":%d,"args":[2,3]})", add_id), 200, {{"result", 5}}},
      {"record in and out",
       R"({"method":"Mirror","args":[{"x":1,"y":2}]})",
       200,
       {{"result", {{"x", 2}, {"y", 1}}}}},
      {"result value", R"({"method":"Lookup","args":["a"]})", 200, {{"result", "alpha"}}},
      {"result error", R"({"method":"Lookup","args":["b"]})", 200,
       Err("error", "app: no key \"b\"")},
      {"status ok", R"({"method":"Save","args":[{"x":1,"y":0}]})", 200, {{"result", nullptr}}},
      {"status error", R"({"method":"Save","args":[{"x":-1,"y":0}]})", 200,
       Err("error", "app: negative x")},
      {"coded kind in the chain", R"({"method":"Submit","args":[]})", 200,
       Err("app_coded", "app: submit: app: coded")},
      {"optional left out", R"({"method":"Greet","args":["Lin"]})", 200, {{"result", "Lin"}}},
      {"optional null", R"({"method":"Greet","args":["Lin",null]})", 200, {{"result", "Lin"}}},
      {"optional given", R"({"method":"Greet","args":["Lin","Dr"]})", 200, {{"result", "Dr Lin"}}},
      {"required left out", R"({"method":"Greet","args":[]})", 400,
       Err("invalid_request", "invalid request")},
      {"optional of a wrong type", R"({"method":"Greet","args":["Lin",3]})", 400,
       Err("invalid_request", "invalid request")},
      {"beyond the optional", R"({"method":"Greet","args":["Lin","Dr","x"]})", 400,
       Err("invalid_request", "invalid request")},
      {"unknown name", R"({"method":"App.Nope","args":[]})", 404,
       Err("unknown_method", "unknown method")},
      {"other service", R"({"method":"Other.Add","args":[1,2]})", 404,
       Err("unknown_method", "unknown method")},
      {"unknown id", core::Sprintf(R"({"id":%d})", add_id + 1), 404,
       Err("unknown_method", "unknown method")},
      {"not JSON", R"({"method":)", 400, Err("invalid_request", "invalid request")},
      {"not an object", R"(["Add",1,2])", 400, Err("invalid_request", "invalid request")},
      {"no method", R"({"args":[1,2]})", 400, Err("invalid_request", "invalid request")},
      {"method not text", R"({"method":7,"args":[1,2]})", 400,
       Err("invalid_request", "invalid request")},
      {"negative id", R"({"id":-1})", 400, Err("invalid_request", "invalid request")},
      {"fractional id", R"({"id":1.5})", 400, Err("invalid_request", "invalid request")},
      {"args not a list", R"({"method":"Add","args":{"a":1}})", 400,
       Err("invalid_request", "invalid request")},
      {"too few args", R"({"method":"Add","args":[1]})", 400,
       Err("invalid_request", "invalid request")},
      {"too many args", R"({"method":"Add","args":[1,2,3]})", 400,
       Err("invalid_request", "invalid request")},
      {"wrong arg type", R"({"method":"Add","args":["1",2]})", 400,
       Err("invalid_request", "invalid request")},
      {"record missing a key", R"({"method":"Mirror","args":[{"x":1}]})", 400,
       Err("invalid_request", "invalid request")},
      {"method that throws", R"({"method":"Explode","args":[]})", 500,
       Err("internal", "internal error")},
  };
  // For example "Lookup" with "b" returns a failed Result, so the status stays 200 and the body
  // carries Errorf's quoted text app: no key "b" under the generic code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallOutcome out = registry_.Call(c.request);
    EXPECT_EQ(out.http_status, c.status);
    EXPECT_EQ(out.body, c.body);
  }
}

TEST_F(RegistryTest, VoidMethodRunsOnceAndAnswersNullWhileBadArgumentsNeverRunIt) {
  // Arguments are checked before the call, so a void method given an extra argument answers 400
  // and its side effect never happens.
  CallOutcome bad = registry_.Call(R"({"method":"Touch","args":[1]})");
  EXPECT_EQ(bad.http_status, 400);
  EXPECT_EQ(touched_, 0);

  // "args" may be left out for a method without parameters.
  CallOutcome ok = registry_.Call(R"({"method":"App.Touch"})");
  EXPECT_EQ(ok.http_status, 200);
  EXPECT_EQ(ok.BodyText(), R"({"result":null})");
  EXPECT_EQ(touched_, 1);
}

TEST_F(RegistryTest, RebindingReplacesTheMethodUnderEveryName) {
  // Binding the same service and name again replaces the entry reached by the qualified name, the
  // bare name and the id alike.
  registry_.Bind("App", "Add", [](int a, int b) { return a * b; });
  const std::uint32_t id = Fnv1a32("App.Add");
  for (const std::string& request : {std::string(R"({"method":"App.Add","args":[2,3]})"),
                                     std::string(R"({"method":"Add","args":[2,3]})"),
                                     core::Sprintf(R"({"id":%d,"args":[2,3]})", id)}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(registry_.Call(request).body, nlohmann::json({{"result", 6}}));
  }
}

TEST_F(RegistryTest, DescribesEachMethodAsThePageSeesIt) {
  // Each Signature holds the parameter type list, the count of required parameters, and the result
  // type. Records map to "unknown", int and double to "number", Status and void to "null", vectors
  // to "T[]" and an optional to "T | null".
  const std::map<std::string, Signature> want = {
      {"App.Add", {{"number", "number"}, 2, "number"}},
      {"App.Explode", {{}, 0, "number"}},
      {"App.Greet", {{"string", "string | null"}, 1, "string"}},
      {"App.Lookup", {{"string"}, 1, "string"}},
      {"App.Mirror", {{"unknown"}, 1, "unknown"}},
      {"App.Save", {{"unknown"}, 1, "null"}},
      {"App.Submit", {{}, 0, "null"}},
      {"App.Tag", {{"number[]", "boolean"}, 2, "string[]"}},
      {"App.Touch", {{}, 0, "null"}},
  };
  const std::map<std::string, Signature> got = registry_.Methods();
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, sig] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name));
    EXPECT_EQ(got.at(name).params, sig.params);
    EXPECT_EQ(got.at(name).required, sig.required);
    EXPECT_EQ(got.at(name).result, sig.result);
  }
}

TEST_F(RegistryTest, RawMethodMayRejectItsArguments) {
  // BindRaw takes the JSON args array as it is, with a hand-written Signature; returning
  // kErrInvalidArguments makes the registry answer 400, as a failed conversion does.
  registry_.BindRaw("App", "Raw", Signature{{"unknown"}, 1, "unknown"},
                    [](const nlohmann::json& args) -> core::Result<nlohmann::json> {
                      if (args.size() != 1) return core::Fail(kErrInvalidArguments);
                      return args[0];
                    });
  EXPECT_EQ(registry_.Call(R"({"method":"Raw","args":[{"k":1}]})").body,
            nlohmann::json({{"result", {{"k", 1}}}}));
  EXPECT_EQ(registry_.Call(R"({"method":"Raw","args":[]})").http_status, 400);
}

TEST(CallOutcomeTest, BodyTextSurvivesInvalidUTF8) {
  // The lone 0xFF byte is not valid UTF-8; BodyText must still produce text, with that byte
  // replaced rather than the dump failing.
  CallOutcome out{200, {{"result", std::string("a\xff")}}};
  EXPECT_EQ(out.BodyText(), "{\"result\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace velmdoc::bridge
