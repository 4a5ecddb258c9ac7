// "zember_proclist_scan_async": one scan as Node-API async work, delivered through a promise.
//
// The arguments are read, the promise is made and settled, and the records are turned into
// JavaScript values on the JavaScript thread; the scan itself runs in Execute on a thread of the
// host's worker pool and touches no JavaScript value. `records_` is written by Execute and read
// by OnOK only after the host has reported the work complete, so it needs no lock.
//
// node-addon-api runs with its C++ exceptions switched off: a failing Node-API call leaves a
// pending JavaScript exception, which the call into the add-on throws when it returns.
#pragma once

#include <cstdint>
#include <vector>

#include <napi.h>

#include "proclist/scan/process_record.h"

namespace proclist::addon {

class ScanWorker final : public Napi::AsyncWorker {
 public:
  // Makes the async work (resource name "generic"), then the promise.
  ScanWorker(Napi::Env env, std::vector<uint32_t> root_pids);

  Napi::Promise promise() const { return deferred_.Promise(); }

 protected:
  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

 private:
  std::vector<uint32_t> root_pids_;
  Napi::Promise::Deferred deferred_;
  std::vector<scan::ProcessRecord> records_;  // last: released first
};

// The native callback of "zember_proclist_scan_async"(roots): a promise of the scan result (see
// records_to_js.h), or undefined with a pending exception when the call throws.
Napi::Value scan_async(const Napi::CallbackInfo& info);

}  // namespace proclist::addon
