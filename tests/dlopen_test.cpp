// A host that loads the module by path, as ctypes or a plugin loader does,
// and finds the five functions by their plain C names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using SetNumThreads = void (*)(std::int32_t);
using GetNumThreads = std::int32_t (*)();
using Compress = void (*)(const std::int8_t*, std::int8_t*, std::int32_t, std::int32_t);
using Expand = void (*)(const std::int8_t*, const float*, float*, std::int32_t,
                        std::int32_t);

class LoadedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(QKP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }
  template <typename F>
  F Find(const char* name) {
    void* symbol = dlsym(handle_, name);
    EXPECT_NE(symbol, nullptr) << name << ": " << dlerror();
    return reinterpret_cast<F>(symbol);
  }
  void* handle_ = nullptr;
};

TEST_F(LoadedModule, RunsTheWorkedExamples) {
  const auto set_num_threads = Find<SetNumThreads>("set_num_threads");
  const auto get_num_threads = Find<GetNumThreads>("get_num_threads");
  const auto compress = Find<Compress>("compress_int4_weight");
  const auto expand_int8 = Find<Expand>("extract_int8_weight_to_float");
  const auto expand_int4 = Find<Expand>("extract_int4_weight_to_float");
  ASSERT_TRUE(set_num_threads && get_num_threads && compress && expand_int8 && expand_int4);

  set_num_threads(7);
  EXPECT_EQ(get_num_threads(), 40);

  const std::int8_t int8_weight[] = {0x00, 0x7F, -0x80, -0x01, 0x01, 0x10};
  const float int8_scales[] = {0.5f, -2.0f};
  float int8_out[6];
  expand_int8(int8_weight, int8_scales, int8_out, 2, 3);
  const float int8_expected[] = {0.0f, 63.5f, -64.0f, 2.0f, -2.0f, -32.0f};
  EXPECT_EQ(std::memcmp(int8_out, int8_expected, sizeof int8_out), 0);

  const std::int8_t unpacked[] = {0x01, 0x0F, -0x07, 0x17, 0x07, 0x08, -0x03, 0x00};
  std::int8_t packed[4];
  compress(unpacked, packed, 2, 2);
  const std::uint8_t packed_expected[] = {0x1F, 0x97, 0x78, 0xD0};
  EXPECT_EQ(std::memcmp(packed, packed_expected, sizeof packed), 0);

  const std::int8_t int4_weight[] = {0x7F, -0x80, -0x08, 0x1E};
  const float int4_scales[] = {0.25f, -2.0f};
  float int4_out[8];
  expand_int4(int4_weight, int4_scales, int4_out, 2, 2);
  const float int4_expected[] = {1.75f, -0.25f, -2.0f, 0.0f, 2.0f, 16.0f, -2.0f, 4.0f};
  EXPECT_EQ(std::memcmp(int4_out, int4_expected, sizeof int4_out), 0);
}

}  // namespace
