/*
 * Runs the Redis client and its pool against loopback servers that answer with scripted bytes, and
 * checks replies, errors and the bytes sent. A script is consumed one step per command over all
 * connections of its server, so the number and order of commands in a test decide which answer
 * each one gets. The first group of tests talks to a connection from DialTimeout; the second goes
 * through a Pool and follows its dial, active and idle counts. Closing is observed from the
 * server's side, which runs on other threads, hence the bounded waits. Two tests swap process-wide
 * hooks, the dialler and the clock.
 */
#include "redisclient/redisclient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "core/clock.h"
#include "redisclient/testserver.h"

namespace orv::redisclient {

// Readable failures: PONG, "blah", 42, [..], <nil>, -ERR.
void PrintTo(const Reply& r, std::ostream* os) {
  // GoogleTest finds this function by argument-dependent lookup, so it has to sit in the namespace
  // of Reply and not in the unnamed one below, where the lookup would miss it.
  switch (r.type) {
    case Reply::Type::Nil:
      *os << "<nil>";
      break;
    case Reply::Type::SimpleString:
      *os << r.str;
      break;
    // The quotes tell a bulk string from a simple string with the same bytes, which compare as
    // different replies.
    case Reply::Type::BulkString:
      *os << '"' << r.str << '"';
      break;
    case Reply::Type::Integer:
      *os << r.integer;
      break;
    case Reply::Type::Error:
      *os << '-' << r.str;
      break;
    case Reply::Type::Array:
      *os << '[';
      // Recurses into nested arrays. The comma operator puts a space after each element, so an
      // array of bulk "a" and integer 1 prints as ["a" 1 ].
      for (const auto& e : r.elements) PrintTo(e, os), *os << ' ';
      *os << ']';
  }
}

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::ScriptServer;

// Spelled out here instead of calling ProtocolError, so that a change to the wording of that
// function makes the tests fail.
std::string protocolText(const std::string& problem) {
  return "respio: " + problem + " (possible server error or unsupported concurrent read by application)";
}

// The default read time-out bounds a test whose server leaves a command unanswered; a caller
// passes its own value when the wait itself is under test.
ConnPtr dial(const ScriptServer& srv, core::Duration readTimeout = 5s) {
  auto [c, err] = DialTimeout("tcp", srv.Addr(), 5s, readTimeout, 5s);
  EXPECT_FALSE(err) << err.text();
  return c;
}

TEST(RedisClient, RepliesOfEveryKind) {
  struct Case {
    std::string wire;
    Reply want;
    std::string err;  // the error reply's text, empty when none
  };
  // One type byte, 4093 letters and the two-byte terminator make 4096 bytes. One letter more is
  // the "long response line" case of the malformed replies below.
  const std::string longest = "+" + std::string(4093, 'a') + "\r\n";  // exactly fills the reader
  // The cases include the edges: a bulk string containing CRLF, which must be cut by its length
  // and not by its terminator, the smallest 64-bit integer, empty versus nil values, and an error
  // nested in an array, which stays an element and does not make the command fail.
  const Case cases[] = {
      {"+PONG\r\n", Reply::Simple("PONG"), ""},
      {"+OK\r\n", Reply::Simple("OK"), ""},
      {"+two words\r\n", Reply::Simple("two words"), ""},
      {longest, Reply::Simple(std::string(4093, 'a')), ""},
      {"$4\r\nblah\r\n", Reply::Bulk("blah"), ""},
      {"$4\r\na\r\nb\r\n", Reply::Bulk("a\r\nb"), ""},
      {"$0\r\n\r\n", Reply::Bulk(""), ""},
      {":42\r\n", Reply::Int(42), ""},
      {":-9223372036854775808\r\n", Reply::Int(INT64_MIN), ""},
      {"*2\r\n$1\r\na\r\n:1\r\n", Reply::Array({Reply::Bulk("a"), Reply::Int(1)}), ""},
      {"*2\r\n*1\r\n+x\r\n-inner\r\n", Reply::Array({Reply::Array({Reply::Simple("x")}), Reply::ErrorReply("inner")}),
       ""},
      {"*0\r\n", Reply::Array({}), ""},
      {"$-1\r\n", Reply::Nil(), ""},
      {"*-1\r\n", Reply::Nil(), ""},
      {"-ERR unknown command 'ECHO'\r\n", Reply::ErrorReply("ERR unknown command 'ECHO'"),
       "ERR unknown command 'ECHO'"},
      {"-NOAUTH Authentication required.\r\n", Reply::ErrorReply("NOAUTH Authentication required."),
       "NOAUTH Authentication required."},
  };
  for (const auto& tc : cases) {
    // Shortened because the longest wire text is 4096 bytes.
    SCOPED_TRACE(tc.wire.substr(0, 40));
    // The second answer shows that the first was consumed exactly and the connection lives on.
    ScriptServer srv({{tc.wire}, {"+PONG\r\n"}});
    auto c = dial(srv);
    auto [reply, err] = c->Do("PING");
    EXPECT_EQ(reply, tc.want);
    // An error reply arrives twice, as the reply and as the error's text, yet Err stays empty
    // below: the server refused the command, but the stream is still in step.
    EXPECT_EQ(err ? err.text() : "", tc.err);
    EXPECT_FALSE(c->Err());
    auto [again, err2] = c->Do("PING");
    EXPECT_FALSE(err2) << err2.text();
    EXPECT_EQ(again, Reply::Simple("PONG"));
    EXPECT_FALSE(c->Close());
  }
}

TEST(RedisClient, CommandsAreArraysOfBulkStrings) {
  ScriptServer srv({{"+OK\r\n"}, {"+OK\r\n"}});
  auto c = dial(srv);
  EXPECT_FALSE(c->Do("ECHO", "blah").second);
  std::vector<std::uint8_t> bytes = {'b', 0, 'y'};
  // The command name and ten arguments give the "*11" header expected below. The 3s argument is
  // neither text nor number to Arg, so it takes the "%v" branch and is sent as "3s".
  EXPECT_FALSE(c->Do("SET", std::string("a b"), 42, -7, 1.5, 1e21, true, false, nullptr, bytes, 3s).second);
  // The server records a command before it answers it, so both are in the list once the second Do
  // has returned.
  auto cmds = srv.Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], "*2\r\n$4\r\nECHO\r\n$4\r\nblah\r\n");
  // The s suffix makes this a std::string with its full length; as a plain C string the comparison
  // would stop at the zero byte inside the "b\0y" argument.
  EXPECT_EQ(cmds[1],
            "*11\r\n$3\r\nSET\r\n$3\r\na b\r\n$2\r\n42\r\n$2\r\n-7\r\n$3\r\n1.5\r\n$5\r\n1e+21\r\n"
            "$1\r\n1\r\n$1\r\n0\r\n$0\r\n\r\n$3\r\nb\0y\r\n$2\r\n3s\r\n"s);
}

TEST(RedisClient, MalformedRepliesKillTheConnection) {
  struct Case {
    std::string wire;
    std::string problem;
  };
  // Builds n array headers of one element each: nested(2) is "*1\r\n*1\r\n", leaving the innermost
  // element for the caller to append.
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "*1\r\n";
    return s;
  };
  // Limits are tested from both sides where possible. After eight array levels the complaint is
  // about the "?" line, so the depth itself passed, while nine levels fail. In the budget case
  // 1000000 bytes are accepted and the next 100000 are refused, although each length is below the
  // 1048577 refused on its own.
  const Case cases[] = {
      {nested(8) + "?\r\n", "unexpected response line"},  // eight levels are allowed
      {"+" + std::string(4094, 'a') + "\r\n", "long response line"},
      {"+PONG\n", "bad response line terminator"},
      {"\n", "bad response line terminator"},
      {"\r\n", "short response line"},
      {"HTTP/1.1 400 Bad Request\r\n", "unexpected response line"},
      {":\r\n", "malformed integer"},
      {":12a\r\n", "malformed integer"},
      {":-\r\n", "malformed integer"},
      {":99999999999999999999\r\n", "malformed integer"},
      {"$\r\n", "malformed length"},
      {"*\r\n", "malformed length"},
      {"$-5\r\n", "illegal bytes in length"},
      {"$4x\r\n", "illegal bytes in length"},
      {"*-2\r\n", "illegal bytes in length"},
      {"$4\r\nblahblah\r\n", "bad bulk string format"},
      {"$99999999999999999999999\r\n", "bulk string too long"},
      {"$1048577\r\n", "bulk string too long"},
      // The budget holds for the whole reply, not for each string.
      {"*2\r\n$1000000\r\n" + std::string(1000000, 'x') + "\r\n$100000\r\n", "bulk string too long"},
      {"*1025\r\n", "array too long"},
      {nested(9) + ":1\r\n", "reply nested too deeply"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.problem + ": " + tc.wire.substr(0, 30));
    // The second step would answer a further command with PONG, so a connection that wrongly lived
    // on would show up as a success.
    ScriptServer srv({{tc.wire}, {"+PONG\r\n"}});
    auto c = dial(srv);
    const std::string want = protocolText(tc.problem);
    auto [reply, err] = c->Do("PING");
    EXPECT_EQ(err.text(), want);
    EXPECT_TRUE(reply.IsNil());
    EXPECT_EQ(c->Err().text(), want);
    // Dead: the same error again, and nothing more is sent.
    EXPECT_EQ(c->Do("PING").second.text(), want);
    // Closing a dead connection reports the error that killed it, not ErrClosed.
    EXPECT_EQ(c->Close().text(), want);
    EXPECT_EQ(srv.Commands().size(), 1u);
  }
}

TEST(RedisClient, ServerHangsUp) {
  struct Case {
    std::string wire;
    std::string err;
  };
  // A stream that ends before or within a line, or between the elements of an array, gives "EOF".
  // Only the bulk string cut short, 3 of its 10 promised bytes, gives "unexpected EOF".
  const Case cases[] = {{"", "EOF"}, {"+PO", "EOF"}, {"$10\r\nabc", "unexpected EOF"}, {"*2\r\n:1\r\n", "EOF"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.wire);
    ScriptServer srv({{tc.wire, true}});
    auto c = dial(srv);
    EXPECT_EQ(c->Do("PING").second.text(), tc.err);
    EXPECT_EQ(c->Err().text(), tc.err);
    EXPECT_EQ(c->Do("PING").second.text(), tc.err);
  }
}

TEST(RedisClient, ReadTimeout) {
  ScriptServer srv({});  // never answers
  auto c = dial(srv, 200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c->Do("PING").second, xnet::ErrTimeout);
  // The bound lies below the 5s that the helper passes for connecting and writing, so only the
  // 200ms read time-out can explain a pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(c->Err(), xnet::ErrTimeout);
}

TEST(RedisClient, CloseFromAnotherThreadEndsAWaitingCommand) {
  ScriptServer srv({});
  auto c = dial(srv, 0s);  // no read time-out: only Close ends the wait
  core::Error doErr;
  std::thread t([&] { doErr = c->Do("PING").second; });
  // Close as soon as the command has reached the server, so the reader is (about to be) waiting.
  for (int i = 0; i < 500 && srv.Commands().empty(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(srv.Commands().size(), 1u);
  EXPECT_FALSE(c->Close());
  // The join comes before doErr is read, since the other thread writes it without a lock.
  t.join();
  // Only the presence of an error is checked here. What Err keeps afterwards must be ErrClosed,
  // not whatever the interrupted read reported.
  EXPECT_TRUE(doErr);
  EXPECT_EQ(c->Err(), ErrClosed);
  EXPECT_EQ(c->Close(), ErrClosed);
  EXPECT_EQ(c->Do("PING").second, ErrClosed);
  EXPECT_TRUE(srv.WaitClientClosed(1));
}

TEST(RedisClient, DialErrorsAndKeepAlive) {
  auto [none, err] = DialTimeout("tcp", "127.0.0.1:1", 2s, 0s, 0s);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err.text(), "dial tcp 127.0.0.1:1: connect: connection refused");

  ScriptServer srv({{"+PONG\r\n"}});
  int fd = -1;
  // Wraps the real dialler to learn the socket's descriptor, which Conn does not expose, so that
  // the socket options can be read back from the kernel.
  auto restore = dialNet.Swap([&](const core::Signal* cancel, std::string_view network, std::string_view address,
                                  core::Duration dt, core::Duration rw) {
    auto r = xnet::Dial(cancel, network, address, dt, rw);
    if (r.first) fd = r.first->Fd();
    return r;
  });
  auto c = dial(srv);
  ASSERT_GE(fd, 0);
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);
  // getsockopt overwrites len with the size it stored, so it is set again before the next call.
  len = sizeof idle;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  // TCP_KEEPIDLE is in seconds: 5 minutes are 300.
  EXPECT_EQ(idle, 300);
}

// ---- pool ---------------------------------------------------------------------------------------

PoolPtr newPool(const ScriptServer& srv, int* dials = nullptr, core::Duration idle = 0s, int maxIdle = 0) {
  // The dial function holds a reference to the server and the raw counter pointer, so both must
  // outlive the pool; the tests declare them before it.
  return Pool::New(
      [&srv, dials] {
        if (dials) (*dials)++;
        return DialTimeout("tcp", srv.Addr(), 5s, 5s, 5s);
      },
      idle, maxIdle);
}

TEST(RedisPool, WithoutIdleConnectionsEveryGetDials) {
  ScriptServer srv({{"+PONG\r\n"}, {"+PONG\r\n"}});
  int dials = 0;
  auto p = newPool(srv, &dials);
  auto c = p->Get();
  EXPECT_EQ(c->Do("PING").first, Reply::Simple("PONG"));
  EXPECT_EQ(p->ActiveCount(), 1);
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(srv.WaitClientClosed(1));  // returned and closed at once
  EXPECT_EQ(p->ActiveCount(), 0);
  EXPECT_EQ(p->IdleCount(), 0);
  // A returned connection refuses every further use.
  EXPECT_EQ(c->Do("PING").second, ErrConnClosed);
  EXPECT_EQ(c->Err(), ErrConnClosed);
  // A pooled connection may be closed again without error, whereas a second Close on one from
  // DialTimeout gives ErrClosed.
  EXPECT_FALSE(c->Close());

  auto c2 = p->Get();
  EXPECT_EQ(c2->Do("PING").first, Reply::Simple("PONG"));
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(srv.Accepted(), 2);
  c2.reset();  // dropping it gives it back too
  EXPECT_TRUE(srv.WaitClientClosed(2));
  EXPECT_EQ(p->ActiveCount(), 0);
}

TEST(RedisPool, IdleConnectionsAreReusedUntilTheyTimeOut) {
  auto clock = std::make_shared<core::clock::FakeClock>();
  // The fake clock goes in before the pool is used, so idle ages move only with Advance and the
  // test needs no sleeping.
  auto restore = core::clock::provider.Swap(clock);
  ScriptServer srv({{"+PONG\r\n"}, {"+PONG\r\n"}, {"+PONG\r\n"}});
  int dials = 0;
  auto p = newPool(srv, &dials, 1s, 1);

  // The temporary handle dies at the end of the statement, which gives the connection back before
  // the idle count is read.
  p->Get()->Do("PING");
  EXPECT_EQ(p->IdleCount(), 1);
  // One millisecond short of the 1s idle limit, so the next Get reuses the connection and the dial
  // count stays at 1.
  clock->Advance(999ms);
  EXPECT_EQ(p->Get()->Do("PING").first, Reply::Simple("PONG"));
  EXPECT_EQ(dials, 1);

  clock->Advance(1s);  // the idle connection is stale: closed, and a new one dialled
  auto c = p->Get();
  EXPECT_TRUE(srv.WaitClientClosed(1));
  EXPECT_EQ(c->Do("PING").first, Reply::Simple("PONG"));
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(p->ActiveCount(), 1);
}

TEST(RedisPool, DeadConnectionsAreNotKept) {
  ScriptServer srv({{"?\r\n"}, {"+PONG\r\n"}});
  int dials = 0;
  // With room for five idle connections, only the protocol error can be the reason that this one
  // is not kept.
  auto p = newPool(srv, &dials, 0s, 5);
  auto c = p->Get();
  EXPECT_TRUE(c->Do("PING").second);
  // The pooled Close succeeds even though the connection underneath is dead; the failure was
  // already reported by Do.
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(p->IdleCount(), 0);
  EXPECT_EQ(p->ActiveCount(), 0);
  auto fresh = p->Get();
  EXPECT_FALSE(fresh->Err());
  EXPECT_EQ(dials, 2);
}

TEST(RedisPool, FailedDialsAndClosedPools) {
  auto refused = Pool::New([] { return DialTimeout("tcp", "127.0.0.1:1", 2s, 0s, 0s); });
  auto c = refused->Get();
  const std::string dialErr = "dial tcp 127.0.0.1:1: connect: connection refused";
  EXPECT_EQ(c->Do("PING").second.text(), dialErr);
  EXPECT_EQ(c->Err().text(), dialErr);
  EXPECT_FALSE(c->Close());
  // A failed dial must not leave its slot counted as active.
  EXPECT_EQ(refused->ActiveCount(), 0);

  // A dial function that yields nothing counts as the end of the stream.
  auto nothing = Pool::New([] { return core::Result<ConnPtr>{nullptr, {}}; });
  EXPECT_EQ(nothing->Get()->Err(), xnet::ErrEOF);

  ScriptServer srv({{"+PONG\r\n"}});
  auto p = newPool(srv, nullptr, 0s, 1);
  // Both are taken before either is returned, so the second Get cannot reuse the first connection
  // and has to dial.
  auto idle = p->Get(), inUse = p->Get();
  EXPECT_EQ(idle->Do("PING").first, Reply::Simple("PONG"));
  EXPECT_FALSE(idle->Close());
  EXPECT_EQ(p->IdleCount(), 1);
  // The active count covers the idle connection as well as the one still handed out.
  EXPECT_EQ(p->ActiveCount(), 2);
  EXPECT_FALSE(p->Close());
  EXPECT_TRUE(srv.WaitClientClosed(1));  // the idle one
  EXPECT_FALSE(p->Close());
  EXPECT_EQ(p->Get()->Do("PING").second, ErrPoolClosed);
  EXPECT_FALSE(inUse->Close());  // closed on its return to a closed pool
  EXPECT_TRUE(srv.WaitClientClosed(2));
  EXPECT_EQ(p->ActiveCount(), 0);
}

}  // namespace
}  // namespace orv::redisclient
