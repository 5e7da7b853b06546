"""The int4 codes and scales that the torch layers hold: per group, the
scale of a few candidates that reproduces the group's weights with the least
squared error, optionally weighted per column."""

from __future__ import annotations

from typing import Optional, Tuple

import torch

import quantization_kernels_parallel as _kernels

# Candidate divisors of a group's largest magnitude: 8 puts that weight on
# code -8 exactly; the larger ones clip it to gain resolution for the rest.
DIVISORS = tuple(7 + step / 4 for step in range(13))  # 7, 7.25, ..., 10

# Groups fitted at once: bounds the float64 temporaries to a few MB a row
# of 32 codes.
_GROUPS_PER_CHUNK = 1 << 16


def _unpacked(packed: torch.Tensor) -> torch.Tensor:
    """Codes -8..7, one per byte, from bytes that hold two (code 2k in the
    high nibble of byte k)."""
    nibbles = torch.stack([packed >> 4, packed & 15], dim=-1).reshape(
        packed.shape[0], -1
    )
    return (nibbles.to(torch.int8) ^ 8) - 8


Weights = Optional[torch.Tensor]


def _squared_errors(
    groups: torch.Tensor, codes: torch.Tensor, scales: torch.Tensor, weights: Weights
) -> torch.Tensor:
    """Per group, the float64 sum of (code * scale - weight)^2, each term
    times its column's weight, with each product rounded to float32 as the
    kernels' expansion rounds it."""
    products = codes.to(torch.float32) * scales[:, None]
    errors = (products.double() - groups.double()).square()
    return (errors if weights is None else errors * weights.double()).sum(dim=1)


def _nearest_codes(groups: torch.Tensor, scales: torch.Tensor) -> torch.Tensor:
    divisors = torch.where(scales == 0, 1.0, scales)
    return torch.round(groups / divisors[:, None]).clamp_(-8, 7)


def _best_candidate(groups: torch.Tensor, weights: Weights) -> torch.Tensor:
    """Per group, the candidate scale of least squared error, summed in
    float32 (the first candidate on ties)."""
    extreme = groups.gather(1, groups.abs().argmax(dim=1, keepdim=True))[:, 0]
    # A scale of the extreme's opposite sign puts that weight on code -8.
    signed_largest = -extreme
    best_scales = signed_largest / DIVISORS[0]
    best_errors = torch.full_like(best_scales, float("inf"))
    for divisor in DIVISORS:
        scales = signed_largest / divisor
        products = _nearest_codes(groups, scales).mul_(scales[:, None])
        errors = products.sub_(groups).square_()
        errors = (errors if weights is None else errors.mul_(weights)).sum(dim=1)
        better = errors < best_errors
        best_errors = torch.where(better, errors, best_errors)
        best_scales = torch.where(better, scales, best_scales)
    return best_scales


def _fit_chunk(
    groups: torch.Tensor, codes: torch.Tensor, scales: torch.Tensor, weights: Weights
) -> Tuple[torch.Tensor, torch.Tensor]:
    """The best candidate per group where it has less float64 squared error
    than (codes, scales), which the group keeps otherwise."""
    candidate_scales = _best_candidate(groups, weights)
    candidate_codes = _nearest_codes(groups, candidate_scales).to(torch.int8)
    better = _squared_errors(groups, candidate_codes, candidate_scales, weights) < (
        _squared_errors(groups, codes, scales, weights)
    )
    return (
        torch.where(better[:, None], candidate_codes, codes),
        torch.where(better, candidate_scales, scales),
    )


def fitted_int4(
    weight: torch.Tensor, group_size: Optional[int], column_weights: Weights = None
) -> Tuple[torch.Tensor, torch.Tensor]:
    """(packed codes, scales) of a float (rows, columns) weight, in
    ``quantize_int4``'s layout, with codes -8..7 and scales of either sign.

    Each group (a row when ``group_size`` is None) starts from
    ``quantize_int4``'s choice (the scale nearest its largest magnitude m
    over 7). Each candidate scale ``c * m / d``, for d = 7, 7.25, ..., 10,
    with c = 1 when the weight of magnitude m is negative and -1 otherwise
    (so that code -8 falls on its side), takes the codes nearest each weight
    over it, rounded half to even and clamped to -8..7. The candidate of
    least squared error (summed in float32; the smallest d on ties) replaces
    ``quantize_int4``'s choice where its squared error, the float64 sum of
    (float32(code * scale) - weight)^2, is strictly less. So no group's error
    exceeds ``quantize_int4``'s, and the result is the same on every run.

    ``column_weights``, float32 of shape (columns,), finite and >= 0, weight
    each squared error term by its column's entry throughout."""
    codes, scales = _kernels.quantize_int4(weight.detach(), group_size=group_size)
    rows, columns = weight.shape
    if weight.numel() == 0:
        return codes, scales
    size = columns if group_size is None else group_size
    groups = weight.detach().to(torch.float32).reshape(-1, size)
    weights = None
    if column_weights is not None:
        weights = column_weights.expand(rows, columns).reshape(-1, size)
    chunks = range(0, groups.shape[0], _GROUPS_PER_CHUNK)
    codes, scales = _unpacked(codes).reshape(-1, size), scales.reshape(-1)
    fitted = [
        _fit_chunk(
            groups[begin : begin + _GROUPS_PER_CHUNK],
            codes[begin : begin + _GROUPS_PER_CHUNK],
            scales[begin : begin + _GROUPS_PER_CHUNK],
            None if weights is None else weights[begin : begin + _GROUPS_PER_CHUNK],
        )
        for begin in chunks
    ]
    codes = torch.cat([chunk_codes for chunk_codes, _ in fitted]).reshape(rows, columns)
    scales = torch.cat([chunk_scales for _, chunk_scales in fitted])
    packed = _kernels.compress_int4_weight(codes.contiguous()).view(torch.uint8)
    return packed, scales.reshape(rows, -1) if group_size else scales
