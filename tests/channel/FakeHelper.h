// FakeHelper: a FRWHelperProtocol that records every operation and keeps its completion, so a
// test can answer it later, from any thread, or never.
#pragma once

#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "helper/FRWHelperProtocol.h"

// One recorded call: the selector string that the method records, the string arguments in
// parameter order, and the completion of the call's own type, or monostate for exitHelper, which
// has none.
struct SentOperation {
  std::string selector;
  std::vector<std::string> arguments;
  std::variant<std::monostate, PlainCompletion, AccessCompletion, HelperVersionCompletion,
               TunnelVersionCompletion>
      completion;
};

// Every protocol method funnels through record under mutex_, so it may be called from any thread,
// and a completion stays stored until the test takes it.
class FakeHelper final : public FRWHelperProtocol {
 public:
  // Stores monostate, so calling take on this entry throws bad_variant_access.
  void exitHelper() override { record("exitHelper", {}, std::monostate{}); }
  void getVersionWithCompletion(HelperVersionCompletion c) override {
    record("getVersionWithCompletion:", {}, std::move(c));
  }
  void access(const std::string& dylib, AccessCompletion c) override {
    record("access:completion:", {dylib}, std::move(c));
  }
  void tunnelInit(const std::string& dylib, const std::string& a, const std::string& n,
                  const std::string& b, const std::string& m, const std::string& o,
                  PlainCompletion c) override {
    record("tunnelInit:deviceApp:deviceName:deviceBrand:deviceModel:deviceOsVersion:completion:",
           {dylib, a, n, b, m, o}, std::move(c));
  }
  void getTunnelVersion(const std::string& dylib, TunnelVersionCompletion c) override {
    record("getTunnelVersion:completion:", {dylib}, std::move(c));
  }
  void iosOn(const std::string& dylib, const std::string& tls, PlainCompletion c) override {
    record("iosOn::completion:", {dylib, tls}, std::move(c));
  }
  void iosOff(const std::string& dylib, PlainCompletion c) override {
    record("iosOff:completion:", {dylib}, std::move(c));
  }
  void setHive(const std::string& dylib, const std::string& ip, const std::string& port,
               const std::string& hive, const std::string& v6, PlainCompletion c) override {
    record("setHive:ip:port:hive:ipv6Enable:completion:", {dylib, ip, port, hive, v6},
           std::move(c));
  }
  void setToken(const std::string& dylib, const std::string& app, const std::string& uid,
                const std::string& token, const std::string& device, const std::string& version,
                PlainCompletion c) override {
    record("setToken:app:uid:token:device:version:completion:",
           {dylib, app, uid, token, device, version}, std::move(c));
  }
  void setForce(const std::string& dylib, const std::string& state, PlainCompletion c) override {
    record("setForce:state:completion:", {dylib, state}, std::move(c));
  }
  void setRule(const std::string& dylib, const std::string& rules, PlainCompletion c) override {
    record("setRule:rules:completion:", {dylib, rules}, std::move(c));
  }

  // Returns a copy made under the lock, so the caller may read it while other threads keep
  // recording.
  std::vector<std::string> selectors() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& op : sent_)
      out.push_back(op.selector);
    return out;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  // at throws out_of_range when no operation with that index was recorded.
  std::vector<std::string> arguments(size_t index) const {
    std::lock_guard lock(mutex_);
    return sent_.at(index).arguments;
  }
  // Takes the completion of operation `index` out, to call it (once) from the test.
  template <class Completion>
  Completion take(size_t index) {
    std::lock_guard lock(mutex_);
    // std::get throws bad_variant_access if the stored completion has a different type. Moving it
    // out leaves a moved-from object in the entry, and the lock is released before the caller runs
    // the completion, so a completion that calls back into the helper does not deadlock.
    return std::move(std::get<Completion>(sent_.at(index).completion));
  }
  void completePlain(size_t index) { take<PlainCompletion>(index)(); }
  // code and name default to empty OptionalText.
  void completeAccess(size_t index, bool ok, OptionalText code = {}, OptionalText name = {}) {
    take<AccessCompletion>(index)(ok, std::move(code), std::move(name));
  }
  void completeVersion(size_t index, OptionalText version, OptionalText build) {
    take<HelperVersionCompletion>(index)(std::move(version), std::move(build));
  }
  void completeTunnelVersion(size_t index, OptionalText version) {
    take<TunnelVersionCompletion>(index)(std::move(version));
  }

 private:
  template <class C>
  void record(const char* selector, std::vector<std::string> args, C completion) {
    std::lock_guard lock(mutex_);
    sent_.push_back(SentOperation{selector, std::move(args), std::move(completion)});
  }
  // mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  // Operations in the order the calls took the lock, and an entry is never removed.
  std::vector<SentOperation> sent_;
};
