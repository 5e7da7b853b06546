/*
 * Expands an int8 matrix to floats with a oneDNN reorder that multiplies each row by its own
 * scale. The constructor wraps the caller's buffers and builds the reorder once, so Run only
 * executes it. The buffers are not copied and must outlive the object.
 */
#include "onednn_reorder.h"

#include <dnnl.hpp>

#include <unordered_map>

namespace qkp_bench {

struct OneDnnInt8Expansion::State {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  // Initialized from engine, so it must stay declared after it.
  dnnl::stream stream{engine};
  dnnl::memory source, destination, scales;
  dnnl::reorder reorder;
};

OneDnnInt8Expansion::OneDnnInt8Expansion(const std::int8_t* weight,
                                         const float* scales, float* out,
                                         std::int32_t rows,
                                         std::int32_t bytes_per_row)
    : state_(std::make_unique<State>()) {
  using dnnl::memory;
  const memory::dims dims = {rows, bytes_per_row};
  // Tag ab is dense row-major: at 1024 bytes per row, row 2, column 3 is element 2051.
  const memory::desc source_desc(dims, memory::data_type::s8,
                                 memory::format_tag::ab);
  const memory::desc destination_desc(dims, memory::data_type::f32,
                                      memory::format_tag::ab);
  const memory::desc scales_desc({rows}, memory::data_type::f32,
                                 memory::format_tag::a);
  State& s = *state_;
  // The cast is needed because oneDNN takes a mutable pointer; the reorder only reads its source.
  s.source = memory(source_desc, s.engine, const_cast<std::int8_t*>(weight));
  s.destination = memory(destination_desc, s.engine, out);
  s.scales = memory(scales_desc, s.engine, const_cast<float*>(scales));
  // Mask 1: one scale per index of dimension 0, the rows; given per run.
  dnnl::primitive_attr attributes;
  attributes.set_output_scales(1, {DNNL_RUNTIME_F32_VAL});
  s.reorder = dnnl::reorder(dnnl::reorder::primitive_desc(
      s.engine, source_desc, s.engine, destination_desc, attributes));
}

// Defined here because deleting State needs its complete type.
OneDnnInt8Expansion::~OneDnnInt8Expansion() = default;

void OneDnnInt8Expansion::Run() {
  State& s = *state_;
  s.reorder.execute(s.stream, {{DNNL_ARG_FROM, s.source},
                               {DNNL_ARG_TO, s.destination},
                               {DNNL_ARG_ATTR_OUTPUT_SCALES, s.scales}});
  // execute may return before the work is done, so without this wait the output could be read
  // incomplete.
  s.stream.wait();
}

std::string OneDnnVersion() {
  const dnnl_version_t* version = dnnl_version();
  return std::to_string(version->major) + "." + std::to_string(version->minor) +
         "." + std::to_string(version->patch);
}

}  // namespace qkp_bench
