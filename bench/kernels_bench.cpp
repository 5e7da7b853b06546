// Each kernel paired call by call with what it is compared against, as
// Google Benchmark arms named kernel/group/shape/comparison (e.g.
// int8/dram/12288x4096/probe, linear/int4_g32/dram/4096x4096/b1/read). One
// iteration is one pair, the order alternating, so that bandwidth drifting
// over seconds falls on both alike. One process has one team setting:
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
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel_entry_points.h"
#include "kernel_list.h"
#include "last_level_cache.h"
#include "linear_entry_points.h"
#include "memory_bounds.h"
#include "quantization_kernels_linear.h"
#include "quantization_kernels_parallel.h"
#include "row_block.h"
#include "streaming_stores.h"
#ifdef QKP_BENCH_HAVE_ONEDNN
#include <dnnl.hpp>
#endif

namespace qkp_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Pair time per repetition (Google Benchmark picks the count of pairs):
// about 100 pairs of DRAM calls, 1000 of cache-resident ones.
constexpr double kDramSeconds = 0.5;
constexpr double kCacheSeconds = 0.05;
// Untimed pairs before an arm's first repetition. Timed from the start, the
// first arm's cache-resident int8 kernel / probe ranged from 0.89 to 1.01
// over eight processes; with warm-up, from 0.99 to 1.01.
constexpr double kWarmUpSeconds = 0.1;
// What the DRAM arms and the ceilings spread their bytes over: far more
// than a CPU's caches hold, even where a virtual machine reports a fraction
// of them. A linear pair's two sides take half each.
constexpr std::size_t kFootprintBytes = std::size_t{2} << 30;
constexpr std::size_t kScaleArenaFloats = std::size_t{128} << 20;
constexpr double kCeilingSeconds = 1;

// Starts one parallel region with the calling thread's team setting, split
// as the library splits its rows; every thread with rows runs work(first,
// end) over them.
template <class RowWork>
void ForEachRowBlock(std::int32_t num_rows, const RowWork& work) {
#pragma omp parallel
  {
    const qkp::RowBlock block =
        qkp::SplitRows(num_rows, omp_get_num_threads(), omp_get_thread_num());
    if (!block.empty()) work(block.first, block.end);
  }
}

#ifdef QKP_BENCH_HAVE_ONEDNN
// oneDNN's answer to int8 expansion: a reorder from s8 to f32 with one
// output scale per row, made for fixed buffers and run on the calling
// thread's team.
class OneDnnInt8Expansion {
 public:
  OneDnnInt8Expansion(const std::int8_t* weight, const float* scales,
                      float* out, std::int32_t rows, std::int32_t columns) {
    using dnnl::memory;
    const memory::desc from({rows, columns}, memory::data_type::s8,
                            memory::format_tag::ab);
    const memory::desc to({rows, columns}, memory::data_type::f32,
                          memory::format_tag::ab);
    const memory::desc per_row({rows}, memory::data_type::f32,
                               memory::format_tag::a);
    source_ = memory(from, engine_, const_cast<std::int8_t*>(weight));
    destination_ = memory(to, engine_, out);
    scales_ = memory(per_row, engine_, const_cast<float*>(scales));
    // Mask 1: one scale per index of dimension 0, given per run.
    dnnl::primitive_attr attributes;
    attributes.set_output_scales(1, {DNNL_RUNTIME_F32_VAL});
    reorder_ = dnnl::reorder(
        dnnl::reorder::primitive_desc(engine_, from, engine_, to, attributes));
  }

  void Run() {
    reorder_.execute(stream_, {{DNNL_ARG_FROM, source_},
                               {DNNL_ARG_TO, destination_},
                               {DNNL_ARG_ATTR_OUTPUT_SCALES, scales_}});
    stream_.wait();
  }

 private:
  dnnl::engine engine_{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream_{engine_};
  dnnl::memory source_, destination_, scales_;
  dnnl::reorder reorder_;
};

#endif

double SecondsOf(const std::function<void()>& call) {
  const auto start = Clock::now();
  call();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Inputs and outputs for every arm, made at the first arm's warm-up: every
// copy of every shape is a slice of them, so that arms interleave without
// making matrices anew. Filled by the team, which also warms it up.
struct Arena {
  Arena()
      : in(new std::uint8_t[kFootprintBytes]),
        out(new std::uint8_t[kFootprintBytes]),
        scales(new float[kScaleArenaFloats]) {
    const std::int64_t words = kFootprintBytes / 8;
#pragma omp parallel for
    for (std::int64_t k = 0; k < words; ++k) {
      std::uint64_t h = (k + 1) * 0x9E3779B97F4A7C15u;
      h ^= h >> 29;
      std::memcpy(in.get() + 8 * k, &h, 8);
      std::memset(out.get() + 8 * k, 0, 8);
    }
#pragma omp parallel for
    for (std::int64_t k = 0; k < std::int64_t{kScaleArenaFloats}; ++k) {
      scales[k] = 0.5f + static_cast<float>((k * 2654435761u) % 65536) / 65536;
    }
  }

  std::unique_ptr<std::uint8_t[]> in, out;
  std::unique_ptr<float[]> scales;
};

Arena& TheArena() {
  static Arena arena;
  return arena;
}

struct Call {
  const std::int8_t* weight;
  const float* scales;
  std::uint8_t* out;
};

// Copies of one shape's inputs and output in `half` (0, 1) or all (-1) of
// the arena, each call on the next, as a user's layers follow one another.
class Copies {
 public:
  Copies(std::size_t weight_bytes, std::size_t scale_count,
         std::size_t out_bytes, bool dram, int half = -1)
      : weight_bytes_(weight_bytes),
        scale_count_(scale_count),
        out_bytes_(out_bytes) {
    const std::size_t share = half < 0 ? 1 : 2;
    const std::size_t room = kFootprintBytes / share;
    const std::size_t moved =
        weight_bytes + scale_count * sizeof(float) + out_bytes;
    count_ = dram ? (room + moved - 1) / moved : 1;
    count_ = std::min(count_, room / weight_bytes);
    if (out_bytes) count_ = std::min(count_, room / out_bytes);
    if (scale_count) {
      count_ = std::min(count_, kScaleArenaFloats / share / scale_count);
    }
    const std::size_t first = half > 0 ? 1 : 0;
    Arena& a = TheArena();
    base_ = {reinterpret_cast<const std::int8_t*>(a.in.get()) + first * room,
             a.scales.get() + first * kScaleArenaFloats / 2,
             a.out.get() + first * room};
  }

  Call At(std::size_t k) const {
    return {base_.weight + k * weight_bytes_, base_.scales + k * scale_count_,
            base_.out + k * out_bytes_};
  }
  Call Next() {
    next_ = (next_ + 1) % count_;
    return At(next_);
  }
  std::size_t count() const { return count_; }

 private:
  std::size_t weight_bytes_, scale_count_, out_bytes_;
  std::size_t count_ = 1, next_ = 0;
  Call base_{};
};

// Where each probe thread leaves the fold of what it read. One atomic that
// every thread of the team updated at the end of each call made the
// cache-resident probes 2 to 4 % slower, enough for the kernels to pass
// them.
thread_local std::uint8_t probe_fold = 0;

// Times pairs of a kernel call and an `other` call,
// back to back, alternating which goes first; `bytes` is the kernel's.
// Counters: the kernel's speed over the other's (other seconds / kernel
// seconds), the median over pairs; each side's GB/s at its median time.
void TimePairs(benchmark::State& state, std::size_t bytes,
               const std::function<void()>& kernel,
               const std::function<void()>& other) {
  std::vector<double> kernel_seconds, other_seconds, ratios;
  for (auto _ : state) {
    const bool kernel_first = ratios.size() % 2 == 0;
    const double first = SecondsOf(kernel_first ? kernel : other);
    const double second = SecondsOf(kernel_first ? other : kernel);
    const double k = kernel_first ? first : second;
    const double o = kernel_first ? second : first;
    kernel_seconds.push_back(k);
    other_seconds.push_back(o);
    ratios.push_back(o / k);
    state.SetIterationTime(k + o);
  }
  state.counters["ratio"] = Median(ratios);
  state.counters["kernel_gbps"] = 1e-9 * bytes / Median(kernel_seconds);
  state.counters["other_gbps"] = 1e-9 * bytes / Median(other_seconds);
}

// The options every arm shares: manual time, Google Benchmark's warm-up,
// and low and high over repetitions beside its median.
void Register(const std::string& name, double seconds,
              std::function<void(benchmark::State&)> arm) {
  benchmark::RegisterBenchmark(name.c_str(), std::move(arm))
      ->MinTime(seconds)
      ->MinWarmUpTime(kWarmUpSeconds)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("low",
                          [](const std::vector<double>& v) {
                            return *std::min_element(v.begin(), v.end());
                          })
      ->ComputeStatistics("high", [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
      });
}

struct Shape {
  std::size_t kernel;  // the row in kKernelList
  std::string group;   // "cache" or "dram"
  std::int32_t rows;
  std::int32_t bytes_per_row;

  const qkp::KernelRow& row() const { return qkp::kKernelList[kernel]; }
};

std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  for (const char* group : {"cache", "dram"}) {
    for (std::size_t k = 0; k < qkp::kKernelListSize; ++k) {
      const qkp::KernelRow& row = qkp::kKernelList[k];
      if (row.call == qkp::KernelCall::kLinear) continue;
      const bool dram = group == std::string("dram");
      shapes.push_back({k, group, dram ? row.dram_rows : 1024,
                        dram ? row.dram_bytes_per_row : 1024});
    }
  }
  return shapes;
}

std::string NameOf(const Shape& shape) {
  return std::string(shape.row().bench_name) + "/" + shape.group + "/" +
         std::to_string(shape.rows) + "x" + std::to_string(shape.bytes_per_row);
}

// Bytes that a call of `rows` rows reads or writes through each pointer.
struct Extents {
  std::size_t weight_bytes, scale_bytes, out_bytes;
};

Extents ExtentsOf(const Shape& shape, std::int32_t rows) {
  const bool scaled = shape.row().call == qkp::KernelCall::kTakesScales;
  const std::size_t s = std::size_t{1} * rows * shape.bytes_per_row;
  return {s * shape.row().weight_bytes_per_stored_byte,
          scaled ? rows * sizeof(float) : 0,
          s * shape.row().out_bytes_per_stored_byte};
}

Copies CopiesOf(const Shape& shape) {
  const Extents e = ExtentsOf(shape, shape.rows);
  return Copies(e.weight_bytes, e.scale_bytes / sizeof(float), e.out_bytes,
                shape.group == "dram");
}

// The row kernels of src/kernel_list.h, called through the function behind
// each export with the machine's cache size, as the export does; the
// linear layers have arms of their own.
void Invoke(void (*entry)(const std::int8_t*, const float*, float*,
                          std::int32_t, std::int32_t, std::int64_t),
            const Shape& s, const Call& c) {
  entry(c.weight, c.scales, reinterpret_cast<float*>(c.out), s.rows,
        s.bytes_per_row, qkp::LastLevelCacheBytes());
}
void Invoke(void (*entry)(const std::int8_t*, std::int8_t*, std::int32_t,
                          std::int32_t, std::int64_t),
            const Shape& s, const Call& c) {
  entry(c.weight, reinterpret_cast<std::int8_t*>(c.out), s.rows,
        s.bytes_per_row, qkp::LastLevelCacheBytes());
}
template <class Linear>
void Invoke(Linear*, const Shape&, const Call&) {}

void RunKernel(const Shape& shape, const Call& c) {
  std::size_t row = 0;
#define QKP_BENCH_CALL(name, Name, library, export_name, entry, ...) \
  if (shape.kernel == row++) Invoke(&qkp::entry, shape, c);
  QKP_KERNEL_LIST(QKP_BENCH_CALL)
#undef QKP_BENCH_CALL
}

// The kernel's bytes, moved by the same team over the same row split with
// the kernel's loads-to-stores ratio and store kind and no arithmetic: each
// thread's rows are one run of input, scales and output.
void RunProbe(const Shape& shape, const Call& c) {
  const qkp::KernelRow& kernel = shape.row();
  const bool streaming = qkp::UseStreamingStores(
      shape.rows, shape.bytes_per_row,
      kernel.weight_bytes_per_stored_byte + kernel.out_bytes_per_stored_byte,
      qkp::LastLevelCacheBytes());
  const Extents row = ExtentsOf(shape, 1);
  const auto* weight = reinterpret_cast<const std::uint8_t*>(c.weight);
  const auto* scales = reinterpret_cast<const std::uint8_t*>(c.scales);
  ForEachRowBlock(shape.rows, [&](std::int32_t first, std::int32_t end) {
    const std::size_t rows = end - first;
    probe_fold ^= MoveInterleaved(
        weight + first * row.weight_bytes, rows * row.weight_bytes,
        c.out + first * row.out_bytes, rows * row.out_bytes,
        static_cast<int>(kernel.weight_bytes_per_stored_byte),
        static_cast<int>(kernel.out_bytes_per_stored_byte), streaming);
    probe_fold ^=
        ReadBytes(scales + first * row.scale_bytes, rows * row.scale_bytes);
  });
}

using Peer = std::function<void(const Call&)>;
// Makes a shape's peer for its copies; a peer writes the kernel's output.
using PeerMaker = std::function<Peer(const Shape&, const Copies&)>;

// Empty when `peer` writes the kernel's output bit for bit on the first
// copy, else the first difference.
std::string PeerMismatch(const Shape& shape, const Copies& copies,
                         const Peer& peer) {
  const Call c = copies.At(0);
  const std::size_t bytes = ExtentsOf(shape, shape.rows).out_bytes;
  RunKernel(shape, c);
  const std::vector<std::uint8_t> expected(c.out, c.out + bytes);
  std::memset(c.out, 0xA5, bytes);
  peer(c);
  const auto differs = std::mismatch(expected.begin(), expected.end(), c.out);
  if (differs.first == expected.end()) return {};
  return "output byte " + std::to_string(differs.first - expected.begin()) +
         " of " + std::to_string(bytes);
}

// A peer's output is checked first; the probe's bytes are no output.
void RegisterPair(const Shape& shape, const std::string& name,
                  PeerMaker make_peer, bool checked = true) {
  const bool dram = shape.group == "dram";
  Register(NameOf(shape) + "/" + name, dram ? kDramSeconds : kCacheSeconds,
           [shape, name, make_peer, checked](benchmark::State& state) {
             Copies copies = CopiesOf(shape);
             const Peer peer = make_peer(shape, copies);
             const std::string mismatch =
                 checked ? PeerMismatch(shape, copies, peer) : "";
             if (!mismatch.empty()) {
               state.SkipWithError(
                   (name + " differs from the kernel: " + mismatch).c_str());
               return;
             }
             const Extents e = ExtentsOf(shape, shape.rows);
             TimePairs(
                 state, e.weight_bytes + e.scale_bytes + e.out_bytes,
                 [&] { RunKernel(shape, copies.Next()); },
                 [&] { peer(copies.Next()); });
           });
}

void RegisterShape(const Shape& shape) {
  RegisterPair(
      shape, "probe",
      [](const Shape& s, const Copies&) {
        return [s](const Call& c) { RunProbe(s, c); };
      },
      false);
#ifdef QKP_BENCH_HAVE_ONEDNN
  if (shape.row().name != std::string_view("extract_int8")) return;
  RegisterPair(shape, "onednn", [](const Shape& s, const Copies& copies) {
    // A reorder is made for fixed buffers: one per copy.
    auto reorders =
        std::make_shared<std::vector<std::unique_ptr<OneDnnInt8Expansion>>>();
    for (std::size_t k = 0; k < copies.count(); ++k) {
      const Call c = copies.At(k);
      reorders->push_back(std::make_unique<OneDnnInt8Expansion>(
          c.weight, c.scales, reinterpret_cast<float*>(c.out), s.rows,
          s.bytes_per_row));
    }
    const std::int8_t* first = copies.At(0).weight;
    const std::size_t step = ExtentsOf(s, s.rows).weight_bytes;
    return [reorders, first, step](const Call& c) {
      (*reorders)[(c.weight - first) / step]->Run();
    };
  });
#endif
}

// The linear layers at batch 1, y = x W^T with no bias, W of N x K codes.
constexpr std::int32_t kLinearGroup = 32;

struct LinearShape {
  bool int4;
  bool per_row;  // else scales per kLinearGroup columns
  std::int32_t rows, columns;

  std::int32_t group_size() const { return per_row ? columns : kLinearGroup; }
  std::size_t code_bytes() const {
    return std::size_t{1} * rows * (int4 ? columns / 2 : columns);
  }
  std::size_t scale_count() const {
    return std::size_t{1} * rows * (columns / group_size());
  }
  std::string coding() const {
    return std::string(int4 ? "int4" : "int8") + (per_row ? "_row" : "_g32");
  }
};

std::string NameOf(const LinearShape& s) {
  return "linear/" + s.coding() + "/dram/" + std::to_string(s.rows) + "x" +
         std::to_string(s.columns) + "/b1";
}

// A side's codes and scales rotate over half the arena; x and y, which a
// decoding step keeps in cache, do not.
struct LinearSide {
  LinearSide(const LinearShape& s, int half)
      : shape(s), copies(s.code_bytes(), s.scale_count(), 0, true, half) {}

  void Run(const float* x, float* y) {
    const Call c = copies.Next();
    (shape.int4 ? qkp_int4_linear : qkp_int8_linear)(
        x, c.weight, c.scales, nullptr, y, 1, shape.rows, shape.columns,
        shape.group_size());
  }

  // What a batch-1 call must read, read once by the kernel's team over its
  // row split with no arithmetic: each thread's codes, their scales, and x.
  void Read(const float* x) {
    const Call c = copies.Next();
    const std::size_t row_codes = shape.code_bytes() / shape.rows;
    const std::size_t row_scales = shape.scale_count() / shape.rows * 4;
    const auto* codes = reinterpret_cast<const std::uint8_t*>(c.weight);
    const auto* scales = reinterpret_cast<const std::uint8_t*>(c.scales);
    const auto* x_bytes = reinterpret_cast<const std::uint8_t*>(x);
    ForEachRowBlock(shape.rows, [&](std::int32_t first, std::int32_t end) {
      const std::size_t rows = end - first;
      probe_fold ^= ReadBytes(codes + first * row_codes, rows * row_codes) ^
                    ReadBytes(scales + first * row_scales, rows * row_scales) ^
                    ReadBytes(x_bytes, shape.columns * sizeof(float));
    });
  }

  LinearShape shape;
  Copies copies;
};

// The kernel paired with its read bound, or with the kernel of `other`.
// GB/s count the kernel's codes.
void RegisterLinearPair(const LinearShape& shape, const std::string& name,
                        std::optional<LinearShape> other) {
  Register(NameOf(shape) + "/" + name, kDramSeconds,
           [shape, other](benchmark::State& state) {
             LinearSide kernel(shape, 0), other_side(other.value_or(shape), 1);
             std::vector<float> x(shape.columns, 0.5f), y(shape.rows);
             TimePairs(
                 state, shape.code_bytes(),
                 [&] { kernel.Run(x.data(), y.data()); },
                 [&] {
                   other ? other_side.Run(x.data(), y.data())
                         : kernel.Read(x.data());
                 });
           });
}

// int4 with g = 32 is also paired with int8 per row, whose time it should
// cut the most.
void RegisterLinearShapes() {
  for (const std::int32_t rows : {4096, 11008}) {
    for (const bool int4 : {false, true}) {
      for (const bool per_row : {true, false}) {
        const LinearShape shape{int4, per_row, rows, 4096};
        RegisterLinearPair(shape, "read", std::nullopt);
        if (int4 && !per_row) {
          RegisterLinearPair(shape, "int8_row",
                             LinearShape{false, true, rows, 4096});
        }
      }
    }
  }
}

// The machine's ceilings: the team writing (memset), and copying
// (memcpy), the arena; the C library streams stores of this size.
void RegisterCeiling(const std::string& name, bool copies) {
  Register(
      "ceiling/" + name, kCeilingSeconds, [copies](benchmark::State& state) {
        Arena& arena = TheArena();
        const std::size_t bytes =
            copies ? kFootprintBytes / 2 : kFootprintBytes;
        const std::size_t chunk = bytes / 1024;
        std::vector<double> seconds;
        for (auto _ : state) {
          seconds.push_back(SecondsOf([&] {
            ForEachRowBlock(1024, [&](std::int32_t first, std::int32_t end) {
              std::uint8_t* out = arena.out.get() + first * chunk;
              if (copies) {
                std::memcpy(out, arena.in.get() + first * chunk,
                            (end - first) * chunk);
              } else {
                std::memset(out, 1, (end - first) * chunk);
              }
            });
          }));
          state.SetIterationTime(seconds.back());
        }
        state.counters["gbps"] =
            1e-9 * (copies ? 2 : 1) * bytes / Median(seconds);
      });
}

// What a tiny call, whose time is its parallel region's, costs a host
// thread with the default team while another host thread's team exists,
// has been set back or has gone. A pair is a block of calls in the case and
// one alone, in alternating order, so that drift cancels in the ratio.
constexpr double kThreadSeconds = 0.2;
constexpr int kCallsPerBlock = 40;

void TinyCall() {
  static const std::int8_t weight[16 * 64] = {};
  static const std::vector<float> scales(16, 0.5f);
  thread_local float out[16 * 64];
  extract_int8_weight_to_float(weight, scales.data(), out, 16, 64);
}

struct ThreadCase {
  const char* name;
  std::function<void()> make_team;  // on the other host thread; none alone
  bool other_stays;                 // idles until released, else it exits
};

void TeamOf40() {
  set_num_threads(40);
  TinyCall();
}

const ThreadCase kThreadCases[] = {
    {"alone", nullptr, false},
    {"other_team_2", [] { omp_set_num_threads(2), TinyCall(); }, true},
    {"other_team_cpus",
     [] { omp_set_num_threads(omp_get_num_procs()), TinyCall(); }, true},
    {"other_team_40", TeamOf40, true},
    {"other_set_back",
     [] {
       const int team = omp_get_max_threads();
       TeamOf40();
       omp_set_num_threads(team);
       TinyCall();
     },
     true},
    {"other_exited", TeamOf40, false},
};

// The other host thread of a case, from when its team exists to the end of
// the block.
class OtherThread {
 public:
  explicit OtherThread(const ThreadCase& c) {
    if (!c.make_team) return;
    thread_ = std::thread([this, &c] {
      c.make_team();
      made_.set_value();
      if (c.other_stays) released_.get_future().wait();
    });
    c.other_stays ? made_.get_future().wait() : thread_.join();
  }
  ~OtherThread() {
    if (!thread_.joinable()) return;
    released_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> made_, released_;
  std::thread thread_;
};

// The median of a block of calls, each after 200 us of the host's own work
// (back to back, a call finds the team still spinning from the last), after
// 2 ms for threads that just started or ended and an untimed call that
// wakes the team.
double TimeBlock(std::vector<double>& all) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  TinyCall();
  std::vector<double> block;
  for (int k = 0; k < kCallsPerBlock; ++k) {
    const auto end = Clock::now() + std::chrono::microseconds(200);
    while (Clock::now() < end) {
    }
    block.push_back(SecondsOf(TinyCall));
  }
  all.insert(all.end(), block.begin(), block.end());
  return Median(block);
}

void RegisterThreadCase(const ThreadCase& c) {
  Register(
      std::string("threads/") + c.name, kThreadSeconds,
      [&c](benchmark::State& state) {
        std::vector<double> in_case, alone, ratios;
        const auto with_other = [&] {
          const OtherThread other(c);
          return TimeBlock(in_case);
        };
        for (auto _ : state) {
          const auto start = Clock::now();
          const bool case_first = ratios.size() % 2 == 0;
          const double first = case_first ? with_other() : TimeBlock(alone);
          const double second = case_first ? TimeBlock(alone) : with_other();
          ratios.push_back(case_first ? first / second : second / first);
          state.SetIterationTime(
              std::chrono::duration<double>(Clock::now() - start).count());
        }
        state.counters["us"] = 1e6 * Median(in_case);
        state.counters["over_alone"] = Median(ratios);
      });
}

void AddContext(const std::string& team) {
  std::string runnable;
  for (const std::int64_t t : hwy::SupportedAndGeneratedTargets()) {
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
      {"onednn", std::to_string(dnnl_version()->major) + "." +
                     std::to_string(dnnl_version()->minor) + "." +
                     std::to_string(dnnl_version()->patch)},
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
  // The thread cases run in processes of their own, one per OpenMP
  // environment, with no other arm.
  if (std::getenv("QKP_BENCH_THREADS")) {
    for (const auto& c : qkp_bench::kThreadCases) {
      qkp_bench::RegisterThreadCase(c);
    }
  } else {
    for (const auto& shape : qkp_bench::Shapes()) {
      qkp_bench::RegisterShape(shape);
    }
    // The linear layers' targets are the default team's.
    if (team == "default") qkp_bench::RegisterLinearShapes();
    qkp_bench::RegisterCeiling("memset", false);
    qkp_bench::RegisterCeiling("memcpy", true);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
