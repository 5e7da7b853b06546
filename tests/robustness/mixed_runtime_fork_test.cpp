// A host with two OpenMP runtimes in it, as an ML framework that loaded
// LLVM's libomp with RTLD_GLOBAL beside the module's libgomp: it loads the
// runtimes in the order given, then the module by path, calls a kernel,
// forks, and the child calls the kernel again under an alarm. The module's
// regions run on whichever runtime its OpenMP calls bind to, and the child
// must find that runtime usable whichever it is. The extraction must equal
// the reference loop's, bit for bit, before the fork and in the child.
//
//   mixed_runtime_fork_test MODULE ORDER [--argv0=NAME]
//   ORDER: libgomp | libomp | libgomp,libomp | libomp,libgomp | namespace
//     | PATH
//   PATH (with a slash): that file is loaded in place of a runtime: the
//     serial libgomp.so.1 without OpenMP 5.0 (serial_libgomp.c), whose
//     soname the module's libgomp.so.1 then resolves to. The module must
//     load; without omp_pause_resource_all its pool cannot be released
//     before the fork, so the child must run the call on its own thread
//     (no region: the stub counts them), and the parent with a region.
//   namespace: no runtime first; the module goes into a new link-map
//     namespace (dlmopen), with its own copies of libc and of its runtime,
//     whose fork handlers the host's fork() never runs. The host has run a
//     thread of its own before (see HaveRunAThread).
//   --argv0=NAME: run again with NAME as argv[0], as `exec -a NAME` does.
//
// The host links no OpenMP runtime itself, except when built with
// QKP_HOST_HOLDS_LIBGOMP: then it is a non-PIE program that holds libgomp,
// linked to libgomp.so and taking omp_get_num_threads' address, or linked
// to all of libgomp.a with its symbols exported. Either way the module's
// &omp_get_num_threads lies in this program, whose file dladdr names by
// argv[0]: empty names the main program, "libomp.so.5" the other runtime.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "reference.h"

#if defined(QKP_HOST_HOLDS_LIBGOMP)
extern "C" int omp_get_num_threads(void);

// LLVM's region entry by name only. Exported from the libgomp.a host, it is
// the first one a lookup through the main program finds, and it says
// nothing about the runtime the module runs on.
extern "C" void __kmpc_fork_call(void) {}
#endif

namespace {

#if defined(QKP_HOST_HOLDS_LIBGOMP)
// Taken in code, so that a non-PIE program's own PLT entry becomes the
// function's one address in the process.
[[gnu::noinline]] bool HostHoldsLibgomp() {
  int (*volatile address)(void) = &omp_get_num_threads;
  return address != nullptr;
}
#else
bool HostHoldsLibgomp() { return false; }
#endif

using qkp_test::ChildOutcome;
using qkp_test::kChildAlarmSeconds;

constexpr std::int32_t kRows = 83;
constexpr int kCannotMakeTheHost = 77;
constexpr std::int32_t kBytesPerRow = 96;

using ExtractInt4 = void (*)(const std::int8_t*, const float*, float*,
                             std::int32_t, std::int32_t);
using SetNumThreads = void (*)(std::int32_t);

const char* SonameOf(const std::string& runtime) {
  if (runtime == "libgomp") return "libgomp.so.1";
  if (runtime == "libomp") return "libomp.so.5";
  if (runtime.find('/') != std::string::npos) return runtime.c_str();
  return nullptr;
}

// The regions that the serial stub runtime has run, where it is loaded.
using RegionsRun = unsigned long (*)(void);
RegionsRun stub_regions_run = nullptr;

std::vector<std::string> Split(const std::string& order) {
  std::vector<std::string> runtimes;
  std::stringstream stream(order);
  for (std::string name; std::getline(stream, name, ',');) {
    runtimes.push_back(name);
  }
  return runtimes;
}

struct Module {
  ExtractInt4 extract_int4 = nullptr;
  SetNumThreads set_num_threads = nullptr;
};

// The namespace's libc starts the runtime's workers behind the host libc's
// back, yet the dynamic linker allocates their dynamic TLS (libomp's) with
// the host libc's malloc. A host libc that has never seen a second thread
// takes no heap lock there, and the workers corrupt its heap: any libomp
// library in a namespace does this to a host that never made a thread.
void HaveRunAThread() {
  std::thread([] {}).join();
}

struct Inputs {
  std::vector<std::int8_t> weight;
  std::vector<float> scales;
};

Inputs MakeInputs() {
  Inputs inputs{std::vector<std::int8_t>(std::size_t{kRows} * kBytesPerRow),
                std::vector<float>(kRows)};
  for (std::size_t k = 0; k < inputs.weight.size(); ++k) {
    inputs.weight[k] = static_cast<std::int8_t>(k * 37 + 11);
  }
  for (std::int32_t i = 0; i < kRows; ++i) inputs.scales[i] = 0.5f + 0.25f * i;
  return inputs;
}

// Every float of one int4 extraction with a team of 40.
std::vector<float> ExtractWithFortyThreads(const Module& module) {
  const Inputs inputs = MakeInputs();
  std::vector<float> out(2 * inputs.weight.size());
  module.set_num_threads(40);
  module.extract_int4(inputs.weight.data(), inputs.scales.data(), out.data(),
                      kRows, kBytesPerRow);
  return out;
}

// The reference loop's floats for the same extraction.
std::vector<float> ReferenceExtraction() {
  const Inputs inputs = MakeInputs();
  std::vector<float> out(2 * inputs.weight.size());
  qkp_test::ReferenceExtractInt4(inputs.weight.data(), inputs.scales.data(),
                                 out.data(), kRows, kBytesPerRow);
  return out;
}

// The extraction, and in `regions` the regions that the stub runtime ran
// for it (0 where no stub is loaded).
std::vector<float> ExtractCountingRegions(const Module& module,
                                          unsigned long& regions) {
  const unsigned long before = stub_regions_run ? stub_regions_run() : 0;
  std::vector<float> out = ExtractWithFortyThreads(module);
  regions = (stub_regions_run ? stub_regions_run() : 0) - before;
  return out;
}

// Where two extractions first differ, with both floats in hex, or empty.
std::string FirstDifference(const std::vector<float>& actual,
                            const std::vector<float>& expected,
                            const char* expected_name = "before fork") {
  for (std::size_t k = 0; k < actual.size(); ++k) {
    std::uint32_t a = 0, e = 0;
    std::memcpy(&a, &actual[k], sizeof a);
    std::memcpy(&e, &expected[k], sizeof e);
    if (a != e) {
      char text[80];
      std::snprintf(text, sizeof text, "float %zu: 0x%08X, %s 0x%08X", k, a,
                    expected_name, e);
      return text;
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kArgv0Option[] = "--argv0=";
  if (argc == 4 &&
      std::strncmp(argv[3], kArgv0Option, sizeof kArgv0Option - 1) == 0) {
    char* const again[] = {argv[3] + sizeof kArgv0Option - 1, argv[1], argv[2],
                           nullptr};
    execv("/proc/self/exe", again);
    std::perror("execv /proc/self/exe");
    return 2;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODULE ORDER [--argv0=NAME]\n", argv[0]);
    return 2;
  }
  const bool own_namespace = std::strcmp(argv[2], "namespace") == 0;
  for (const std::string& runtime :
       own_namespace ? std::vector<std::string>{} : Split(argv[2])) {
    const char* soname = SonameOf(runtime);
    void* const loaded =
        soname == nullptr ? nullptr : dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
    if (loaded == nullptr) {
      std::fprintf(stderr, "cannot load OpenMP runtime %s: %s\n",
                   runtime.c_str(), soname ? dlerror() : "unknown name");
      return 2;
    }
    if (!stub_regions_run) {
      stub_regions_run = reinterpret_cast<RegionsRun>(
          dlsym(loaded, "qkp_serial_libgomp_regions"));
    }
  }
  if (own_namespace) HaveRunAThread();
  void* handle = own_namespace
                     ? dlmopen(LM_ID_NEWLM, argv[1], RTLD_NOW | RTLD_LOCAL)
                     : dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load the module: %s\n", dlerror());
    // Some C libraries keep too little static TLS for a second namespace's
    // copy of the runtime; that host cannot exist there.
    return own_namespace ? kCannotMakeTheHost : 2;
  }
  Module module;
  module.extract_int4 = reinterpret_cast<ExtractInt4>(
      dlsym(handle, "extract_int4_weight_to_float"));
  module.set_num_threads =
      reinterpret_cast<SetNumThreads>(dlsym(handle, "set_num_threads"));
  if (!module.extract_int4 || !module.set_num_threads) {
    std::fprintf(stderr, "the module lacks its exports\n");
    return 2;
  }

  unsigned long parent_regions = 0;
  const std::vector<float> before_fork =
      ExtractCountingRegions(module, parent_regions);
  const std::string wrong =
      FirstDifference(before_fork, ReferenceExtraction(), "reference loop");
  if (!wrong.empty() || (stub_regions_run && parent_regions != 1)) {
    std::fprintf(stderr, "before fork: %s; regions of the stub: %lu\n",
                 wrong.c_str(), parent_regions);
    return 1;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    alarm(kChildAlarmSeconds);
    unsigned long child_regions = 0;
    const std::string difference = FirstDifference(
        ExtractCountingRegions(module, child_regions), before_fork);
    if (!difference.empty())
      std::fprintf(stderr, "child: %s\n", difference.c_str());
    // A pool that could not be released: no region in the child.
    const bool alone = child_regions == 0;
    if (!alone) {
      std::fprintf(stderr, "child: the stub ran %lu regions, not none\n",
                   child_regions);
    }
    _exit(difference.empty() && alone ? 0 : 1);
  }
  const std::string outcome = ChildOutcome(child);
  unsigned long regions_after = 0;
  std::string parent_difference = FirstDifference(
      ExtractCountingRegions(module, regions_after), before_fork);
  if (stub_regions_run && regions_after != 1 && parent_difference.empty()) {
    parent_difference =
        "the stub ran " + std::to_string(regions_after) + " regions, not one";
  }
  const std::string host = own_namespace
                               ? std::string("module in its own namespace")
                               : std::string("runtimes loaded ") + argv[2];
  if (!outcome.empty() || !parent_difference.empty()) {
    std::fprintf(stderr, "%s: %s%s%s\n", host.c_str(), outcome.c_str(),
                 parent_difference.empty() ? "" : "; parent ",
                 parent_difference.c_str());
    return 1;
  }
  std::printf("%s%s: child and parent exact%s\n", host.c_str(),
              HostHoldsLibgomp() ? " into a host holding libgomp" : "",
              stub_regions_run ? ", the child's call without a region" : "");
  return 0;
}
