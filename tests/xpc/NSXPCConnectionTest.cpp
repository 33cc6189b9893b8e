// The XPC connection stand-in against a real socket, with the test thread playing the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/Frame.h"
#include "platform/xpc/XPCTesting.h"
#include "tests/xpc/XPCTestSupport.h"

namespace {

using namespace xpctest;
using flutter::Value;
using flutter::ValueList;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tags each reply with the described values; a reply with no values yields the tag and a trailing
// space, as in "off ".
XPCReplyHandler record(Events& events, std::string tag) {
  return [&events, tag](std::vector<XPCReplyValue> values) {
    events.add(tag + " " + describe(values));
  };
}

TEST(NSXPCConnection, RepliesOfEveryShapeReachTheirCompletionsOnOneDeliveryThread) {
  Events events;
  // The listener exists before connecting so the lookup finds it instead of a launchd job.
  ServiceListener listener("shapes");
  Client client = connectClient("shapes", events);
  // All five invokes return before the server accepts; their frames are read after accept in send
  // order.
  client.proxy->invoke("access:completion:", {"/lib/core"}, record(events, "access"));
  client.proxy->invoke("getVersionWithCompletion:", {}, record(events, "version"));
  client.proxy->invoke("getTunnelVersion:completion:", {"/lib/core"}, record(events, "tunnel"));
  client.proxy->invoke("iosOff:completion:", {"/lib/core"}, record(events, "off"));
  client.proxy->invoke("exitHelper", {}, nullptr);

  Peer peer = listener.accept();
  std::vector<Request> requests;
  for (int i = 0; i < 5; ++i)
    requests.push_back(peer.readRequest());
  EXPECT_EQ(requests[0].selector, "access:completion:");
  EXPECT_EQ(requests[0].arguments, std::vector<std::string>{"/lib/core"});
  EXPECT_EQ(requests[1].selector, "getVersionWithCompletion:");
  EXPECT_TRUE(requests[1].arguments.empty());
  EXPECT_EQ(requests[4].selector, "exitHelper");
  // A message with no completion is sent with id 0.
  EXPECT_EQ(requests[4].id, 0);
  // Every message with a completion gets a positive id distinct from the others.
  for (int i = 0; i < 4; ++i) {
    EXPECT_GT(requests[i].id, 0);
    for (int j = 0; j < i; ++j)
      EXPECT_NE(requests[i].id, requests[j].id);
  }

  // Answered out of order: each reply finds its completion by id.
  peer.reply(requests[3].id, {});
  // Replies go back in reverse order of sending.
  peer.reply(requests[2].id, {Value()});
  peer.reply(requests[1].id, {Value("1.0.0"), Value("100")});
  peer.reply(requests[0].id, {Value(true), Value("ok"), Value()});
  // Events follow the order replies arrived, not the order messages were sent.
  EXPECT_THAT(events.waitFor(4),
              ElementsAre("off ", "tunnel null", "version 1.0.0 100", "access true ok null"));
  // Every completion ran on one thread, and that thread is not the test thread.
  const auto threads = events.threads();
  for (const auto& thread : threads) {
    EXPECT_EQ(thread, threads.front());
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

TEST(NSXPCConnection, MisaddressedOrMisshapedRepliesAreDroppedAndACompletionRunsOnce) {
  Events events;
  ServiceListener listener("bad-replies");
  Client client = connectClient("bad-replies", events);
  client.proxy->invoke("access:completion:", {"x"}, record(events, "access"));
  client.proxy->invoke("getTunnelVersion:completion:", {"x"}, record(events, "tunnel"));
  Peer peer = listener.accept();
  // Ids are read in send order: access first, tunnel second.
  const int64_t access = peer.readRequest().id;
  const int64_t tunnel = peer.readRequest().id;

  ::testing::internal::CaptureStderr();
  peer.reply(access, {Value(true)});                            // too few values
  peer.reply(access, {Value("yes"), Value("ok"), Value()});     // a string for a Bool
  peer.reply(tunnel, {Value(5)});                               // an integer for a string
  peer.reply(tunnel, {Value("a"), Value("b")});                 // too many values
  peer.reply(999, {});                                          // never issued
  peer.reply(access, {Value(true), Value("ok"), Value()});      // the answer
  peer.reply(access, {Value(false), Value("again"), Value()});  // a second answer
  peer.reply(tunnel, {Value("2.1")});                           // the answer
  // A further message whose reply comes after every bad one, so its completion shows all earlier
  // replies were handled.
  client.proxy->invoke("iosOff:completion:", {"x"}, record(events, "off"));
  peer.reply(peer.readRequest().id, {});
  EXPECT_THAT(events.waitFor(3), ElementsAre("access true ok null", "tunnel 2.1", "off "));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("unknown id 999"));
  EXPECT_THAT(errors, HasSubstr("already answered id " + std::to_string(access)));
  // Counts each occurrence of "wrong shape"; the four misshaped replies above must each be
  // reported once.
  size_t wrongShapes = 0;
  for (size_t at = errors.find("wrong shape"); at != std::string::npos;
       at = errors.find("wrong shape", at + 1)) {
    ++wrongShapes;
  }
  EXPECT_EQ(wrongShapes, 4u);
  EXPECT_EQ(events.snapshot().size(), 3u);  // no interruption: the connection stayed up
}

TEST(NSXPCConnection, AProtocolErrorFromTheServerInterruptsTheConnection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
  };
  // Encodes a value into a whole frame, for cases that are well framed but wrongly shaped.
  auto frameOf = [](const Value& value) { return platform::io::encodeFrame(value); };
  const std::vector<Case> cases = {
      {"undecodable payload", {1, 0, 0, 0, 0xff}},
      {"trailing bytes", {2, 0, 0, 0, 0, 0}},
      {"not a list", frameOf(Value("hello"))},
      {"three items", frameOf(Value(ValueList{Value(1), Value(ValueList{}), Value()}))},
      {"id not an integer", frameOf(Value(ValueList{Value("1"), Value(ValueList{})}))},
      {"values not a list", frameOf(Value(ValueList{Value(1), Value("x")}))},
      {"frame over the size limit", {0x01, 0x00, 0x00, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    // The case's index gives each case its own service name, so listeners from earlier cases do
    // not collide.
    const std::string service = std::string("protocol-") + std::to_string(&c - cases.data());
    ServiceListener listener(service);
    Client client = connectClient(service, events);
    client.proxy->invoke("access:completion:", {"x"}, record(events, "access"));
    Peer peer = listener.accept();
    // The request is kept so the next connection can be sent a late answer to its id.
    const Request request = peer.readRequest();
    ::testing::internal::CaptureStderr();
    // The bytes go straight onto the socket, bypassing reply encoding.
    peer.sendBytes(c.frame);
    // A bad frame fails the pending message with 4097 and interrupts rather than invalidates.
    EXPECT_THAT(events.waitFor(2), ElementsAre("proxy error 4097", "interrupted"));
    // The client closed its end after the protocol error.
    EXPECT_TRUE(peer.seesEndOfStream());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("protocol error"));

    // A late answer to the interrupted message goes nowhere; the next message reconnects.
    client.proxy->invoke("getTunnelVersion:completion:", {"x"}, record(events, "tunnel"));
    Peer again = listener.accept();
    // The late answer to an id from the dropped connection produces no event; only the new reply
    // does.
    again.reply(request.id, {Value(true), Value("late"), Value()});
    again.reply(again.readRequest().id, {Value("3")});
    EXPECT_THAT(events.waitFor(3), ElementsAre("proxy error 4097", "interrupted", "tunnel 3"));
  }
}

TEST(NSXPCConnection, AServerClosingWithMessagesPendingInterruptsAndTheNextMessageReconnects) {
  Events events;
  ServiceListener listener("closing");
  Client client = connectClient("closing", events);
  // A second proxy on the same connection, with its own error handler.
  auto second = makeProxy(*client.connection, events, "second");
  std::optional<NSError> firstError;
  // This handler keeps the NSError so its domain and description can be checked below.
  auto first = client.connection->remoteObjectProxyWithErrorHandler([&](const NSError& error) {
    firstError = error;
    events.add("first error " + std::to_string(error.code));
  });
  first->invoke("access:completion:", {"x"}, record(events, "access"));
  second->invoke("getTunnelVersion:completion:", {"x"}, record(events, "tunnel"));
  Peer peer = listener.accept();
  peer.readRequest();
  peer.readRequest();
  // The server closes with both messages read but unanswered.
  peer.close();

  // Each pending message fails through its own proxy's handler in send order, and the interruption
  // is reported once after them.
  EXPECT_THAT(events.waitFor(3),
              ElementsAre("first error 4097", "second error 4097", "interrupted"));
  ASSERT_TRUE(firstError);
  EXPECT_EQ(firstError->domain, NSCocoaErrorDomain);
  // The description names the service.
  EXPECT_THAT(firstError->localizedDescription, HasSubstr("closing"));

  // The next message connects again through the same listener.
  second->invoke("getTunnelVersion:completion:", {"x"}, record(events, "tunnel"));
  Peer again = listener.accept();
  again.reply(again.readRequest().id, {Value("4")});
  EXPECT_THAT(events.waitFor(4),
              ElementsAre("first error 4097", "second error 4097", "interrupted", "tunnel 4"));
}

TEST(NSXPCConnection, ALookupThatFindsNoListenerAndNoJobInvalidatesForGood) {
  Events events;
  // watch tells whether the handler's captured copy was freed.
  auto released = std::make_shared<int>(0);
  std::weak_ptr<int> watch = released;
  Client client = connectClient("nobody", events);
  client.connection->setInterruptionHandler([released] {});
  // After this reset only the interruption handler holds the value.
  released.reset();
  ::testing::internal::CaptureStderr();
  client.proxy->invoke("access:completion:", {"x"}, record(events, "access"));
  // With no listener and no launchd job the connection fails with 4099 and is invalidated.
  EXPECT_THAT(events.waitFor(2), ElementsAre("proxy error 4099", "invalidated"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("no launchd job"));
  // Invalidation releases the handlers it no longer needs; polled because release may happen on
  // another thread.
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));

  // Even once something listens, the connection never connects again.
  ServiceListener listener("nobody");
  // Later messages fail with 4099 at once, and no second invalidation is reported.
  client.proxy->invoke("getTunnelVersion:completion:", {"x"}, record(events, "tunnel"));
  client.proxy->invoke("exitHelper", {}, nullptr);
  EXPECT_THAT(events.waitFor(4), ElementsAre("proxy error 4099", "invalidated", "proxy error 4099",
                                             "proxy error 4099"));
  // No connection attempt reached the listener.
  EXPECT_FALSE(listener.hasWaitingClient());
}

TEST(NSXPCConnection, InvalidateFailsPendingMessagesRunsItsHandlerOnceAndReleasesHandlers) {
  Events events;
  ServiceListener listener("invalidate");
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  Client client = connectClient("invalidate", events);
  // As above, the handler holds the only reference, so its release can be observed.
  client.connection->setInvalidationHandler([&events, captured] { events.add("invalidated"); });
  captured.reset();
  client.proxy->invoke("access:completion:", {"x"}, record(events, "access"));
  Peer peer = listener.accept();
  peer.readRequest();

  // Invalidated by hand while a message is pending.
  client.connection->invalidate();
  EXPECT_THAT(events.waitFor(2), ElementsAre("proxy error 4099", "invalidated"));
  // The server sees the socket closed.
  EXPECT_TRUE(peer.seesEndOfStream());
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));

  // A second invalidate neither runs the handler again nor revives the connection.
  client.connection->invalidate();
  client.proxy->invoke("getTunnelVersion:completion:", {"x"}, record(events, "tunnel"));
  EXPECT_THAT(events.waitFor(3),
              ElementsAre("proxy error 4099", "invalidated", "proxy error 4099"));
  EXPECT_FALSE(listener.hasWaitingClient());
}

TEST(NSXPCConnection, APrivilegedConnectionChecksTheServersUserBeforeSendingAnything) {
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    Events events;
    const std::string service = accepted ? "peer-accepted" : "peer-refused";
    ServiceListener listener(service);
    // Starts at an impossible uid, so the final check fails if the hook never ran.
    std::atomic<uid_t> checked{static_cast<uid_t>(-1)};
    // The hook replaces the privileged peer check and receives the server's uid; the server is
    // this process, so that uid is getuid().
    platform::xpc::setPrivilegedPeerCheckForTesting([&](uid_t uid) {
      checked = uid;
      return accepted;
    });
    Client client = connectClient(service, events);
    client.proxy->invoke("access:completion:", {"secret"}, record(events, "access"));
    // The client connects in both cases; only the check decides whether anything is sent.
    Peer peer = listener.accept();
    if (accepted) {
      peer.reply(peer.readRequest().id, {Value(true), Value(), Value()});
      EXPECT_THAT(events.waitFor(1), ElementsAre("access true null null"));
    } else {
      EXPECT_THAT(events.waitFor(2), ElementsAre("proxy error 4099", "invalidated"));
      EXPECT_TRUE(peer.seesEndOfStream());  // not one byte reached the refused server
    }
    EXPECT_EQ(checked.load(), ::getuid());
    // Removes the hook so later tests use the normal check.
    platform::xpc::setPrivilegedPeerCheckForTesting(nullptr);
  }
}

TEST(NSXPCConnection, AServerThatStopsReadingNeverBlocksTheSenders) {
  // Every one of these invokes returns before the test thread reads anything, so sending cannot
  // wait on the reader.
  constexpr int kMessages = 10000;
  Events events;
  ServiceListener listener("stalled");
  Client client = connectClient("stalled", events);
  std::atomic<int> answered{0};
  std::atomic<bool> inOrder{true};
  // The test thread is the only server and reads nothing until every invoke has returned.
  for (int i = 0; i < kMessages; ++i) {
    client.proxy->invoke("getTunnelVersion:completion:", {std::to_string(i)},
                         [&, i](std::vector<XPCReplyValue> values) {
                           const auto& text = std::get<std::optional<std::string>>(values.at(0));
                           if (answered.load() != i || text != std::to_string(i))
                             inOrder = false;
                           ++answered;
                         });
  }
  Peer peer = listener.accept();
  for (int i = 0; i < kMessages; ++i) {
    const Request request = peer.readRequest();
    ASSERT_EQ(request.arguments.size(), 1u);
    // Echoes the argument back as the reply's only value.
    peer.reply(request.id, {Value(request.arguments[0])});
  }
  EXPECT_TRUE(eventually([&] { return answered.load() == kMessages; }));
  EXPECT_TRUE(inOrder.load());
}

// Senders write their own frames once the connection is up, and the delivery thread writes
// whatever was sent before: across that hand-over and between threads, every frame arrives whole
// and each thread's messages arrive in the order it sent them.
TEST(NSXPCConnection, MessagesFromSeveralThreadsArriveWholeAndInEachThreadsOrder) {
  // Three senders of 3000 messages each, all running while the test thread reads.
  constexpr int kThreads = 3;
  constexpr int kPerThread = 3000;
  Events events;
  ServiceListener listener("senders");
  Client client = connectClient("senders", events);
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // Each argument is tagged "thread:index" so the reader can check per-thread order.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        client.proxy->invoke(
            "getTunnelVersion:completion:", {std::to_string(t) + ":" + std::to_string(i)},
            [&](std::vector<XPCReplyValue>) { ++answered; });
      }
    });
  }
  Peer peer = listener.accept();
  // next[t] is the index expected in thread t's next message.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    const Request request = peer.readRequest();
    ASSERT_EQ(request.arguments.size(), 1u);
    const std::string& tag = request.arguments[0];
    // The thread number is the text before the colon.
    const int thread = std::stoi(tag.substr(0, tag.find(':')));
    // After "1:0" and "1:1" have arrived, next[1] is 2, so thread 1's next message must be "1:2".
    ASSERT_EQ(tag, std::to_string(thread) + ":" + std::to_string(next.at(thread)));
    ++next[thread];
    peer.reply(request.id, {Value(tag)});
  }
  // Joined only after all messages are read: the senders do not wait for replies.
  for (std::thread& sender : senders)
    sender.join();
  EXPECT_TRUE(eventually([&] { return answered.load() == kThreads * kPerThread; }));
}

// A released connection fails what is pending but does not run its invalidation handler: its
// owner let go of it, so there is nobody to tell.
TEST(NSXPCConnection, DroppingTheLastReferenceFailsPendingMessagesAndLeavesNoThreadOrDescriptor) {
  Events events;
  ServiceListener listener("dropped");
  // Counted after the listener exists, so only the connection's own threads and descriptors are
  // compared.
  const size_t descriptors = openDescriptorCount();
  const size_t threads = threadCount();
  {
    Client client = connectClient("dropped", events);
    client.proxy->invoke("access:completion:", {"x"}, record(events, "access"));
    client.proxy->invoke("getTunnelVersion:completion:", {"x"}, record(events, "tunnel"));
    Peer peer = listener.accept();
    peer.reply(peer.readRequest().id, {Value(true), Value(), Value()});
    // The second message is read but never answered.
    peer.readRequest();
    EXPECT_THAT(events.waitFor(1), ElementsAre("access true null null"));
    client = Client();  // the unanswered message fails as the connection goes
    // The failure is already delivered when the assignment returns, and no invalidation is
    // reported.
    EXPECT_THAT(events.snapshot(), ElementsAre("access true null null", "proxy error 4099"));
    // The server sees the connection closed.
    EXPECT_TRUE(peer.seesEndOfStream());
  }
  EXPECT_EQ(openDescriptorCount(), descriptors);
  EXPECT_EQ(threadCount(), threads);
}

TEST(NSXPCConnection, ACompletionHoldingTheLastReferenceEndsTheConnectionSafely) {
  Events events;
  ServiceListener listener("self-dropped");
  std::weak_ptr<int> handlerCapture;
  const size_t descriptors = openDescriptorCount();
  const size_t threads = threadCount();
  {
    Client client = connectClient("self-dropped", events);
    auto captured = std::make_shared<int>(0);
    handlerCapture = captured;
    // The handler holds the only reference to captured, so its release can be observed.
    client.connection->setInterruptionHandler([captured] {});
    captured.reset();
    // The completion captures this copy, so after the two resets below it holds the last
    // reference.
    auto proxy = client.proxy;
    proxy->invoke("getTunnelVersion:completion:", {"x"},
                  [&events, proxy](std::vector<XPCReplyValue> values) {
                    events.add("tunnel " + describe(values));
                  });
    client = Client();
    proxy.reset();
    Peer peer = listener.accept();
    // Running and releasing the completion drops the last reference, so the connection ends from
    // its own delivery thread.
    peer.reply(peer.readRequest().id, {Value("5")});
    EXPECT_TRUE(peer.seesEndOfStream());
  }
  // Threads end after the reply is handled, so the count is polled.
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; }));
  EXPECT_EQ(openDescriptorCount(), descriptors);
  // The interruption handler was released too.
  EXPECT_TRUE(handlerCapture.expired());
  EXPECT_THAT(events.snapshot(), ElementsAre("tunnel 5"));
}

TEST(NSXPCConnection, AMessageTheInterfaceDoesNotDeclareFailsThroughItsErrorHandler) {
  Events events;
  ServiceListener listener("undeclared");
  Client client = connectClient("undeclared", events);
  ::testing::internal::CaptureStderr();
  // A selector the interface does not declare.
  client.proxy->invoke("setRule:rules:completion:", {"x", "y"}, record(events, "rule"));
  // A declared selector with too few arguments.
  client.proxy->invoke("access:completion:", {}, record(events, "access"));
  // A declared selector with a null completion where the interface expects one.
  client.proxy->invoke("access:completion:", {"x"}, nullptr);
  // A completion given for a message that takes none.
  client.proxy->invoke("exitHelper", {}, record(events, "exit"));
  EXPECT_THAT(events.waitFor(4), ElementsAre("proxy error 4101", "proxy error 4101",
                                             "proxy error 4101", "proxy error 4101"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("setRule:rules:completion:"));
  EXPECT_FALSE(listener.hasWaitingClient());  // nothing was sent, so nothing connected
}

}  // namespace
