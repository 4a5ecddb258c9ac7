#include "proclist/addon/scan_worker.h"

#include <exception>
#include <memory>
#include <utility>

#include "proclist/addon/records_to_js.h"
#include "proclist/addon/root_pids.h"
#include "proclist/addon/scan_error.h"
#include "proclist/scan/process_scan.h"

namespace proclist::addon {

ScanWorker::ScanWorker(Napi::Env env, std::vector<uint32_t> root_pids)
    : Napi::AsyncWorker(env),
      root_pids_(std::move(root_pids)),
      deferred_(Napi::Promise::Deferred::New(env)) {}

void ScanWorker::Execute() {
  try {
    records_ = scan::scan_processes(root_pids_);
  } catch (const std::exception& error) {
    SetError(scan_error_text(&error));
  } catch (...) {
    SetError(scan_error_text(nullptr));
  }
}

void ScanWorker::OnOK() {
  deferred_.Resolve(records_to_js(Env(), records_));
}

void ScanWorker::OnError(const Napi::Error& error) {
  deferred_.Reject(error.Value());
}

Napi::Value scan_async(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  std::vector<uint32_t> roots = parse_root_pids(info);
  // A pending exception makes this call throw: its caller could never receive a promise, so
  // none is made and no scan is queued.
  if (env.IsExceptionPending())
    return env.Undefined();

  auto worker = std::make_unique<ScanWorker>(env, std::move(roots));
  if (!env.IsExceptionPending())
    worker->Queue();
  if (env.IsExceptionPending())
    return env.Undefined();  // the worker is released here; its promise was never handed out
  const Napi::Promise promise = worker->promise();
  // The host owns the worker now: it is destroyed after its completion (AsyncWorker::Destroy).
  static_cast<void>(worker.release());
  return promise;
}

}  // namespace proclist::addon
