// delta_rule_attention over host tensors: shape checks, then one kernel call per (batch, head).
#include "model/attention.h"

#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "common/thread_pool.h"
#include "model/attention_kernel.h"

namespace zir {

Result<Tensor> delta_rule_attention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& beta,
                                    const Tensor& fast_gate, const Tensor& slow_gate) {
  // The rank of q is checked first because every dimension below is read from q; the other tensors
  // are then compared with shapes built from those dimensions.
  if (q.rank() != 4)
    return Error::runtime("unexpected rank, expected: 4, got: " + std::to_string(q.rank()) + " (" + q.shape_text() +
                          ")");
  // For q [2, 4, 100, 32], beta must be [2, 4, 100] and each gate [2, 4, 100, 1].
  const size_t b = q.dim(0), h = q.dim(1), l = q.dim(2), d = q.dim(3);
  const std::vector<size_t> steps = {b, h, l};
  const std::vector<size_t> gates = {b, h, l, 1};
  if (k.shape() != q.shape() || v.shape() != q.shape() || beta.shape() != steps || fast_gate.shape() != gates ||
      slow_gate.shape() != gates)
    return Error::runtime("shape mismatch in delta_rule_attention: q " + q.shape_text() + ", k " + k.shape_text() +
                          ", v " + v.shape_text() + ", beta " + beta.shape_text() + ", gates " +
                          fast_gate.shape_text() + " and " + slow_gate.shape_text());
  if (d != kAttentionHeadDim)
    return Error::runtime("delta_rule_attention: head size " + std::to_string(d) + " is not supported (only " +
                          std::to_string(kAttentionHeadDim) + ")");
  Tensor out = Tensor::zeros(q.shape());
  // When any dimension is zero, the zero tensor comes back without a kernel call or pool task.
  if (out.numel() == 0) return out;
  const AttentionKernels& kern = attention_kernels();
  // Each worker thread gets one scratch buffer that it reuses across the tasks it runs.
  tbb::enumerable_thread_specific<std::vector<float>> scratch;
  parallel_for(b * h, [&](size_t bh) {
    std::vector<float>& s = scratch.local();
    s.resize(kern.scratch_floats(l));
    // Task bh starts bh*l*32 floats into q, k, v and out, and bh*l into beta and the gates; with
    // l=100 and bh=3, that is 9600 and 300.
    const size_t off = bh * l * d;
    kern.delta_rule_head(l, q.data() + off, d, k.data() + off, d, v.data() + off, d, beta.data() + bh * l,
                         fast_gate.data() + bh * l, slow_gate.data() + bh * l, out.mutable_data() + off, d, s.data());
  });
  return out;
}

}  // namespace zir
