// Throughput of the three kernels, side by side with what bounds them: for
// every shape and for both team settings, the library kernel, the plain
// scalar loop, the memory roofline (the kernel's bytes moved with no
// arithmetic), memset and memcpy of the output's size. An empty parallel
// region gives the floor for the smallest calls. bench/report.py turns the
// JSON output into ratios.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench_shapes.h"
#include "memory_bounds.h"
#include "quantization_kernels_parallel.h"
#include "row_split.h"
#include "scalar_loops.h"
#include "team.h"
#include "workspace.h"

namespace qkp_bench {
namespace {

enum class Arm { kKernel, kScalarLoop, kRoofline, kMemset, kMemcpy };

constexpr Arm kArms[] = {Arm::kKernel, Arm::kScalarLoop, Arm::kRoofline,
                         Arm::kMemset, Arm::kMemcpy};
constexpr Team kTeams[] = {Team::kRuntimeDefault, Team::kForty};

const char* ArmName(Arm arm) {
  switch (arm) {
    case Arm::kKernel: return "kernel";
    case Arm::kScalarLoop: return "scalar_loop";
    case Arm::kRoofline: return "roofline";
    case Arm::kMemset: return "memset";
    case Arm::kMemcpy: return "memcpy";
  }
  return "";
}

// Bytes one call of the arm reads plus writes.
std::size_t ArmBytes(Arm arm, const Shape& shape) {
  switch (arm) {
    case Arm::kKernel:
    case Arm::kScalarLoop:
    case Arm::kRoofline: return KernelBytes(shape);
    case Arm::kMemset: return OutputBytes(shape);
    case Arm::kMemcpy: return 2 * OutputBytes(shape);
  }
  return 0;
}

void RunLibraryKernel(const Shape& shape, const Workspace& ws) {
  switch (shape.kernel) {
    case Kernel::kInt8Expansion:
      extract_int8_weight_to_float(ws.weight(), ws.scales(),
                                   reinterpret_cast<float*>(ws.output()),
                                   shape.rows, shape.bytes_per_row);
      break;
    case Kernel::kInt4Expansion:
      extract_int4_weight_to_float(ws.weight(), ws.scales(),
                                   reinterpret_cast<float*>(ws.output()),
                                   shape.rows, shape.bytes_per_row);
      break;
    case Kernel::kInt4Packing:
      compress_int4_weight(ws.weight(),
                           reinterpret_cast<std::int8_t*>(ws.output()),
                           shape.rows, shape.bytes_per_row);
      break;
  }
}

void RunScalarLoop(const Shape& shape, const Workspace& ws) {
  switch (shape.kernel) {
    case Kernel::kInt8Expansion:
      ScalarInt8Expansion(ws.weight(), ws.scales(),
                          reinterpret_cast<float*>(ws.output()), shape.rows,
                          shape.bytes_per_row);
      break;
    case Kernel::kInt4Expansion:
      ScalarInt4Expansion(ws.weight(), ws.scales(),
                          reinterpret_cast<float*>(ws.output()), shape.rows,
                          shape.bytes_per_row);
      break;
    case Kernel::kInt4Packing:
      ScalarInt4Packing(ws.weight(), reinterpret_cast<std::int8_t*>(ws.output()),
                        shape.rows, shape.bytes_per_row);
      break;
  }
}

void RunRoofline(const Shape& shape, const Workspace& ws) {
  const auto* weight = reinterpret_cast<const std::uint8_t*>(ws.weight());
  const auto* scales = reinterpret_cast<const std::uint8_t*>(ws.scales());
  const std::size_t in_row = InputBytesPerRow(shape);
  const std::size_t scale_row = ScaleBytesPerRow(shape);
  const std::size_t out_row = OutputBytesPerRow(shape);
  const bool streaming = StreamingPaysFor(OutputBytes(shape));
  ForEachRowBlock(shape.rows, [&](std::int32_t first, std::int32_t end) {
    const std::size_t rows = end - first;
    std::uint64_t folded =
        MoveRows(weight + first * in_row, in_row, ws.output() + first * out_row,
                 out_row, rows, streaming);
    folded ^= ReadBytes(scales + first * scale_row, rows * scale_row);
    benchmark::DoNotOptimize(folded);
  });
}

void RunMemset(const Shape& shape, const Workspace& ws) {
  const std::size_t out_row = OutputBytesPerRow(shape);
  const bool streaming = StreamingPaysFor(OutputBytes(shape));
  ForEachRowBlock(shape.rows, [&](std::int32_t first, std::int32_t end) {
    FillBytes(ws.output() + first * out_row, (end - first) * out_row,
              streaming);
  });
}

void RunMemcpy(const Shape& shape, const Workspace& ws,
               const std::uint8_t* source) {
  const std::size_t out_row = OutputBytesPerRow(shape);
  ForEachRowBlock(shape.rows, [&](std::int32_t first, std::int32_t end) {
    std::memcpy(ws.output() + first * out_row, source + first * out_row,
                (end - first) * out_row);
  });
}

void RunArm(Arm arm, const Shape& shape, const Workspace& ws,
            const std::uint8_t* copy_source) {
  switch (arm) {
    case Arm::kKernel: return RunLibraryKernel(shape, ws);
    case Arm::kScalarLoop: return RunScalarLoop(shape, ws);
    case Arm::kRoofline: return RunRoofline(shape, ws);
    case Arm::kMemset: return RunMemset(shape, ws);
    case Arm::kMemcpy: return RunMemcpy(shape, ws, copy_source);
  }
}

void MeasureArm(benchmark::State& state, Shape shape, Arm arm, Team team) {
  const TeamScope team_scope(team);
  Workspace& ws = Workspace::For(shape);
  const std::uint8_t* copy_source =
      arm == Arm::kMemcpy ? ws.CopySource() : nullptr;
  for (auto _ : state) {
    RunArm(arm, shape, ws, copy_source);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(ArmBytes(arm, shape)));
  state.counters["threads"] = GrantedTeamSize();
}

// The compiler drops a region with nothing in it; a compiler-only memory
// barrier keeps it without adding any work.
void MeasureEmptyRegion(benchmark::State& state, Team team) {
  const TeamScope team_scope(team);
  for (auto _ : state) {
#pragma omp parallel
    {
      benchmark::ClobberMemory();
    }
  }
  state.counters["threads"] = GrantedTeamSize();
}

std::vector<Shape> BenchmarkShapes() {
  using K = Kernel;
  using C = SizeClass;
  return {
      {K::kInt8Expansion, C::kLatency, 1, 64},
      {K::kInt4Expansion, C::kLatency, 1, 64},
      {K::kInt8Expansion, C::kCache, 64, 64},
      {K::kInt4Expansion, C::kCache, 64, 64},
      {K::kInt4Packing, C::kCache, 64, 64},
      {K::kInt8Expansion, C::kCache, 256, 1024},
      {K::kInt4Expansion, C::kCache, 256, 1024},
      {K::kInt4Packing, C::kCache, 256, 1024},
      {K::kInt8Expansion, C::kDram, 4096, 4096},
      {K::kInt8Expansion, C::kDram, 12288, 4096},
      {K::kInt4Expansion, C::kDram, 4096, 2048},
      {K::kInt4Expansion, C::kDram, 12288, 2048},
      {K::kInt4Expansion, C::kDram, 16384, 2048},
      {K::kInt4Expansion, C::kDram, 65024, 2048},
      {K::kInt4Packing, C::kDram, 4096, 2048},
      {K::kInt4Packing, C::kDram, 16384, 2048},
  };
}

// Names read kernel/size class/rows x bytes per row/arm/team; the report
// parses them.
std::string ArmBenchmarkName(const Shape& shape, Arm arm, Team team) {
  return std::string(KernelName(shape.kernel)) + "/" +
         SizeClassName(shape.size_class) + "/" + std::to_string(shape.rows) +
         "x" + std::to_string(shape.bytes_per_row) + "/" + ArmName(arm) + "/" +
         TeamName(team);
}

// Arms of one shape run one after another, so its buffers are made once.
void RegisterBenchmarks() {
  for (const Team team : kTeams) {
    benchmark::RegisterBenchmark(
        (std::string("empty_parallel_region/") + TeamName(team)).c_str(),
        MeasureEmptyRegion, team)
        ->UseRealTime();
  }
  for (const Shape& shape : BenchmarkShapes()) {
    for (const Team team : kTeams) {
      for (const Arm arm : kArms) {
        benchmark::RegisterBenchmark(
            ArmBenchmarkName(shape, arm, team).c_str(), MeasureArm, shape,
            arm, team)
            ->UseRealTime();
      }
    }
  }
}

}  // namespace
}  // namespace qkp_bench

int main(int argc, char** argv) {
  const int default_team = qkp_bench::RuntimeDefaultTeamSize();
  benchmark::AddCustomContext("default_team_size", std::to_string(default_team));
  benchmark::AddCustomContext(
      "last_level_cache_bytes",
      std::to_string(qkp_bench::LastLevelCacheBytes()));
  qkp_bench::RegisterBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
