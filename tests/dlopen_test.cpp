// A host that loads the module by path, as ctypes or a plugin loader does:
// it loads with nothing else linked in, its five functions are found under
// their plain C names, and code that calls them by those names runs the
// worked example against it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr const char* kExportedNames[] = {
    "set_num_threads", "get_num_threads", "compress_int4_weight",
    "extract_int8_weight_to_float", "extract_int4_weight_to_float"};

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
  for (const char* name : kExportedNames) {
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
