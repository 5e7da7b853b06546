// The kernels beside what bounds them, as Google Benchmark arms named
// kernel/group/shape/arm, e.g. int8/dram/12288x4096/probe_streaming. One
// process has one team setting, QKP_BENCH_TEAM=default or 40 (a 40-thread
// pool anywhere in a process slows every other team in it); bench/rounds.py
// starts one process per setting per round and pairs the ratios by round.
//
//   QKP_BENCH_TEAM=40 qkp_bench --benchmark_filter=int8/dram
//
// Arms of a shape: the kernel; the kernel with each store path forced (the
// kernels' library called with another cache size); the same-bytes probe with
// either store path; the plain loop; oneDNN for int8. Every computing peer
// is first checked bit for bit against the kernel. Small calls (one thread,
// empty regions, the cross effect) are timed call by call and judged by
// the fastest and a low percentile.

#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel_cases.h"
#include "last_level_cache.h"
#include "memory_bounds.h"
#include "quantization_kernels_parallel.h"
#include "row_split.h"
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
  std::string group;  // "cache", "dram", "sweep" or "single"
  std::int32_t rows;
  std::int32_t bytes_per_row;
};

std::string SizeName(const Shape& shape) {
  return std::to_string(shape.rows) + "x" + std::to_string(shape.bytes_per_row);
}

std::string ShortName(Kernel kernel) {
  return qkp_test::DescriptorOf(kernel).short_name;
}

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
std::vector<Shape> SweepShapes(std::int64_t cache_bytes) {
  std::vector<Shape> shapes;
  for (const Kernel kernel : qkp_test::kAllKernels) {
    const std::int32_t bytes_per_row =
        kernel == Kernel::kExtractInt8 ? 4096 : 2048;
    for (const double multiple : {1, 2, 3, 4, 6, 8}) {
      const double stored =
          multiple * static_cast<double>(cache_bytes) /
          static_cast<double>(qkp_test::BytesMovedPerStoredByte(kernel));
      const auto rows = static_cast<std::int32_t>(stored / bytes_per_row);
      shapes.push_back({kernel, "sweep", std::max(rows, 1), bytes_per_row});
    }
  }
  return shapes;
}

// --- Buffers ----------------------------------------------------------------

// A shape's reproducible inputs and an output, which every arm overwrites.
struct Matrices {
  explicit Matrices(const Shape& shape)
      : inputs(qkp_test::RandomInputs(shape.kernel,
                                      {shape.rows, shape.bytes_per_row}, 1)),
        out(ExtentsOf(shape).out_bytes) {}

  const std::int8_t* weight() const { return inputs.weight.data(); }
  const float* scales() const { return inputs.scales.data(); }
  std::size_t bytes() const {
    return inputs.weight.size() + inputs.scales.size() * sizeof(float) +
           out.size();
  }

  qkp_test::Inputs inputs;
  mutable std::vector<std::uint8_t> out;
};

// The matrices of the shapes used last, within a byte budget: arms run in
// random order, and making a gigabyte anew for each would cost more than
// the arm.
const Matrices& MatricesOf(const Shape& shape) {
  constexpr std::size_t kBudgetBytes = std::size_t{6} << 30;
  static std::list<std::pair<std::string, Matrices>> recent;
  const std::string name = ShortName(shape.kernel) + SizeName(shape);
  std::size_t kept = MovedBytes(shape);
  for (auto it = recent.begin(); it != recent.end();) {
    if (it->first == name) {
      recent.splice(recent.begin(), recent, it);
      return recent.front().second;
    }
    kept += it->second.bytes();
    it = kept > kBudgetBytes ? recent.erase(it) : std::next(it);
  }
  return recent.emplace_front(name, Matrices(shape)).second;
}

// --- Calls of the table's kernels -------------------------------------------

void RunLibraryKernel(const Shape& shape, const Matrices& m) {
  qkp_test::RunKernel(shape.kernel, m.weight(), m.scales(), m.out.data(),
                      shape.rows, shape.bytes_per_row);
}

// The baseline: the kernel's reference loop (plain, byte at a time, built
// without auto-vectorization) over the calling thread's team, the rows
// split exactly as the library splits them.
void RunScalarLoop(const Shape& shape, const Matrices& m) {
  const qkp_test::Extents row =
      qkp_test::ExtentsOf(shape.kernel, 1, shape.bytes_per_row);
  ForEachRowBlock(shape.rows, [&](std::int32_t first, std::int32_t end) {
    qkp_test::RunReference(shape.kernel, m.weight() + first * row.weight_bytes,
                           m.scales() + (row.scale_bytes ? first : 0),
                           m.out.data() + first * row.out_bytes, end - first,
                           shape.bytes_per_row);
  });
}

// The kernel behind the export with the store path forced through the
// cache size it is passed: a 1-byte cache makes every call here stream, the
// largest none.
void RunWithStorePath(const Shape& shape, const Matrices& m, bool streaming) {
  qkp_test::RunKernelWithCache(shape.kernel, m.weight(), m.scales(),
                               m.out.data(), shape.rows, shape.bytes_per_row,
                               streaming ? qkp_test::kCacheThatStreams
                                         : qkp_test::kCacheThatNeverStreams);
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
  const auto* weight = reinterpret_cast<const std::uint8_t*>(m.weight());
  const auto* scales = reinterpret_cast<const std::uint8_t*>(m.scales());
  std::uint8_t* out = m.out.data();
  ForEachRowBlock(shape.rows, [&](std::int32_t first, std::int32_t end) {
    const std::size_t rows = end - first;
    std::uint64_t folded =
        MoveRows(weight + first * in_row, in_row, out + first * out_row,
                 out_row, rows, streaming);
    folded ^= ReadBytes(scales + first * scale_row, rows * scale_row);
    probe_fold.fetch_xor(folded, std::memory_order_relaxed);
  });
}

// Empty when `peer` writes the kernel's output bit for bit, else the first
// difference. Checked once per arm and process.
std::string PeerMismatch(const std::string& arm, const Shape& shape,
                         const Matrices& m, const std::function<void()>& peer) {
  static std::set<std::string> checked;
  if (!checked.insert(arm).second) return {};
  const std::size_t bytes = ExtentsOf(shape).out_bytes;
  RunLibraryKernel(shape, m);
  const std::vector<std::uint8_t> expected(m.out.data(), m.out.data() + bytes);
  std::memset(m.out.data(), 0xA5, bytes);
  peer();
  return qkp_test::DescribeMismatch(shape.kernel, m.out.data(), expected.data(),
                                    shape.rows, shape.bytes_per_row);
}

// --- Timing -----------------------------------------------------------------

void AddShapeCounters(benchmark::State& state, const Shape& shape) {
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * MovedBytes(shape)));
  state.counters["moved_bytes"] = static_cast<double>(MovedBytes(shape));
  state.counters["rule_streams"] =
      RuleStreams(shape, qkp::LastLevelCacheBytes());
}

void TimeCalls(benchmark::State& state, const std::function<void()>& run) {
  run();  // page tables, caches
  for (auto _ : state) run();
}

// Each call timed on its own. The fastest call and a low percentile stay
// put when a stolen vCPU makes a few calls wait; the mean would not.
void TimeEachCall(benchmark::State& state, const std::function<void()>& run) {
  std::vector<double> seconds;
  run();
  for (auto _ : state) {
    const auto start = Clock::now();
    run();
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds.push_back(elapsed);
  }
  std::sort(seconds.begin(), seconds.end());
  state.counters["min_seconds"] = seconds.front();
  state.counters["p10_seconds"] = seconds[seconds.size() / 10];
  state.counters["median_seconds"] = seconds[seconds.size() / 2];
}

// --- Arms -------------------------------------------------------------------

using ArmBody =
    std::function<void(benchmark::State&, const Shape&, const Matrices&)>;

// A peer that computes the kernel's result: checked, then timed.
ArmBody CheckedPeer(const std::string& arm,
                    std::function<void(const Shape&, const Matrices&)> run) {
  return [arm, run](benchmark::State& state, const Shape& shape,
                    const Matrices& m) {
    const std::string mismatch =
        PeerMismatch(arm + ShortName(shape.kernel) + SizeName(shape), shape, m,
                     [&] { run(shape, m); });
    if (!mismatch.empty()) {
      state.SkipWithError(
          (arm + " differs from the kernel: " + mismatch).c_str());
      return;
    }
    TimeCalls(state, [&] { run(shape, m); });
  };
}

ArmBody ForcedStorePath(bool streaming) {
  return CheckedPeer(streaming ? "kernel_streaming" : "kernel_regular",
                     [streaming](const Shape& shape, const Matrices& m) {
                       RunWithStorePath(shape, m, streaming);
                     });
}

ArmBody Probe(bool streaming) {
  return [streaming](benchmark::State& state, const Shape& shape,
                     const Matrices& m) {
    TimeCalls(state, [&] { RunSameBytesProbe(shape, m, streaming); });
  };
}

#ifdef QKP_BENCH_HAVE_ONEDNN
void OneDnnArm(benchmark::State& state, const Shape& shape, const Matrices& m) {
  OneDnnInt8Expansion onednn(m.weight(), m.scales(),
                             reinterpret_cast<float*>(m.out.data()), shape.rows,
                             shape.bytes_per_row);
  CheckedPeer("oneDNN", [&](const Shape&, const Matrices&) { onednn.Run(); })(
      state, shape, m);
}
#endif

void RegisterArm(const Shape& shape, const std::string& arm, ArmBody body) {
  const std::string name = ShortName(shape.kernel) + "/" + shape.group + "/" +
                           SizeName(shape) + "/" + arm;
  benchmark::RegisterBenchmark(name.c_str(),
                               [shape, body](benchmark::State& state) {
                                 const Matrices& m = MatricesOf(shape);
                                 body(state, shape, m);
                                 AddShapeCounters(state, shape);
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

void RegisterShape(const Shape& shape) {
  RegisterArm(shape, "kernel_streaming", ForcedStorePath(true));
  RegisterArm(shape, "kernel_regular", ForcedStorePath(false));
  if (shape.group == "sweep") return;
  RegisterArm(shape, "kernel",
              [](benchmark::State& state, const Shape& s, const Matrices& m) {
                TimeCalls(state, [&] { RunLibraryKernel(s, m); });
              });
  RegisterArm(shape, "probe_regular", Probe(false));
  RegisterArm(shape, "probe_streaming", Probe(true));
  RegisterArm(shape, "scalar_loop",
              CheckedPeer("the plain loop", RunScalarLoop));
#ifdef QKP_BENCH_HAVE_ONEDNN
  if (shape.kernel == Kernel::kExtractInt8)
    RegisterArm(shape, "onednn", OneDnnArm);
#endif
}

// The compiler drops a region with nothing in it; a compiler-only fence
// keeps it without adding any work.
void EmptyRegion() {
#pragma omp parallel
  { std::atomic_signal_fence(std::memory_order_seq_cst); }
}

void RegisterSmallCall(const std::string& name,
                       std::function<void(benchmark::State&)> body) {
  // Enough calls for a low percentile even when each waits milliseconds.
  benchmark::RegisterBenchmark(name.c_str(), body)
      ->MinTime(0.1)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

// One thread, each compiled target in turn (libhwy is shared, so forcing a
// target here forces the module's dispatch), beside the plain loop.
void RegisterSingleThread() {
  for (const Kernel kernel : qkp_test::kAllKernels) {
    for (const std::int32_t rows : {64, 256}) {
      const Shape shape{kernel, "single", rows, 1024};
      const std::string base =
          "single/" + ShortName(kernel) + "/" + SizeName(shape) + "/";
      const auto one_thread = [shape](benchmark::State& state,
                                      std::int64_t target, bool plain) {
        const int team = omp_get_max_threads();
        omp_set_num_threads(1);
        const Matrices& m = MatricesOf(shape);
        {
          const qkp_test::ScopedTarget forced(target);
          TimeEachCall(state, [&] {
            plain ? RunScalarLoop(shape, m) : RunLibraryKernel(shape, m);
          });
        }
        omp_set_num_threads(team);
        state.counters["moved_bytes"] = static_cast<double>(MovedBytes(shape));
      };
      for (const std::int64_t target : qkp_test::RunnableTargets()) {
        RegisterSmallCall(
            base + hwy::TargetName(target),
            [=](benchmark::State& s) { one_thread(s, target, false); });
      }
      RegisterSmallCall(base + "scalar_loop",
                        [=](benchmark::State& s) { one_thread(s, 0, true); });
    }
  }
}

// Another host thread, as a user's would be: it calls set_num_threads and
// one kernel, so that its 40-thread team exists; with `undo`, it then sets
// its team back and calls again. It idles until destroyed.
class OtherHostThread {
 public:
  explicit OtherHostThread(bool undo) {
    std::promise<void> ready;
    std::future<void> made = ready.get_future();
    thread_ = std::thread([this, undo, &ready] {
      const int default_team = omp_get_max_threads();
      set_num_threads(40);
      TinyCall();
      if (undo) {
        omp_set_num_threads(default_team);
        TinyCall();
      }
      ready.set_value();
      release_.get_future().wait();
    });
    made.wait();
  }
  ~OtherHostThread() {
    release_.set_value();
    thread_.join();
  }

 private:
  static void TinyCall() {
    std::int8_t weight[40 * 64] = {};
    float scales[40] = {}, out[40 * 64];
    extract_int8_weight_to_float(weight, scales, out, 40, 64);
  }

  std::promise<void> release_;
  std::thread thread_;
};

// Default-team calls on this thread while another host thread is absent,
// holds an idle 40-thread pool, or has undone its setting. A thread's pool
// goes when the thread ends, so "alone" has no other thread at all.
void RegisterCrossEffect() {
  static const Shape shape{Kernel::kExtractInt8, "cross", 256, 1024};
  const std::pair<const char*, std::function<void()>> arms[] = {
      {"empty_region", EmptyRegion},
      {"int8_256x1024", [] { RunLibraryKernel(shape, MatricesOf(shape)); }}};
  for (const auto& [arm, run] : arms) {
    for (const std::string state : {"alone", "pool_idle", "after_undo"}) {
      RegisterSmallCall("cross/" + std::string(arm) + "/" + state,
                        [state, run = run](benchmark::State& s) {
                          std::optional<OtherHostThread> other;
                          if (state != "alone")
                            other.emplace(state == "after_undo");
                          TimeEachCall(s, run);
                        });
    }
  }
}

// --- Context ----------------------------------------------------------------

void AddContext(const std::string& team) {
  std::string runnable;
  for (const std::int64_t t : qkp_test::RunnableTargets()) {
    runnable += (runnable.empty() ? "" : ",") + std::string(hwy::TargetName(t));
  }
  const std::pair<std::string, std::string> context[] = {
      {"team", team},
      {"threads", std::to_string(omp_get_max_threads())},
      {"compiler", QKP_BENCH_COMPILER},
      {"highway", std::to_string(HWY_MAJOR) + "." + std::to_string(HWY_MINOR) +
                      "." + std::to_string(HWY_PATCH)},
      {"dispatched_target",
       hwy::TargetName(hwy::SupportedAndGeneratedTargets().front())},
      {"runnable_targets", runnable},
      {"last_level_cache_bytes", std::to_string(qkp::LastLevelCacheBytes())},
      {"streaming_footprint_per_cache",
       std::to_string(qkp::kStreamingFootprintPerCache)},

#ifdef QKP_BENCH_HAVE_ONEDNN
      {"onednn", OneDnnVersion()},
#endif
  };
  for (const auto& [key, value] : context) {
    benchmark::AddCustomContext(key, value);
  }
}

}  // namespace
}  // namespace qkp_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  const char* team_variable = std::getenv("QKP_BENCH_TEAM");
  const std::string team = team_variable ? team_variable : "default";
  if (team != "default" && team != "40") {
    std::fprintf(stderr, "qkp_bench: QKP_BENCH_TEAM must be default or 40\n");
    return 2;
  }
  if (team == "40") set_num_threads(40);
  qkp_bench::AddContext(team);
  for (const auto& shape : qkp_bench::MainShapes()) {
    qkp_bench::RegisterShape(shape);
  }
  for (const auto& shape : qkp_bench::SweepShapes(qkp::LastLevelCacheBytes())) {
    qkp_bench::RegisterShape(shape);
  }
  qkp_bench::RegisterSmallCall("region/empty", [](benchmark::State& state) {
    qkp_bench::TimeEachCall(state, qkp_bench::EmptyRegion);
  });
  if (team == "default") {
    qkp_bench::RegisterSingleThread();
    qkp_bench::RegisterCrossEffect();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
