/*
 * Every completion adapter and the timeout pass their answer through answerOnce, which admits only
 * the first answer and moves it onto the main thread; the adapters only turn the helper's
 * completion arguments into a reply.
 */
#include "channel/GuardedCall.h"

#include "platform/dispatch/DispatchQueue.h"

flutter::MethodReply emptyReply() {
  return flutter::SuccessEnvelope{};
}

void answerOnce(ReplyGuard& guard, const std::shared_ptr<ReplyHolder>& holder,
                flutter::MethodReply answer, AnswerFrom from) {
  // Only the caller that sees false here goes on; every later caller drops its answer.
  if (guard.replied.exchange(true, std::memory_order_acq_rel))
    return;
  if (from == AnswerFrom::mainQueue) {
    holder->deliver(std::move(answer));
    return;
  }
  // Runs deliver() as a main-queue task, and the captured holder stays alive until that task runs.
  DispatchQueue::main().async(
      [holder, answer = std::move(answer)]() mutable { holder->deliver(std::move(answer)); });
}

PlainCompletion plainCompletion(std::shared_ptr<ReplyGuard> guard,
                                std::shared_ptr<ReplyHolder> holder) {
  return [guard = std::move(guard), holder = std::move(holder)]() {
    answerOnce(*guard, holder, emptyReply(), AnswerFrom::deliveryThread);
  };
}

AccessCompletion accessCompletion(std::shared_ptr<ReplyGuard> guard,
                                  std::shared_ptr<ReplyHolder> holder) {
  return [guard = std::move(guard), holder = std::move(holder)](bool success, OptionalText code,
                                                                OptionalText name) {
    if (success) {
      answerOnce(*guard, holder, emptyReply(), AnswerFrom::deliveryThread);
      return;
    }
    // The helper's code, or empty when absent, becomes the error code; a name of "x" gives the
    // message "Failed to lookup 'x'".
    flutter::ErrorEnvelope failure{
        code.value_or(""), "Failed to lookup '" + name.value_or("") + "'", flutter::Value()};
    answerOnce(*guard, holder, std::move(failure), AnswerFrom::deliveryThread);
  };
}

TunnelVersionCompletion versionCompletion(std::shared_ptr<ReplyGuard> guard,
                                          std::shared_ptr<ReplyHolder> holder) {
  return [guard = std::move(guard), holder = std::move(holder)](OptionalText version) {
    flutter::MethodReply answer =
        version ? flutter::MethodReply(flutter::SuccessEnvelope{*version}) : emptyReply();
    answerOnce(*guard, holder, std::move(answer), AnswerFrom::deliveryThread);
  };
}

void scheduleReplyTimeout(std::shared_ptr<ReplyGuard> guard, std::shared_ptr<ReplyHolder> holder) {
  DispatchQueue& queue = DispatchQueue::main();
  queue.asyncAfter(queue.now() + replyTimeout,
                   [guard = std::move(guard), holder = std::move(holder)]() {
                     answerOnce(*guard, holder, emptyReply(), AnswerFrom::mainQueue);
                   });
}
