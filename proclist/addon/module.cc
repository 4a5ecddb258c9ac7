// The add-on's entry: the module registration, which installs "zember_proclist_scan_async" and
// "zember_proclist_system_memory" on the exports object. NODE_API_MODULE defines the only two
// symbols the add-on exports, napi_register_module_v1 and node_api_module_get_api_version_v1
// (which gives NAPI_VERSION, 8); every Node-API function is taken from the host process that
// loads the add-on.
#include <napi.h>

#include "proclist/addon/scan_worker.h"

namespace proclist::addon {
namespace {

Napi::Value system_memory(const Napi::CallbackInfo& info) {
  return info.Env().Null();
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("zember_proclist_scan_async", Napi::Function::New(env, scan_async));
  exports.Set("zember_proclist_system_memory", Napi::Function::New(env, system_memory));
  return exports;
}

}  // namespace
}  // namespace proclist::addon

using proclist::addon::init;
NODE_API_MODULE(zember_proclist, init)
