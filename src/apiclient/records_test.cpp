/*
 * Pins the JSON wire form of the API records by running them through the public entry points:
 * conversion to Json, Encode, Decode and the decoding error text. The builders at the top fill a
 * Host, an Agent and an Event with non-default values, and the tests feed these and
 * default-constructed records to the same checks. Round trips show that encoder and decoder agree
 * with each other; the literal key lists and texts then fix what they agree on, so a changed name,
 * order or omission rule fails there. The remaining tests cover input that is partial, wrongly
 * typed, cut short, too deep or not valid UTF-8.
 */
#include "apiclient/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orv::apiclient {
namespace {

using ::testing::HasSubstr;

// Json is an ordered type, so the names come back in the order written, and comparing the returned
// vector checks order as well as presence.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Several values sit at the edge of their type: id is the largest 64-bit value, created the
// largest 32-bit one, and status is negative to show that it is signed. A member added to Host
// needs a non-default value here, or the round trip cannot tell it from one that was skipped.
Host fullHost() {
  Host h;
  h.id = 18446744073709551615ull;
  h.uuid = "0123456789abcdef0123456789abcdef";
  h.created = 4294967295u;
  h.updated = 2;
  h.deleted = 3;
  h.lastSeen = 4;
  h.parent = 5;
  h.cluster = 6;
  h.name = "db1";
  h.displayName = "Database one";
  h.bindings = {"127.0.0.1:3306", "[::1]:3306"};
  h.type = "mysql";
  h.description = "d";
  h.status = -7;
  // Tags are kept as raw JSON values, so the list mixes a text, a number and an object.
  h.tags = {Json("a"), Json(1), Json::object({{"k", true}})};
  h.os = "linux";
  h.arch = "amd64";
  h.options = {{"o", "1"}};
  h.credentials = {{"user", "u"}};
  h.discovered = 8;
  h.hidden = true;
  h.isNameUnique = true;
  return h;
}

Agent fullAgent() {
  Agent a;
  a.agent = "orv-mysql-metrics";
  a.osHost = 1;
  a.targetHost = 2;
  a.version = "1.2.3";
  a.currentVersion = "1.2.2";
  a.cdnPath = "/agents/orv-mysql-metrics/1.2.3";
  a.checksum = "c";
  a.checksumSha256 = "s";
  a.autoUpgrade = a.isSupervisor = a.running = a.enabled = a.active = a.needsRestart = true;
  a.commandsPending = 3;
  a.status = "ok";
  a.lastSuccessTs = 10;
  a.lastErrorTs = 11;
  a.lastErrorDesc = "e";
  a.lastErrorEvent = "ev";
  a.lastSeen = 12;
  a.config = {{"interval", "1s"}};
  return a;
}

// Sets the members that are omitted when empty or false too, so the encoded form has all 17 names.
// The fractions 1.5 and 0.25 are exact in binary, and digest is the largest 64-bit value.
Event fullEvent() {
  Event e;
  e.start = 1;
  e.uuid = "u";
  e.host = 2;
  e.type = "Restart Loop";
  e.category = "c";
  e.group = "g";
  e.metric = "m";
  e.duration = 1.5;
  e.level = "warn";
  e.score = 0.25;
  e.digest = 18446744073709551615ull;
  e.message = "msg";
  e.meta = "meta";
  e.action = "a";
  e.alert = 9;
  e.internal = true;
  e.resolved = true;
  return e;
}

// Encodes v, decodes the text into a fresh T and compares the two JSON forms, since the records
// define no equality of their own. A member left out of the text keeps its default in the fresh T
// and is left out again the second time. The comparison sees only members that get written; the
// key lists in NamesAndOmittedMembers pin which those are.
template <class T>
void expectRoundTrip(const T& v, const char* name) {
  Json a = v;
  T back;
  auto err = Decode(Encode(a), back);
  // A failed assertion returns from this helper only, so the caller goes on with its next record;
  // name tells which one failed.
  ASSERT_FALSE(err) << name << ": " << err.text();
  Json b = back;
  EXPECT_EQ(a, b) << name << "\n" << a.dump() << "\n" << b.dump();
}

TEST(Records, RoundTripEveryRecord) {
  expectRoundTrip(fullHost(), "Host");
  expectRoundTrip(Host{}, "empty Host");
  expectRoundTrip(fullAgent(), "Agent");
  HostAgents ha{fullHost(), {fullAgent(), Agent{}}};
  expectRoundTrip(ha, "HostAgents");
  expectRoundTrip(HostAgentsRequest{7, {ha}}, "HostAgentsRequest");
  expectRoundTrip(HostAgentsResponse{{ha}, {{201, ""}, {409, "exists"}}}, "HostAgentsResponse");
  expectRoundTrip(AgentStatus{42, "1.9.124", 100, "abc", 200, {{"checkin", "ok", "ran", 300}, {}}}, "AgentStatus");
  expectRoundTrip(fullEvent(), "Event");
  expectRoundTrip(Event{}, "empty Event");
  expectRoundTrip(Command{9, "kill -9", "done"}, "Command");
  ConfigData cd;
  // An absent value is written as null and an empty one as "", and the two must stay distinct
  // after the trip.
  cd.Elems["api-token"] = {std::nullopt, "environ", true};
  cd.Elems["log-level"] = {"info", "", false};
  cd.Elems["empty"] = {"", "default", false};
  expectRoundTrip(cd, "ConfigData");
  expectRoundTrip(HostID{-1, "h", 4294967295u}, "HostID");
  expectRoundTrip(HostProperties{"u", "linux", "amd64"}, "HostProperties");
  expectRoundTrip(AgentList{{fullAgent()}, 60}, "AgentList");
  expectRoundTrip(HostList{{fullHost()}}, "HostList");
  expectRoundTrip(CommandList{{{1, "a", ""}}}, "CommandList");

  // Checks the decoded members themselves, because the helper compares only JSON forms. The id
  // 18446744073709551615 would not survive a detour through a double, which rounds it to 2^64.
  Host h;
  ASSERT_FALSE(Decode(Encode(Json(fullHost())), h));
  EXPECT_EQ(h.id, 18446744073709551615ull);
  EXPECT_EQ(h.created, 4294967295u);
  EXPECT_EQ(h.status, -7);
  EXPECT_EQ(h.displayName, "Database one");
  EXPECT_EQ(h.tags[2]["k"], true);
  EXPECT_EQ(h.credentials.at("user"), "u");
}

TEST(Records, NamesAndOmittedMembers) {
  Json h = Host{};
  EXPECT_EQ(keys(h), (std::vector<std::string>{"id", "uuid", "created", "updated", "deleted", "lastSeen", "parent",
                                               "cluster", "name", "bindings", "type", "description", "status", "tags",
                                               "os", "arch", "discovered", "hidden", "isNameUnique"}));
  // Indexing a non-const Json adds a null for a missing name, so these two checks rely on the key
  // list above to show that the members were written.
  EXPECT_TRUE(h["bindings"].is_null());
  EXPECT_TRUE(h["tags"].is_null());
  Json full = fullHost();
  EXPECT_EQ(full["displayName"], "Database one");
  EXPECT_EQ(full["options"], Json::object({{"o", "1"}}));
  // Presence of the optional decides whether the name is written, not whether its text is empty.
  Host blankName;
  blankName.displayName = "";
  EXPECT_EQ(Json(blankName)["displayName"], "") << "a present but empty display name is written";

  Json a = Agent{};
  EXPECT_EQ(keys(a), (std::vector<std::string>{"agent", "osHost", "targetHost", "version", "currentVersion", "cdnPath",
                                               "checksum", "checksumSha256", "autoUpgrade", "isSupervisor", "running",
                                               "enabled", "active", "needsRestart", "commandsPending", "status",
                                               "lastSuccessTs", "lastErrorTs", "lastErrorDesc", "lastErrorEvent",
                                               "lastSeen"}));
  EXPECT_TRUE(Json(fullAgent()).contains("config"));

  // Comparing the whole text also fixes number formatting: a zero double is written as 0.0, while
  // digest appears in quotes.
  Event e;
  e.digest = 42;
  EXPECT_EQ(Encode(Json(e)),
            R"({"start":0,"uuid":"","host":0,"type":"","group":"","metric":"","duration":0.0,"level":"","score":0.0,)"
            R"("digest":"42","message":"","meta":""})");
  EXPECT_EQ(keys(Json(fullEvent())),
            (std::vector<std::string>{"start", "uuid", "host", "type", "category", "group", "metric", "duration", "level",
                                      "score", "digest", "message", "meta", "action", "alert", "internal", "resolved"}));

  EXPECT_EQ(Encode(Json(ConfigElem{})), R"({"value":null})");
  EXPECT_EQ(Encode(Json(ConfigElem{"v", "file", true})), R"({"value":"v","source":"file","sensitive":true})");
  EXPECT_EQ(Encode(Json(ConfigData{})), R"({"Elems":null})");
  EXPECT_EQ(Encode(Json(HostAgentsRequest{})), R"({"data":null})");
  EXPECT_EQ(Encode(Json(HostAgentsRequest{3, {}})), R"({"parent":3,"data":null})");
  EXPECT_EQ(Encode(Json(Result{200, ""})), R"({"statusCode":200})");
  EXPECT_EQ(Encode(Json(HostAgentsResponse{})), R"({"data":null,"results":null})");
  EXPECT_EQ(Encode(Json(HostID{})), R"({"id":0,"hash":"","env":0})");
  EXPECT_EQ(Encode(Json(Command{})), R"({"id":0,"command":"","result":""})");
  EXPECT_EQ(Encode(Json(AgentStatus{})), R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":null})");
  EXPECT_EQ(Encode(Json(AgentTaskStatus{})), R"({"name":"","status":"","event":"","ts":0})");
  EXPECT_EQ(Encode(Json(AgentList{})), R"({"data":null})");
  EXPECT_EQ(Encode(Json(HostProperties{"u", "", "amd64"})), R"({"uuid":"u","arch":"amd64"})");
  // With each member omitted the result must still be an object; a Json that was never given a
  // member would print as null.
  EXPECT_EQ(Encode(Json(HostProperties{})), R"({})");
}

TEST(Records, UnknownMembersIgnoredMissingOnesKeepTheirValue) {
  Host h;
  // A null is accepted for displayName and hidden and leaves them unset, and the unknown member is
  // skipped together with its nested content.
  ASSERT_FALSE(Decode(R"({"id":5,"bogus":{"x":[1,2]},"name":"db1","displayName":null,"hidden":null})", h));
  EXPECT_EQ(h.id, 5u);
  EXPECT_EQ(h.name, "db1");
  EXPECT_EQ(h.uuid, "");
  EXPECT_FALSE(h.displayName);
  EXPECT_FALSE(h.hidden);
  EXPECT_TRUE(h.bindings.empty());

  Event e;
  // A whole number is accepted for a floating-point member, while digest is read from a text.
  ASSERT_FALSE(Decode(R"({"digest":"42","duration":2})", e));
  EXPECT_EQ(e.digest, 42u);
  EXPECT_EQ(e.duration, 2.0);

  // For this type DecodeValue takes its DecodeStringMap branch instead of a record's from_json.
  StringMap m;
  ASSERT_FALSE(Decode(R"({"a":"1","b":"2"})", m));
  EXPECT_EQ(m, (StringMap{{"a", "1"}, {"b", "2"}}));
}

TEST(Records, WrongTypesAreErrors) {
  struct Case {
    const char* name;
    std::function<core::Error(std::string_view)> decode;
    const char* json;
    const char* err;
  };
  // Each of these lambdas fixes the target type and starts from a new value, so one table can
  // cover several types and no row sees what an earlier one decoded.
  auto host = [](std::string_view t) {
    Host h;
    return Decode(t, h);
  };
  auto event = [](std::string_view t) {
    Event e;
    return Decode(t, e);
  };
  auto agent = [](std::string_view t) {
    Agent a;
    return Decode(t, a);
  };
  auto response = [](std::string_view t) {
    HostAgentsResponse r;
    return Decode(t, r);
  };
  auto map = [](std::string_view t) {
    StringMap m;
    return Decode(t, m);
  };
  // The expected text names the JSON kind found, the number itself if it was one, then the member
  // and its type. A bad list or map element is reported under the member holding it but with the
  // element's type, and an error in a nested record names the inner record, as in
  // Result.statusCode. Without a member the text says "value of type". The overflow rows are one
  // past the limit: 4294967296 is 2^32 and 18446744073709551616 is 2^64.
  Case cases[] = {
      {"string for u64", host, R"({"id":"5"})", "json: cannot unmarshal string into field Host.id of type uint64"},
      {"negative u64", host, R"({"id":-1})", "json: cannot unmarshal number -1 into field Host.id of type uint64"},
      {"fraction", host, R"({"parent":1.5})", "json: cannot unmarshal number 1.5 into field Host.parent of type uint64"},
      {"u32 overflow", host, R"({"created":4294967296})",
       "json: cannot unmarshal number 4294967296 into field Host.created of type uint32"},
      {"number for bool", host, R"({"hidden":1})", "json: cannot unmarshal number 1 into field Host.hidden of type bool"},
      {"string for list", host, R"({"bindings":"a"})",
       "json: cannot unmarshal string into field Host.bindings of type array"},
      {"number in list", host, R"({"bindings":["a",2]})",
       "json: cannot unmarshal number 2 into field Host.bindings of type string"},
      {"number in map", host, R"({"options":{"a":1}})",
       "json: cannot unmarshal number 1 into field Host.options of type string"},
      {"bool for text or null", host, R"({"displayName":true})",
       "json: cannot unmarshal bool into field Host.displayName of type string"},
      {"array for record", host, R"([1,2])", "json: cannot unmarshal array into value of type Host"},
      {"list for map", agent, R"({"config":[]})", "json: cannot unmarshal array into field Agent.config of type map[string]string"},
      {"text for int", agent, R"({"commandsPending":"3"})",
       "json: cannot unmarshal string into field Agent.commandsPending of type int64"},
      {"digest as number", event, R"({"digest":42})",
       "json: invalid use of ,string struct tag, trying to unmarshal 42 into uint64"},
      {"digest not decimal", event, R"({"digest":"4x"})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"4x\" into uint64"},
      {"digest overflow", event, R"({"digest":"18446744073709551616"})",
       "json: invalid use of ,string struct tag, trying to unmarshal \"18446744073709551616\" into uint64"},
      {"text for float", event, R"({"score":"high"})", "json: cannot unmarshal string into field Event.score of type float64"},
      {"nested", response, R"({"results":[{"statusCode":"x"}]})",
       "json: cannot unmarshal string into field Result.statusCode of type int64"},
      {"string map of numbers", map, R"({"a":1})", "json: cannot unmarshal number 1 into value of type string"},
      {"string for map", map, R"("x")", "json: cannot unmarshal string into value of type map[string]string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.json).text(), c.err) << c.name;
}

TEST(Records, TextThatIsNotJSON) {
  Host h;
  // Only the prefix is compared, leaving the detail after it free to change.
  EXPECT_THAT(Decode("<html>oops</html>", h).text(), HasSubstr("invalid JSON: "));
  // Blank text gives ErrEmptyJSON, whereas a document that breaks off midway gives the different
  // text "unexpected EOF".
  EXPECT_EQ(Decode("  \n", h), ErrEmptyJSON);
  EXPECT_EQ(Decode(R"({"id":)", h).text(), "unexpected EOF");
  EXPECT_FALSE(Decode(R"({"id":3} trailing text)", h)) << "only the first value is read";
  EXPECT_EQ(h.id, 3u);
  EXPECT_FALSE(Decode("null", h));
}

// Copying and writing a document recurse once per level: a deeply nested answer is refused before
// it is built (a hundred thousand levels used to exhaust the stack).
TEST(Records, DeepNestingIsRefused) {
  // The fixed part opens four levels (object, data list, host object, tags list), so nested(124)
  // is exactly 128 deep and accepted, while nested(125) reaches 129 and is refused. The brackets
  // go into tags because that list takes JSON values of whatever shape.
  auto nested = [](int levels) {
    return R"({"data":[{"id":1,"tags":[)" + std::string(levels, '[') + std::string(levels, ']') + "]}]}";
  };
  HostList l;
  EXPECT_EQ(Decode(nested(100000), l).text(), "invalid JSON: nested deeper than 128 levels");
  EXPECT_EQ(Decode(nested(125), l).text(), "invalid JSON: nested deeper than 128 levels");
  // Must stop the test on failure, since the next line reads the first element. The refused calls
  // left l empty, as Decode returns the parse error before touching its target.
  ASSERT_FALSE(Decode(nested(124), l));
  EXPECT_EQ(l.data.at(0).id, 1u);
  // Brackets inside texts, escaped quotes included, are not nesting.
  const std::string brackets(1000, '[');
  Host h;
  // The name starts with an escaped quote and an escaped backslash. Taking that quote for the end
  // of the text would count the 1000 brackets after it as levels and refuse the document.
  ASSERT_FALSE(Decode(R"({"name":"\"\\)" + brackets + R"(","uuid":"[{"})", h));
  EXPECT_EQ(h.name, "\"\\" + brackets);
  EXPECT_EQ(h.uuid, "[{");
}

TEST(Records, InvalidUTF8IsReplacedNotThrown) {
  Event e;
  // The bytes ff and fe never occur in UTF-8, and the JSON library's default way of writing text
  // throws on them.
  e.message = std::string("bad \xff\xfe bytes");
  std::string text = Encode(Json(e));
  // Looks for U+FFFD, which is ef bf bd in UTF-8, in place of the first bad byte; how many
  // replacements follow is left open.
  EXPECT_THAT(text, HasSubstr("bad \xef\xbf\xbd"));
}

}  // namespace
}  // namespace orv::apiclient
