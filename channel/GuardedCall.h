// Guarded helper calls: one operation sent to the helper, raced against a 5-second timeout on the
// main queue, with exactly one answer to the UI layer.
//
//   handler (main thread): ReplyHolder, obtainRemote, ReplyGuard, arguments, send, then
//   scheduleReplyTimeout(now + replyTimeout on the main queue's monotonic clock).
//
// The winner is decided where its event happens, by one atomic exchange on ReplyGuard::replied:
// the completion on the connection's delivery thread, the timeout on the main queue. The winning
// answer is then delivered to the UI's reply callback on the main thread; the loser does nothing.
// Neither side cancels the other: the timer always fires, and a late completion is dropped.
//
// Lifetime: the guard and the holder are shared by the completion and the timeout and live until
// both have run or been dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "helper/FRWHelperProtocol.h"
#include "platform/flutter/MethodChannel.h"

inline constexpr std::chrono::seconds replyTimeout{5};

// Thread: `replied` is exchanged from the delivery thread and the main queue.
struct ReplyGuard {
  std::atomic<bool> replied{false};
};

// The UI's reply callback of one call. Thread: deliver() runs on the main thread only.
class ReplyHolder {
 public:
  explicit ReplyHolder(flutter::MethodResult result) : result_(std::move(result)) {}
  void deliver(flutter::MethodReply answer) { result_.reply(std::move(answer)); }

 private:
  flutter::MethodResult result_;
};

// Where answerOnce is called from: the main queue answers in place, the delivery thread hands the
// answer to the main queue.
enum class AnswerFrom { mainQueue, deliveryThread };

// The empty reply: a success that carries nothing.
flutter::MethodReply emptyReply();

// If the guard is not yet answered, marks it and hands `answer` to the reply callback (on the main
// thread); otherwise drops `answer`.
void answerOnce(ReplyGuard& guard, const std::shared_ptr<ReplyHolder>& holder,
                flutter::MethodReply answer, AnswerFrom from);

// The completion adapters. Thread: the returned completions run on the delivery thread.
PlainCompletion plainCompletion(std::shared_ptr<ReplyGuard> guard,
                                std::shared_ptr<ReplyHolder> holder);
AccessCompletion accessCompletion(std::shared_ptr<ReplyGuard> guard,
                                  std::shared_ptr<ReplyHolder> holder);
TunnelVersionCompletion versionCompletion(std::shared_ptr<ReplyGuard> guard,
                                          std::shared_ptr<ReplyHolder> holder);

// Schedules the call's timeout on the main queue at now + replyTimeout: it answers with the empty
// reply unless the completion already did. Thread: main.
void scheduleReplyTimeout(std::shared_ptr<ReplyGuard> guard, std::shared_ptr<ReplyHolder> holder);
