// A host that loads the module by path, as ctypes or a plugin loader does:
// it loads with nothing else linked in, its five functions are found under
// their plain C names, and code that calls them by those names runs the
// worked example against it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "kernel_list.h"

namespace {

// The module's exports, as src/kernel_list.h gives them.
std::vector<const char*> ExportedNames() {
  constexpr std::string_view kModule = "quantization_kernels_parallel";
  std::vector<const char*> names;
  for (const qkp::OtherExport& function : qkp::kOtherExports) {
    if (function.library == kModule) names.push_back(function.export_name);
  }
  for (const qkp::KernelRow& kernel : qkp::kKernelList) {
    if (kernel.library == kModule) names.push_back(kernel.export_name);
  }
  return names;
}

class LoadedByPath : public ::testing::Test {
 protected:
  void Load(int mode) {
    module_ = dlopen(QKP_MODULE_PATH, mode);
    ASSERT_NE(module_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (plugin_ != nullptr) dlclose(plugin_);
    if (module_ != nullptr) dlclose(module_);
  }
  void* module_ = nullptr;
  void* plugin_ = nullptr;
};

TEST_F(LoadedByPath, FindsTheFivePlainCNames) {
  Load(RTLD_NOW | RTLD_LOCAL);
  const std::vector<const char*> names = ExportedNames();
  ASSERT_EQ(names.size(), 5u);
  for (const char* name : names) {
    EXPECT_NE(dlsym(module_, name), nullptr) << name << ": " << dlerror();
  }
  using GetNumThreads = std::int32_t (*)();
  const auto get_num_threads =
      reinterpret_cast<GetNumThreads>(dlsym(module_, "get_num_threads"));
  ASSERT_NE(get_num_threads, nullptr);
  EXPECT_EQ(get_num_threads(), 40);
}

// The plugin is linked to nothing: its calls bind, by name, to the module
// loaded here into the global scope.
TEST_F(LoadedByPath, WorkedExamplePluginRunsAgainstTheModule) {
  Load(RTLD_NOW | RTLD_GLOBAL);
  plugin_ = dlopen(QKP_WORKED_EXAMPLE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin_, nullptr) << dlerror();
  using RunWorkedExample = int (*)();
  const auto run_worked_example =
      reinterpret_cast<RunWorkedExample>(dlsym(plugin_, "run_worked_example"));
  ASSERT_NE(run_worked_example, nullptr) << dlerror();
  EXPECT_EQ(run_worked_example(), 0) << "failed checks; see the output";
}

}  // namespace
