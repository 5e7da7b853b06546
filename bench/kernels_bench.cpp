// Each kernel paired call by call with what it is compared against, as
// Google Benchmark arms named kernel/group/shape/comparison, e.g.
// int8/dram/12288x4096/probe_streaming_paced, and the linear layers' as
// linear/codes_scales/dram/NxK/b1/comparison. Each pair times one kernel
// call and one comparison call back to back, the order alternating, so that
// memory bandwidth drifting over seconds falls on both alike; the figure is
// the median of the per-pair ratios. One process has one team setting,
// QKP_BENCH_TEAM=default or 40; bench/rounds.py runs one process per setting
// and round.
//
//   QKP_BENCH_TEAM=40 qkp_bench --benchmark_filter=int8/dram

#include <benchmark/benchmark.h>
#include <omp.h>

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel_cases.h"
#include "kernel_list.h"
#include "last_level_cache.h"
#include "memory_bounds.h"
#include "quantization_kernels_linear.h"
#include "quantization_kernels_parallel.h"
#include "row_split.h"
#include "simd_targets.h"
#ifdef QKP_BENCH_HAVE_ONEDNN
#include "onednn_reorder.h"
#endif

namespace qkp_bench {
namespace {

using qkp_test::Kernel;
using Clock = std::chrono::steady_clock;

// Pairs per arm: DRAM calls take milliseconds, cache-resident ones far less.
constexpr std::int64_t kDramPairs = 150;
constexpr std::int64_t kCachePairs = 1000;
constexpr std::int64_t kMinPairs = 50;
constexpr std::chrono::seconds kArmSeconds{3};
// Untimed pairs before each arm's timed ones, and before the first arm of a
// process until the process is a second old. Timed from the start, the
// first arm's 1000 cache-resident pairs, done in a fiftieth of a second,
// put int8 kernel / probe at 0.89 to 1.01 over eight processes; after a
// second of untimed pairs, at 0.99 to 1.01.
constexpr std::chrono::milliseconds kArmWarmUp{100};
constexpr std::chrono::seconds kProcessWarmUp{1};
const Clock::time_point process_start = Clock::now();
// What the DRAM arms and the ceilings spread their bytes over: far more
// than a CPU's caches hold, even where a virtual machine reports a fraction
// of them.
constexpr std::size_t kDramFootprintBytes = std::size_t{2} << 30;
constexpr std::size_t kCeilingBytes = kDramFootprintBytes;
constexpr std::int64_t kCeilingCalls = 30;

struct Shape {
  Kernel kernel;
  std::string group;  // "cache" or "dram"
  std::int32_t rows;
  std::int32_t bytes_per_row;
};

// The row kernels of src/kernel_list.h: each on a cache-resident shape,
// then each on its shape far larger than the caches.
std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  for (const Kernel kernel : qkp_test::kAllKernels) {
    shapes.push_back({kernel, "cache", 1024, 1024});
  }
  for (const Kernel kernel : qkp_test::kAllKernels) {
    const qkp::KernelRow& row =
        qkp::KernelNamed(qkp_test::DescriptorOf(kernel).name);
    shapes.push_back({kernel, "dram", row.dram_rows, row.dram_bytes_per_row});
  }
  return shapes;
}

std::string NameOf(const Shape& shape) {
  return std::string(qkp_test::DescriptorOf(shape.kernel).short_name) + "/" +
         shape.group + "/" + std::to_string(shape.rows) + "x" +
         std::to_string(shape.bytes_per_row);
}

qkp_test::Extents ExtentsOf(const Shape& shape) {
  return qkp_test::ExtentsOf(shape.kernel, shape.rows, shape.bytes_per_row);
}

// Bytes one call reads plus writes: weights, scales and output.
std::size_t MovedBytes(const Shape& shape) {
  const qkp_test::Extents e = ExtentsOf(shape);
  return e.weight_bytes + e.scale_bytes + e.out_bytes;
}

// One copy of a shape's inputs and its output, which every arm overwrites.
struct Matrix {
  const std::int8_t* weight() const { return inputs.weight.data(); }
  const float* scales() const { return inputs.scales.data(); }

  qkp_test::Inputs inputs;
  std::vector<std::uint8_t> out;
};

// Copies enough that the calls of a DRAM shape, each on the next copy, find
// none of their bytes in cache: a user expanding a model's layers one after
// another sees the same. A cache-resident shape has one copy.
std::size_t CopiesOf(const Shape& shape) {
  if (shape.group != "dram") return 1;
  const std::size_t moved = MovedBytes(shape);
  return (kDramFootprintBytes + moved - 1) / moved;
}

// A shape's reproducible inputs, in every copy alike.
struct Matrices {
  explicit Matrices(const Shape& shape) {
    const qkp_test::Inputs inputs = qkp_test::RandomInputs(
        shape.kernel, {shape.rows, shape.bytes_per_row}, 1);
    copies.resize(CopiesOf(shape));
    for (Matrix& copy : copies) {
      copy.inputs = inputs;
      copy.out.assign(ExtentsOf(shape).out_bytes, 0);
    }
  }

  // The copy after the last one handed out.
  Matrix& Next() {
    Matrix& copy = copies[next];
    next = (next + 1) % copies.size();
    return copy;
  }

  std::vector<Matrix> copies;
  std::size_t next = 0;
};

// Arms run in registration order, a shape's arms together: the matrices of
// the last shape are kept, and made anew when the shape changes.
// The linear arms, which come last, free them.
std::unique_ptr<Matrices> kept_matrices;

Matrices& MatricesOf(const Shape& shape) {
  static std::string kept_name;
  if (!kept_matrices || kept_name != NameOf(shape)) {
    kept_matrices.reset();
    kept_matrices = std::make_unique<Matrices>(shape);
    kept_name = NameOf(shape);
  }
  return *kept_matrices;
}

void RunKernel(const Shape& shape, Matrix& m) {
  qkp_test::RunKernel(shape.kernel, m.weight(), m.scales(), m.out.data(),
                      shape.rows, shape.bytes_per_row);
}

// Where each probe thread leaves the fold of what it read. One atomic that
// every thread of the team updated at the end of each call made the
// cache-resident probes 2 to 4 % slower, enough for the kernels to pass
// them.
thread_local std::uint8_t probe_fold = 0;

// Loads and stores per stored byte: the kernel's weight and output bytes.
ProbeVariant VariantFor(Kernel kernel, ProbeLoop loop, bool streaming) {
  const qkp_test::KernelDescriptor& traits = qkp_test::DescriptorOf(kernel);
  return {static_cast<int>(traits.weight_bytes_per_stored_byte),
          static_cast<int>(traits.out_bytes_per_stored_byte), loop, streaming};
}

// The kernel's bytes, moved by the same team over the same row split with
// no arithmetic: each thread's rows are one run of input, scales and output.
void RunProbe(const Shape& shape, Matrix& m, const ProbeVariant& variant) {
  const qkp_test::Extents row =
      qkp_test::ExtentsOf(shape.kernel, 1, shape.bytes_per_row);
  const auto* weight = reinterpret_cast<const std::uint8_t*>(m.weight());
  const auto* scales = reinterpret_cast<const std::uint8_t*>(m.scales());
  std::uint8_t* out = m.out.data();
  ForEachRowBlock(shape.rows, [&](std::int32_t first, std::int32_t end) {
    const std::size_t rows = end - first;
    std::uint8_t folded = MoveInterleaved(
        weight + first * row.weight_bytes, rows * row.weight_bytes,
        out + first * row.out_bytes, rows * row.out_bytes, variant);
    folded ^=
        ReadBytes(scales + first * row.scale_bytes, rows * row.scale_bytes);
    probe_fold ^= folded;
  });
}

// Empty when `peer` writes the kernel's output bit for bit, else the first
// difference.
std::string PeerMismatch(const Shape& shape, Matrix& m,
                         const std::function<void(Matrix&)>& peer) {
  const std::size_t bytes = ExtentsOf(shape).out_bytes;
  RunKernel(shape, m);
  const std::vector<std::uint8_t> expected(m.out.begin(),
                                           m.out.begin() + bytes);
  std::memset(m.out.data(), 0xA5, bytes);
  peer(m);
  return qkp_test::DescribeMismatch(shape.kernel, m.out.data(), expected.data(),
                                    shape.rows, shape.bytes_per_row);
}

double SecondsOf(const std::function<void()>& call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The value a fraction `q` of the way through the sorted values.
double Quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * (values.size() - 1) + 0.5)];
}

// Times up to `pairs` pairs of a kernel call and an `other` call, back to
// back, alternating which goes first; both move `bytes`. A busy machine can
// make calls take milliseconds, so pairs stop after kArmSeconds once there
// are kMinPairs. Counters: the kernel's speed over the other's (other
// seconds / kernel seconds) per pair, median and quartiles, and each side's
// GB/s at its median time.
void TimePairs(benchmark::State& state, std::int64_t pairs, std::size_t bytes,
               const std::function<void()>& kernel,
               const std::function<void()>& other) {
  const auto warm_start = Clock::now();
  do {
    kernel();
    other();
  } while (Clock::now() - warm_start < kArmWarmUp ||
           Clock::now() - process_start < kProcessWarmUp);
  std::vector<double> kernel_seconds, other_seconds, ratios;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::int64_t pair = 0; pair < pairs; ++pair) {
      if (pair >= kMinPairs && Clock::now() - start > kArmSeconds) break;
      double k = 0, o = 0;
      if (pair % 2 == 0) {
        k = SecondsOf(kernel);
        o = SecondsOf(other);
      } else {
        o = SecondsOf(other);
        k = SecondsOf(kernel);
      }
      kernel_seconds.push_back(k);
      other_seconds.push_back(o);
      ratios.push_back(o / k);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::now() - start).count());
  }
  const auto gbps = [bytes](double seconds) { return 1e-9 * bytes / seconds; };
  state.counters["ratio_median"] = Quantile(ratios, 0.5);
  state.counters["ratio_q1"] = Quantile(ratios, 0.25);
  state.counters["ratio_q3"] = Quantile(ratios, 0.75);
  state.counters["kernel_gbps"] = gbps(Quantile(kernel_seconds, 0.5));
  state.counters["other_gbps"] = gbps(Quantile(other_seconds, 0.5));
  state.counters["pairs"] = static_cast<double>(ratios.size());
  state.counters["moved_bytes"] = static_cast<double>(bytes);
}

// Makes the call a kernel call is compared with, on any copy of one
// shape's matrices.
using Comparison =
    std::function<std::function<void(Matrix&)>(const Shape&, Matrices&)>;

// `checked` comparisons compute the kernel's result and must match it bit
// for bit before they are timed.
void RegisterPair(const Shape& shape, const std::string& name, Comparison make,
                  bool checked) {
  const std::string full = NameOf(shape) + "/" + name;
  benchmark::RegisterBenchmark(
      full.c_str(),
      [shape, name, make, checked](benchmark::State& state) {
        Matrices& m = MatricesOf(shape);
        const std::function<void(Matrix&)> other = make(shape, m);
        const std::string mismatch =
            checked ? PeerMismatch(shape, m.copies[0], other) : std::string();
        if (!mismatch.empty()) {
          state.SkipWithError(
              (name + " differs from the kernel: " + mismatch).c_str());
          return;
        }
        TimePairs(
            state, shape.group == "dram" ? kDramPairs : kCachePairs,
            MovedBytes(shape), [&] { RunKernel(shape, m.Next()); },
            [&] { other(m.Next()); });
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void RegisterShape(const Shape& shape) {
  const std::pair<const char*, ProbeLoop> loops[] = {
      {"x4", ProbeLoop::kBatched},
      {"paced", ProbeLoop::kPaced},
      {"x1", ProbeLoop::kSingle}};
  for (const bool streaming : {false, true}) {
    for (const auto& [loop_name, loop] : loops) {
      const ProbeVariant variant = VariantFor(shape.kernel, loop, streaming);
      const std::string name = std::string("probe_") +
                               (streaming ? "streaming" : "regular") + "_" +
                               loop_name;
      RegisterPair(
          shape, name,
          [variant](const Shape& s, Matrices&) {
            return [&s, variant](Matrix& m) { RunProbe(s, m, variant); };
          },
          false);
    }
  }
#ifdef QKP_BENCH_HAVE_ONEDNN
  if (shape.kernel == Kernel::kExtractInt8) {
    RegisterPair(
        shape, "onednn",
        [](const Shape& s, Matrices& m) {
          // A reorder is made for fixed buffers: one per copy.
          auto reorders = std::make_shared<
              std::vector<std::unique_ptr<OneDnnInt8Expansion>>>();
          for (Matrix& copy : m.copies) {
            reorders->push_back(std::make_unique<OneDnnInt8Expansion>(
                copy.weight(), copy.scales(),
                reinterpret_cast<float*>(copy.out.data()), s.rows,
                s.bytes_per_row));
          }
          const Matrix* first = m.copies.data();
          return [reorders, first](Matrix& copy) {
            (*reorders)[&copy - first]->Run();
          };
        },
        true);
  }
#endif
}

// The linear layers at batch 1, y = x W^T with no bias, W of N x K codes.
constexpr std::int32_t kLinearGroup = 32;

struct LinearShape {
  bool int4;
  bool per_row;  // else scales per kLinearGroup columns
  std::int32_t rows, columns;

  std::int32_t group_size() const { return per_row ? columns : kLinearGroup; }
  std::size_t row_code_bytes() const { return int4 ? columns / 2 : columns; }
  std::size_t row_scale_bytes() const {
    return columns / group_size() * sizeof(float);
  }
  std::size_t code_bytes() const { return rows * row_code_bytes(); }
};

std::string NameOf(const LinearShape& s) {
  return std::string("linear/") + (s.int4 ? "int4" : "int8") +
         (s.per_row ? "_row" : "_g32") + "/dram/" + std::to_string(s.rows) +
         "x" + std::to_string(s.columns) + "/b1";
}

// A shape's codes and scales in copies together kLinearFootprintBytes,
// each call on the next, as a model's layers follow one another; x and y,
// which a decoding step keeps in cache, are shared. Half the expansion
// arms' footprint, still 32 times a 32 MiB last-level cache, halves the
// time the copies take to make: bench/run has 10 minutes.
constexpr std::size_t kLinearFootprintBytes = kDramFootprintBytes / 2;

struct LinearMatrices {
  struct Copy {
    std::vector<std::int8_t> codes;
    std::vector<float> scales;
  };

  explicit LinearMatrices(const LinearShape& s) : shape(s) {
    Copy first{std::vector<std::int8_t>(s.code_bytes()),
               std::vector<float>(s.rows * s.row_scale_bytes() / 4)};
    qkp_test::FillRandomBytes(first.codes.data(), first.codes.size(), 1);
    qkp_test::FillRandomScales(first.scales.data(), first.scales.size(), 2);
    const std::size_t bytes = s.code_bytes() + s.rows * s.row_scale_bytes();
    copies.assign((kLinearFootprintBytes + bytes - 1) / bytes, first);
    qkp_test::FillRandomScales(x.data(), x.size(), 3);
  }

  const Copy& Next() {
    const Copy& copy = copies[next];
    next = (next + 1) % copies.size();
    return copy;
  }

  LinearShape shape;
  std::vector<Copy> copies;
  std::size_t next = 0;
  std::vector<float> x = std::vector<float>(shape.columns);
  std::vector<float> y = std::vector<float>(shape.rows);
};

// The matrices of the shapes one arm calls, in their order; every other
// shape's are freed first, the expansion arms' included.
std::vector<LinearMatrices*> LinearMatricesOf(
    const std::vector<LinearShape>& shapes) {
  static std::map<std::string, std::unique_ptr<LinearMatrices>> kept_linear;
  kept_matrices.reset();
  std::map<std::string, std::unique_ptr<LinearMatrices>> wanted;
  for (const LinearShape& s : shapes) {
    auto found = kept_linear.find(NameOf(s));
    if (found != kept_linear.end())
      wanted[NameOf(s)] = std::move(found->second);
  }
  kept_linear = std::move(wanted);
  std::vector<LinearMatrices*> matrices;
  for (const LinearShape& s : shapes) {
    std::unique_ptr<LinearMatrices>& m = kept_linear[NameOf(s)];
    if (!m) m = std::make_unique<LinearMatrices>(s);
    matrices.push_back(m.get());
  }
  return matrices;
}

void RunLinear(LinearMatrices& m) {
  const LinearShape& s = m.shape;
  const LinearMatrices::Copy& copy = m.Next();
  (s.int4 ? qkp_int4_linear : qkp_int8_linear)(
      m.x.data(), copy.codes.data(), copy.scales.data(), nullptr, m.y.data(), 1,
      s.rows, s.columns, s.group_size());
}

// What a batch-1 call must read, read once by the kernel's team over its
// row split with no arithmetic: each thread's codes, their scales, and x.
void RunReadProbe(LinearMatrices& m) {
  const LinearShape& s = m.shape;
  const LinearMatrices::Copy& copy = m.Next();
  const auto* codes = reinterpret_cast<const std::uint8_t*>(copy.codes.data());
  const auto* scales =
      reinterpret_cast<const std::uint8_t*>(copy.scales.data());
  const auto* x = reinterpret_cast<const std::uint8_t*>(m.x.data());
  ForEachRowBlock(s.rows, [&](std::int32_t first, std::int32_t end) {
    const std::size_t rows = end - first;
    probe_fold ^= ReadBytes(codes + first * s.row_code_bytes(),
                            rows * s.row_code_bytes()) ^
                  ReadBytes(scales + first * s.row_scale_bytes(),
                            rows * s.row_scale_bytes()) ^
                  ReadBytes(x, s.columns * sizeof(float));
  });
}

// The kernel paired with the read probe, or with the kernel of `other`.
// GB/s count the kernel's codes.
void RegisterLinearPair(const LinearShape& shape, const std::string& name,
                        const std::vector<LinearShape>& other) {
  benchmark::RegisterBenchmark(
      (NameOf(shape) + "/" + name).c_str(),
      [shape, other](benchmark::State& state) {
        std::vector<LinearShape> called{shape};
        called.insert(called.end(), other.begin(), other.end());
        const std::vector<LinearMatrices*> m = LinearMatricesOf(called);
        TimePairs(
            state, kDramPairs, shape.code_bytes(), [&] { RunLinear(*m[0]); },
            [&] { other.empty() ? RunReadProbe(*m[0]) : RunLinear(*m[1]); });
      })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// int4 with g = 32 is also paired with int8 per row, whose time it should
// cut the most.
void RegisterLinearShapes() {
  for (const std::int32_t rows : {4096, 11008}) {
    const LinearShape int8_row{false, true, rows, 4096};
    for (const bool int4 : {false, true}) {
      for (const bool per_row : {true, false}) {
        const LinearShape shape{int4, per_row, rows, 4096};
        RegisterLinearPair(shape, "probe_read", {});
        if (int4 && !per_row) RegisterLinearPair(shape, "int8_row", {int8_row});
      }
    }
  }
}

// The machine's ceilings: the team writing, and copying, kCeilingBytes,
// each call with streaming or regular stores in turn; the faster counts.
void RegisterCeiling(const std::string& name, bool copies) {
  benchmark::RegisterBenchmark(
      ("ceiling/" + name).c_str(),
      [copies](benchmark::State& state) {
        static std::vector<std::uint8_t> buffer(kCeilingBytes, 1);
        const std::size_t half = kCeilingBytes / 2;
        const auto run = [&](bool streaming) {
          ForEachRowBlock(1024, [&](std::int32_t first, std::int32_t end) {
            if (copies) {
              const std::size_t chunk = half / 1024;
              CopyBytes(buffer.data() + first * chunk,
                        buffer.data() + half + first * chunk,
                        (end - first) * chunk, streaming);
            } else {
              const std::size_t chunk = kCeilingBytes / 1024;
              WriteBytes(buffer.data() + first * chunk, (end - first) * chunk,
                         streaming);
            }
          });
        };
        run(false);
        run(true);
        std::vector<double> seconds[2];
        bool streaming = false;
        for (auto _ : state) {
          const double s = SecondsOf([&] { run(streaming); });
          state.SetIterationTime(s);
          seconds[streaming].push_back(s);
          streaming = !streaming;
        }
        const double fastest =
            std::min(Quantile(seconds[0], 0.5), Quantile(seconds[1], 0.5));
        state.counters["gbps"] = 1e-9 * kCeilingBytes / fastest;
      })
      ->Iterations(kCeilingCalls)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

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
  for (const auto& shape : qkp_bench::Shapes()) {
    qkp_bench::RegisterShape(shape);
  }
  // The linear layers' targets are the default team's.
  if (team == "default") qkp_bench::RegisterLinearShapes();
  qkp_bench::RegisterCeiling("memset", false);
  qkp_bench::RegisterCeiling("memcpy", true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
