// The add-on's module entry points, looked up as a host looks them up. The add-on is opened
// with lazy binding: the Node-API functions it calls are not needed to ask for its version.
#include <dlfcn.h>

#include <cstdint>

#include <gtest/gtest.h>

namespace proclist::addon {
namespace {

TEST(ModuleEntry, ExportsTheRegistrationAndNodeApiVersion8) {
  void* module = ::dlopen(ZEMBER_PROCLIST_ADDON_PATH, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  EXPECT_NE(::dlsym(module, "napi_register_module_v1"), nullptr);
  const auto version =
      reinterpret_cast<int32_t (*)()>(::dlsym(module, "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 8);
  ::dlclose(module);
}

}  // namespace
}  // namespace proclist::addon
