// Throughput of the three kernels beside what bounds them, one team setting
// per process (bench/run starts one process per setting):
//
//   qkp_bench shapes                       the shapes, for the torch arms
//   qkp_bench arms --team default|40       every arm of every shape, and the
//                                          streaming break-even sweep
//   qkp_bench sweep --team default|40      the sweep alone
//   qkp_bench single-thread                one thread, each SIMD target
//   qkp_bench cross-effect                 default-team calls while a
//                                          40-thread pool idles elsewhere
//
// Arms of one shape run interleaved in rounds, so a slow moment of the
// machine hits them all alike; each arm reports the median time per call
// over the rounds with the fastest and slowest round. Output is JSON on
// stdout; bench/report.py turns it into ratios.

#include <dlfcn.h>
#include <omp.h>
#include <unistd.h>

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kernel_cases.h"
#include "last_level_cache.h"
#include "memory_bounds.h"
#include "quantization_kernels_parallel.h"
#include "row_split.h"
#include "scalar_loops.h"
#include "simd_targets.h"
#include "streaming_stores.h"
#ifdef QKP_BENCH_HAVE_ONEDNN
#include "onednn_reorder.h"
#endif

namespace qkp_bench {
namespace {

using qkp_test::Kernel;
using Clock = std::chrono::steady_clock;

// --- Shapes -----------------------------------------------------------------

struct Shape {
  Kernel kernel;
  std::string group;  // "cache", "dram" or "sweep"
  std::int32_t rows;
  std::int32_t bytes_per_row;
};

qkp_test::Extents ExtentsOf(const Shape& shape) {
  return qkp_test::ExtentsOf(shape.kernel, shape.rows, shape.bytes_per_row);
}

// Bytes one call reads plus writes: weights, scales and output.
std::size_t MovedBytes(const Shape& shape) {
  const qkp_test::Extents e = ExtentsOf(shape);
  return e.weight_bytes + e.scale_bytes + e.out_bytes;
}

bool RuleStreams(const Shape& shape, std::int64_t cache_bytes) {
  return qkp::UseStreamingStores(
      shape.rows, shape.bytes_per_row,
      qkp_test::BytesMovedPerStoredByte(shape.kernel), cache_bytes);
}

const char* ShortName(Kernel kernel) {
  switch (kernel) {
    case Kernel::kCompressInt4:
      return "compress";
    case Kernel::kExtractInt8:
      return "int8";
    case Kernel::kExtractInt4:
      return "int4";
  }
  return "?";
}

std::vector<Shape> MainShapes() {
  using K = Kernel;
  return {
      {K::kExtractInt8, "cache", 1024, 1024},
      {K::kExtractInt4, "cache", 1024, 1024},
      {K::kCompressInt4, "cache", 1024, 1024},
      {K::kExtractInt8, "dram", 4096, 4096},
      {K::kExtractInt8, "dram", 12288, 4096},
      {K::kExtractInt4, "dram", 4096, 2048},
      {K::kExtractInt4, "dram", 16384, 2048},
      {K::kExtractInt4, "dram", 65024, 2048},
      {K::kCompressInt4, "dram", 16384, 2048},
      {K::kCompressInt4, "dram", 32768, 2048},
      {K::kCompressInt4, "dram", 65024, 2048},
  };
}

// Calls that move 1 to 8 times the last-level cache, to find where
// streaming stores start to pay.
constexpr double kSweepMultiples[] = {1, 2, 3, 4, 6, 8};

std::vector<Shape> SweepShapes(std::int64_t cache_bytes) {
  std::vector<Shape> shapes;
  for (const Kernel kernel : qkp_test::kAllKernels) {
    const std::int32_t bytes_per_row =
        kernel == Kernel::kExtractInt8 ? 4096 : 2048;
    for (const double multiple : kSweepMultiples) {
      const double stored =
          multiple * static_cast<double>(cache_bytes) /
          static_cast<double>(qkp_test::BytesMovedPerStoredByte(kernel));
      const auto rows = static_cast<std::int32_t>(stored / bytes_per_row);
      shapes.push_back({kernel, "sweep", std::max(rows, 1), bytes_per_row});
    }
  }
  return shapes;
}

std::vector<Shape> SingleThreadShapes() {
  std::vector<Shape> shapes;
  for (const Kernel kernel : qkp_test::kAllKernels) {
    shapes.push_back({kernel, "single_thread", 64, 1024});
    shapes.push_back({kernel, "single_thread", 256, 1024});
  }
  return shapes;
}

// --- Buffers ----------------------------------------------------------------

struct FreeBuffer {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t[], FreeBuffer>;

// Huge-page alignment lets the kernel back large buffers with 2 MiB pages.
// Each thread of the current team first-touches its own rows, so pages land
// where the arms use them.
Buffer TouchedBuffer(std::int32_t rows, std::size_t row_bytes,
                     std::uint8_t (*pattern)(std::size_t)) {
  constexpr std::size_t kAlignment = std::size_t{2} << 20;
  const std::size_t bytes = static_cast<std::size_t>(rows) * row_bytes;
  const std::size_t rounded =
      (std::max<std::size_t>(bytes, 1) + kAlignment - 1) / kAlignment *
      kAlignment;
  Buffer buffer(
      static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, rounded)));
  if (!buffer) throw std::bad_alloc();
  std::uint8_t* base = buffer.get();
  ForEachRowBlock(rows, [&](std::int32_t first, std::int32_t end) {
    std::uint8_t* block = base + first * row_bytes;
    const std::size_t count = (end - first) * row_bytes;
    for (std::size_t k = 0; k < count; ++k) block[k] = pattern(k);
  });
  return buffer;
}

// Every byte value occurs, in no simple order.
std::uint8_t MixedByte(std::size_t k) {
  return static_cast<std::uint8_t>(k * 167 + (k >> 8) * 13);
}

std::uint8_t ZeroByte(std::size_t) { return 0; }

// Bytes of the floats 0.25, 0.5, 0.75 and 1 in turn.
std::uint8_t ScaleByte(std::size_t k) {
  const float scale = 0.25f * static_cast<float>(k / sizeof(float) % 4 + 1);
  std::uint8_t bytes[sizeof(float)];
  std::memcpy(bytes, &scale, sizeof(float));
  return bytes[k % sizeof(float)];
}

struct Matrices {
  explicit Matrices(const Shape& shape)
      : weight(TouchedBuffer(
            shape.rows, ExtentsOf(shape).weight_bytes / shape.rows, MixedByte)),
        scales(TouchedBuffer(shape.rows, sizeof(float), ScaleByte)),
        out(TouchedBuffer(shape.rows, ExtentsOf(shape).out_bytes / shape.rows,
                          ZeroByte)) {}

  const std::int8_t* weight_bytes() const {
    return reinterpret_cast<const std::int8_t*>(weight.get());
  }
  const float* scale_floats() const {
    return reinterpret_cast<const float*>(scales.get());
  }

  Buffer weight, scales, out;
};

// --- The module built with an overridden cache size -------------------------

struct ModuleExports {
  void (*compress)(const std::int8_t*, std::int8_t*, std::int32_t,
                   std::int32_t);
  void (*expand_int8)(const std::int8_t*, const float*, float*, std::int32_t,
                      std::int32_t);
  void (*expand_int4)(const std::int8_t*, const float*, float*, std::int32_t,
                      std::int32_t);
};

template <typename Function>
Function Lookup(void* module, const char* name) {
  void* symbol = dlsym(module, name);
  if (!symbol) {
    std::fprintf(stderr, "qkp_bench: %s missing: %s\n", name, dlerror());
    std::exit(1);
  }
  return reinterpret_cast<Function>(symbol);
}

const ModuleExports& CacheOverrideModule() {
  static const ModuleExports exports = [] {
    void* module =
        dlopen(QKP_BENCH_CACHE_OVERRIDE_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      std::fprintf(stderr, "qkp_bench: %s\n", dlerror());
      std::exit(1);
    }
    return ModuleExports{Lookup<decltype(ModuleExports::compress)>(
                             module, "compress_int4_weight"),
                         Lookup<decltype(ModuleExports::expand_int8)>(
                             module, "extract_int8_weight_to_float"),
                         Lookup<decltype(ModuleExports::expand_int4)>(
                             module, "extract_int4_weight_to_float")};
  }();
  return exports;
}

// The kernel as if the last-level cache held `cache_bytes`.
void RunWithCache(std::int64_t cache_bytes, const Shape& shape,
                  const Matrices& m) {
  setenv("QKP_BENCH_CACHE_BYTES", std::to_string(cache_bytes).c_str(), 1);
  const ModuleExports& module = CacheOverrideModule();
  float* out = reinterpret_cast<float*>(m.out.get());
  switch (shape.kernel) {
    case Kernel::kCompressInt4:
      module.compress(m.weight_bytes(),
                      reinterpret_cast<std::int8_t*>(m.out.get()), shape.rows,
                      shape.bytes_per_row);
      return;
    case Kernel::kExtractInt8:
      module.expand_int8(m.weight_bytes(), m.scale_floats(), out, shape.rows,
                         shape.bytes_per_row);
      return;
    case Kernel::kExtractInt4:
      module.expand_int4(m.weight_bytes(), m.scale_floats(), out, shape.rows,
                         shape.bytes_per_row);
      return;
  }
}

// A 1-byte cache makes every call stream; the largest never does.
constexpr std::int64_t kAlwaysStreamCache = 1;
constexpr std::int64_t kNeverStreamCache =
    std::numeric_limits<std::int64_t>::max();

// --- Arms -------------------------------------------------------------------

void RunLibraryKernel(const Shape& shape, const Matrices& m) {
  qkp_test::RunKernel(shape.kernel, m.weight_bytes(), m.scale_floats(),
                      m.out.get(), shape.rows, shape.bytes_per_row);
}

void RunScalarLoop(const Shape& shape, const Matrices& m) {
  float* out = reinterpret_cast<float*>(m.out.get());
  switch (shape.kernel) {
    case Kernel::kCompressInt4:
      ScalarInt4Packing(m.weight_bytes(),
                        reinterpret_cast<std::int8_t*>(m.out.get()), shape.rows,
                        shape.bytes_per_row);
      return;
    case Kernel::kExtractInt8:
      ScalarInt8Expansion(m.weight_bytes(), m.scale_floats(), out, shape.rows,
                          shape.bytes_per_row);
      return;
    case Kernel::kExtractInt4:
      ScalarInt4Expansion(m.weight_bytes(), m.scale_floats(), out, shape.rows,
                          shape.bytes_per_row);
      return;
  }
}

// Where the probe threads leave the fold of what they read, so that the
// reads stay.
std::atomic<std::uint64_t> probe_fold{0};

// The kernel's bytes, read and written by the same team with no arithmetic.
void RunSameBytesProbe(const Shape& shape, const Matrices& m, bool streaming) {
  const qkp_test::Extents e = ExtentsOf(shape);
  const std::size_t in_row = e.weight_bytes / shape.rows;
  const std::size_t scale_row = e.scale_bytes / shape.rows;
  const std::size_t out_row = e.out_bytes / shape.rows;
  const std::uint8_t* weight = m.weight.get();
  const std::uint8_t* scales = m.scales.get();
  std::uint8_t* out = m.out.get();
  ForEachRowBlock(shape.rows, [&](std::int32_t first, std::int32_t end) {
    const std::size_t rows = end - first;
    std::uint64_t folded =
        MoveRows(weight + first * in_row, in_row, out + first * out_row,
                 out_row, rows, streaming);
    folded ^= ReadBytes(scales + first * scale_row, rows * scale_row);
    probe_fold.fetch_xor(folded, std::memory_order_relaxed);
  });
}

struct Arm {
  std::string name;
  std::function<void()> run;
  std::int64_t forced_target = 0;  // 0: the best target the CPU has
};

std::vector<Arm> ArmsOf(const Shape& shape, const Matrices& m) {
  std::vector<Arm> arms;  // the two forced store paths first
  const auto add = [&](std::string name, std::function<void()> run) {
    arms.push_back({std::move(name), std::move(run), 0});
  };
  add("kernel_streaming",
      [&shape, &m] { RunWithCache(kAlwaysStreamCache, shape, m); });
  add("kernel_regular",
      [&shape, &m] { RunWithCache(kNeverStreamCache, shape, m); });
  if (shape.group == "sweep") return arms;
  add("kernel", [&shape, &m] { RunLibraryKernel(shape, m); });
  add("probe_regular", [&shape, &m] { RunSameBytesProbe(shape, m, false); });
  add("probe_streaming", [&shape, &m] { RunSameBytesProbe(shape, m, true); });
  add("scalar_loop", [&shape, &m] { RunScalarLoop(shape, m); });
  return arms;
}

// --- Timing -----------------------------------------------------------------

struct Spread {
  double median, low, high;  // seconds per call over the rounds
};

Spread SpreadOf(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  const double median =
      n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return {median, samples.front(), samples.back()};
}

// Seconds per call: calls repeat for about `budget` seconds (at least two).
double TimePerCall(const std::function<void()>& run, double budget) {
  int calls = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    run();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (calls < 2 || elapsed < budget);
  return elapsed / calls;
}

constexpr double kBudgetSeconds = 0.02;

// Seconds per call of each arm in each round. Each round runs every arm
// once, starting one arm later than the round before, so no arm always
// follows the same one.
using RoundSamples = std::vector<std::vector<double>>;

RoundSamples MeasureInRounds(const std::vector<Arm>& arms, int rounds) {
  for (const Arm& arm : arms) {  // warm-up: page tables, caches
    const qkp_test::ScopedTarget forced(arm.forced_target);
    arm.run();
  }
  std::vector<std::vector<double>> samples(arms.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < arms.size(); ++i) {
      const std::size_t a = (i + r) % arms.size();
      const qkp_test::ScopedTarget forced(arms[a].forced_target);
      samples[a].push_back(TimePerCall(arms[a].run, kBudgetSeconds));
    }
  }
  return samples;
}

// Each round's time of `slower` over that of `faster`, which a slow moment
// of the machine hits alike: a steadier ratio than one of medians.
Spread PairedRatio(const std::vector<double>& slower,
                   const std::vector<double>& faster) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < slower.size(); ++r) {
    ratios.push_back(slower[r] / faster[r]);
  }
  return SpreadOf(std::move(ratios));
}

// --- Output -----------------------------------------------------------------

int GrantedTeamSize() {
  int size = 0;
#pragma omp parallel
  {
    if (omp_get_thread_num() == 0) size = omp_get_num_threads();
  }
  return size;
}

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string SpreadJson(const Spread& s) {
  return "{\"median\": " + Number(s.median) + ", \"low\": " + Number(s.low) +
         ", \"high\": " + Number(s.high) + "}";
}

std::string ShapeJson(const Shape& shape) {
  return "\"kernel\": " + Quote(ShortName(shape.kernel)) +
         ", \"function\": " + Quote(qkp_test::KernelName(shape.kernel)) +
         ", \"group\": " + Quote(shape.group) +
         ", \"rows\": " + std::to_string(shape.rows) +
         ", \"bytes_per_row\": " + std::to_string(shape.bytes_per_row) +
         ", \"moved_bytes\": " + std::to_string(MovedBytes(shape)) +
         ", \"out_bytes\": " + std::to_string(ExtentsOf(shape).out_bytes);
}

// Prints one JSON object per line; bench/run collects them.
void PrintRecord(const std::string& fields) {
  std::printf("{%s}\n", fields.c_str());
  std::fflush(stdout);
}

std::string CompilerName() { return std::string(QKP_BENCH_COMPILER); }

double SysconfCacheQueryNanoseconds() {
  constexpr int kCalls = 1000000;
  volatile long answer = 0;
  const auto start = Clock::now();
  for (int k = 0; k < kCalls; ++k) answer = sysconf(_SC_LEVEL3_CACHE_SIZE);
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  (void)answer;
  return seconds * 1e9 / kCalls;
}

void PrintContext(const std::string& mode, const std::string& team) {
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  std::string compiled;
  for (std::int64_t t : targets) {
    compiled += (compiled.empty() ? "" : ", ") + Quote(hwy::TargetName(t));
  }
  std::string fields =
      "\"record\": \"context\", \"mode\": " + Quote(mode) +
      ", \"team\": " + Quote(team) +
      ", \"threads\": " + std::to_string(GrantedTeamSize()) +
      ", \"compiler\": " + Quote(CompilerName()) + ", \"highway\": \"" +
      std::to_string(HWY_MAJOR) + "." + std::to_string(HWY_MINOR) + "." +
      std::to_string(HWY_PATCH) + "\"" +
      ", \"dispatched_target\": " + Quote(hwy::TargetName(targets.front())) +
      ", \"runnable_targets\": [" + compiled + "]" +
      ", \"last_level_cache_bytes\": " +
      std::to_string(qkp::LastLevelCacheBytes()) + ", \"sysconf_l3_bytes\": " +
      std::to_string(sysconf(_SC_LEVEL3_CACHE_SIZE)) +
      ", \"sysconf_l3_ns_per_call\": " +
      Number(SysconfCacheQueryNanoseconds()) +
      ", \"streaming_footprint_per_cache\": " +
      std::to_string(qkp::kStreamingFootprintPerCache);
#ifdef QKP_BENCH_HAVE_ONEDNN
  fields += ", \"onednn\": " + Quote(OneDnnVersion());
#else
  fields += ", \"onednn\": null";
#endif
  PrintRecord(fields);
}

// Caches of other CPUs, to see what the rule would pick there.
constexpr std::int64_t kSimulatedCacheBytes[] = {
    std::int64_t{8} << 20, std::int64_t{256} << 20, std::int64_t{1} << 30};

// The rule's pick with this machine's cache and with the simulated ones.
std::string RuleJson(const Shape& shape) {
  std::string simulated;
  for (const std::int64_t cache : kSimulatedCacheBytes) {
    simulated += std::string(simulated.empty() ? "" : ", ") + "\"" +
                 std::to_string(cache) +
                 "\": " + (RuleStreams(shape, cache) ? "true" : "false");
  }
  return std::string("\"rule_streams\": ") +
         (RuleStreams(shape, qkp::LastLevelCacheBytes()) ? "true" : "false") +
         ", \"rule_streams_with_cache\": {" + simulated + "}";
}

void PrintArm(const Shape& shape, const std::string& arm,
              const std::string& team, int threads, const Spread& s) {
  PrintRecord("\"record\": \"arm\", " + ShapeJson(shape) +
              ", \"arm\": " + Quote(arm) + ", \"team\": " + Quote(team) +
              ", \"threads\": " + std::to_string(threads) + ", " +
              RuleJson(shape) + ", \"seconds\": " + SpreadJson(s));
}

// --- Modes ------------------------------------------------------------------

void MeasureShape(const Shape& shape, const std::string& team, int rounds) {
  const Matrices m(shape);
  std::vector<Arm> arms = ArmsOf(shape, m);
#ifdef QKP_BENCH_HAVE_ONEDNN
  std::unique_ptr<OneDnnInt8Expansion> onednn;
  if (shape.kernel == Kernel::kExtractInt8 && shape.group != "sweep") {
    onednn = std::make_unique<OneDnnInt8Expansion>(
        m.weight_bytes(), m.scale_floats(),
        reinterpret_cast<float*>(m.out.get()), shape.rows, shape.bytes_per_row);
    arms.push_back({"onednn", [&onednn] { onednn->Run(); }, 0});
  }
#endif
  const RoundSamples samples = MeasureInRounds(arms, rounds);
  const int threads = GrantedTeamSize();
  for (std::size_t a = 0; a < arms.size(); ++a) {
    PrintArm(shape, arms[a].name, team, threads, SpreadOf(samples[a]));
  }
  // ArmsOf puts the two forced store paths first.
  PrintRecord("\"record\": \"store_paths\", " + ShapeJson(shape) +
              ", \"team\": " + Quote(team) + ", \"streaming_speedup\": " +
              SpreadJson(PairedRatio(samples[1], samples[0])));
}

// The compiler drops a region with nothing in it; a compiler-only fence
// keeps it without adding any work.
void EmptyRegion() {
#pragma omp parallel
  { std::atomic_signal_fence(std::memory_order_seq_cst); }
}

void MeasureEmptyRegion(const std::string& team, int rounds) {
  const std::vector<Arm> arms = {{"empty_region", EmptyRegion, 0}};
  const Spread s = SpreadOf(MeasureInRounds(arms, rounds).front());
  PrintRecord("\"record\": \"empty_region\", \"team\": " + Quote(team) +
              ", \"threads\": " + std::to_string(GrantedTeamSize()) +
              ", \"seconds\": " + SpreadJson(s));
}

int RunArms(const std::string& team, int rounds, bool sweep_only) {
  if (team == "40") set_num_threads(40);
  PrintContext(sweep_only ? "sweep" : "arms", team);
  if (!sweep_only) {
    MeasureEmptyRegion(team, rounds);
    for (const Shape& shape : MainShapes()) MeasureShape(shape, team, rounds);
  }
  for (const Shape& shape : SweepShapes(qkp::LastLevelCacheBytes())) {
    MeasureShape(shape, team, rounds);
  }
  return 0;
}

// One thread, each compiled target in turn (libhwy is shared, so forcing a
// target here forces the module's dispatch), beside the plain loop.
int RunSingleThread(int rounds) {
  omp_set_num_threads(1);
  PrintContext("single_thread", "1");
  for (const Shape& shape : SingleThreadShapes()) {
    const Matrices m(shape);
    std::vector<Arm> arms;
    for (const std::int64_t target : qkp_test::RunnableTargets()) {
      arms.push_back({std::string("kernel_") + hwy::TargetName(target),
                      [&shape, &m] { RunLibraryKernel(shape, m); }, target});
    }
    arms.push_back(
        {"scalar_loop", [&shape, &m] { RunScalarLoop(shape, m); }, 0});
    const RoundSamples samples = MeasureInRounds(arms, rounds);
    for (std::size_t a = 0; a < arms.size(); ++a) {
      PrintArm(shape, arms[a].name, "1", 1, SpreadOf(samples[a]));
    }
  }
  return 0;
}

// A second host thread that can make a 40-thread team, undo it and stay
// idle in between, as a user's other thread would.
class OtherHostThread {
 public:
  OtherHostThread() : thread_([this] { Loop(); }) {}
  ~OtherHostThread() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      command_ = Command::kExit;
    }
    changed_.notify_all();
    thread_.join();
  }

  // set_num_threads, then one kernel call, so that its team exists.
  void MakeFortyThreadTeam() { Do(Command::kForty); }
  // omp_set_num_threads back to the default, then one call.
  void UndoTeamSetting(int default_team) {
    default_team_ = default_team;
    Do(Command::kUndo);
  }

 private:
  enum class Command { kNone, kForty, kUndo, kExit };

  void Do(Command command) {
    std::unique_lock<std::mutex> lock(mutex_);
    command_ = command;
    changed_.notify_all();
    changed_.wait(lock, [this] { return command_ == Command::kNone; });
  }

  void Loop() {
    float out[40 * 64];
    std::int8_t weight[40 * 64] = {};
    float scales[40] = {};
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return command_ != Command::kNone; });
      const Command command = command_;
      if (command == Command::kExit) return;
      if (command == Command::kForty) set_num_threads(40);
      if (command == Command::kUndo) omp_set_num_threads(default_team_);
      extract_int8_weight_to_float(weight, scales, out, 40, 64);
      command_ = Command::kNone;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Command command_ = Command::kNone;
  int default_team_ = 1;
  std::thread thread_;
};

int RunCrossEffect(int rounds) {
  const int default_team = omp_get_max_threads();
  PrintContext("cross_effect", "default");
  const Shape shape{Kernel::kExtractInt8, "cross_effect", 256, 1024};
  const Matrices m(shape);
  const std::vector<Arm> arms = {
      {"empty_region", EmptyRegion, 0},
      {"kernel", [&shape, &m] { RunLibraryKernel(shape, m); }, 0}};
  const char* kStates[] = {"alone", "forty_thread_pool_idle",
                           "after_undo_on_that_thread"};
  std::vector<std::vector<double>> samples(3 * arms.size());
  for (const Arm& arm : arms) arm.run();
  for (int r = 0; r < rounds; ++r) {
    OtherHostThread other;
    for (int state = 0; state < 3; ++state) {
      if (state == 1) other.MakeFortyThreadTeam();
      if (state == 2) other.UndoTeamSetting(default_team);
      for (std::size_t a = 0; a < arms.size(); ++a) {
        samples[state * arms.size() + a].push_back(
            TimePerCall(arms[a].run, kBudgetSeconds));
      }
    }
  }
  for (int state = 0; state < 3; ++state) {
    for (std::size_t a = 0; a < arms.size(); ++a) {
      PrintRecord("\"record\": \"cross_effect\", " + ShapeJson(shape) +
                  ", \"arm\": " + Quote(arms[a].name) +
                  ", \"state\": " + Quote(kStates[state]) + ", \"threads\": " +
                  std::to_string(default_team) + ", \"seconds\": " +
                  SpreadJson(SpreadOf(samples[state * arms.size() + a])));
    }
  }
  return 0;
}

int PrintShapes() {
  for (const Shape& shape : MainShapes()) PrintRecord(ShapeJson(shape));
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qkp_bench shapes | (arms|sweep) --team default|40"
               " [--rounds N]"
               " | single-thread [--rounds N] | cross-effect [--rounds N]\n");
  return 2;
}

}  // namespace
}  // namespace qkp_bench

int main(int argc, char** argv) {
  if (argc < 2) return qkp_bench::Usage();
  const std::string mode = argv[1];
  std::string team = "default";
  int rounds = 7;
  for (int k = 2; k + 1 < argc; k += 2) {
    const std::string flag = argv[k];
    if (flag == "--team") {
      team = argv[k + 1];
    } else if (flag == "--rounds") {
      rounds = std::max(1, std::atoi(argv[k + 1]));
    } else {
      return qkp_bench::Usage();
    }
  }
  if (mode == "shapes") return qkp_bench::PrintShapes();
  if ((mode == "arms" || mode == "sweep") &&
      (team == "default" || team == "40")) {
    return qkp_bench::RunArms(team, rounds, mode == "sweep");
  }
  if (mode == "single-thread") return qkp_bench::RunSingleThread(rounds);
  if (mode == "cross-effect") return qkp_bench::RunCrossEffect(rounds);
  return qkp_bench::Usage();
}
