// Highway kernels of the fast shaping stages. This file is compiled once per
// instruction set (foreach_target.h); the plain entry points at the end
// dispatch to the best one the processor supports.
//
// Exactness. The reference narrows a double D to float. Here a vectorised
// approximation A of D comes with a bound E > |A - D|, chosen with a margin
// of 30 or more over the worst case that the error analysis below gives
// (approximation, C library and rounding errors together). When
// (float)(A - E) and (float)(A + E) are the same float, (float)D is that float
// too: D lies between them and narrowing is monotonic. Otherwise the cell goes
// to the reference code. Nothing here fuses a multiply and an add that the
// reference keeps apart; the approximations themselves may (their error is
// bounded either way).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "map/terrain_fast.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "map/terrain_fast.h"

HWY_BEFORE_NAMESPACE();
namespace terragram {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_HAVE_FLOAT64
using DD = hn::ScalableTag<double>;
using DF = hn::Rebind<float, DD>;  // as many floats as doubles
using VD = hn::Vec<DD>;
using VF = hn::Vec<DF>;
using MD = hn::Mask<DD>;

constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);
constexpr double kPi = 3.141592653589793;          // pi rounded to double
constexpr double kHalfPi = 1.5707963267948966;     // pi/2 rounded to double
constexpr double kFloatMax = static_cast<double>(FLT_MAX);

// atan2: the ratio min/max (rounding 2^-53 relative), Highway's Atan on
// [0, 1] (3 ulp documented), then pi/2 - a and pi - a (constants within
// 2^-53.9, roundings 2^-53) give at most 2^-49.2 relative; with the C
// library's atan2 (under 1 ulp) the difference stays below 2^-49. The bound
// allows 2^-40 of the result.
constexpr double kThetaRelativeBound = 0x1p-40;

// Spiral, final value F = v + S. Sin on |phase| <= 30000 (Highway documents
// 39000): reduction and polynomial within 2^-49 absolute, libm sin within
// 2^-53. t = 1 + sin rounds within 2^-53 on each side. t^1.4 has slope at
// most 1.85 on [0, 2]; exp(1.4 log t) errs by at most 2^-48 there (log 4 ulp
// and the product's rounding amplified by |1.4 log t| <= 51.4, exp 1 ulp) and
// pow by 2^-51. S = ((0.8 p) - 1.2) * 60 multiplies by 48 and rounds within
// 2^-45; F rounds within 2^-53 |F| on each side. Altogether
//   |F - F_ref| <= 2^-41.2 + 2^-51.9 |F| + 88.7 |delta phase|.
// Logarithmic phase K ln(rho) + theta: log 4 ulp plus libm 0.5 ulp times K,
// and the roundings of the product and the sum, give
//   |delta phase| <= 2^-49.4 |K ln rho| + 2^-52 |phase|.
constexpr double kSpiralAbsoluteBound = 0x1p-36;
constexpr double kSpiralRelativeBound = 0x1p-47;
constexpr double kSpiralPhaseBound = 0x1p-38;  // times (|K ln rho| + |phase| + 1)
constexpr double kMaxPhase = 30000.0;

// With fewer double lanes the approximations are no faster than the C
// library (measured: SSE4 and scalar), so there the reference does the work.
HWY_INLINE bool WideEnough(DD d) { return hn::Lanes(d) >= 4; }

// Masks move between the double lanes and the float lanes of equal count.
HWY_INLINE hn::Mask<DF> ToFloatLanes(DD d, MD m) {
  const hn::RebindToUnsigned<DD> du64;
  const hn::Rebind<uint32_t, DD> du32;
  const auto bits = hn::TruncateTo(du32, hn::BitCast(du64, hn::VecFromMask(d, m)));
  return hn::MaskFromVec(hn::BitCast(DF(), bits));
}

HWY_INLINE MD ToDoubleLanes(DD d, hn::Mask<hn::Rebind<int32_t, DD>> m) {
  const hn::Rebind<int32_t, DD> di32;
  const hn::RebindToSigned<DD> di64;
  return hn::MaskFromVec(hn::BitCast(d, hn::PromoteTo(di64, hn::VecFromMask(di32, m))));
}

// Lanes where every double within `bound` of `value` narrows to one float
// (compared bit for bit, so -0 and +0 differ). The caller makes sure that
// |value| + bound stays below FLT_MAX: emulated targets clamp on narrowing.
HWY_INLINE MD NarrowsUnambiguously(DD d, VD value, VD bound) {
  const DF df;
  const hn::Rebind<int32_t, DD> di32;
  const auto lo = hn::BitCast(di32, hn::DemoteTo(df, hn::Sub(value, bound)));
  const auto hi = hn::BitCast(di32, hn::DemoteTo(df, hn::Add(value, bound)));
  return ToDoubleLanes(d, hn::Eq(lo, hi));
}

// Approximates atan2(x, y) where `ordinary` (both finite, not both zero).
HWY_INLINE VD Atan2Approx(DD d, VD x, VD y, MD& ordinary, VD& bound) {
  const VD zero = hn::Zero(d);
  const VD ax = hn::Abs(x);
  const VD ay = hn::Abs(y);
  const VD larger = hn::Max(ax, ay);
  ordinary = hn::And(hn::And(hn::IsFinite(x), hn::IsFinite(y)), hn::Gt(larger, zero));
  const VD ratio = hn::IfThenElseZero(ordinary, hn::Div(hn::Min(ax, ay), larger));
  const VD a = hn::Atan(d, ratio);
  VD angle = hn::IfThenElse(hn::Gt(ax, ay), hn::Sub(hn::Set(d, kHalfPi), a), a);
  angle = hn::IfThenElse(hn::Lt(y, zero), hn::Sub(hn::Set(d, kPi), angle), angle);
  bound = hn::Mul(angle, hn::Set(d, kThetaRelativeBound));
  return hn::CopySignToAbs(angle, x);
}

// Approximates (double)height + S(phase(rho, theta)) where `ordinary`.
HWY_INLINE VD SpiralApprox(DD d, VF rho, VF theta, VF height, SpiralKind kind, MD& ordinary,
                           VD& bound) {
  const DF df;
  const VD one = hn::Set(d, 1.0);
  VD phase;
  VD phase_bound = hn::Zero(d);
  if (kind == SpiralKind::Linear) {
    // Single precision, product first: the very float the reference widens.
    phase = hn::PromoteTo(d, hn::Add(hn::Mul(hn::Set(df, spiral_tightness), rho), theta));
    ordinary = hn::Eq(phase, phase);
  } else {
    const VD r = hn::PromoteTo(d, rho);
    ordinary = hn::And(hn::Gt(r, hn::Zero(d)), hn::IsFinite(r));  // rho = 0: ln is -inf
    const VD log_rho = hn::Log(d, hn::IfThenElse(ordinary, r, one));
    const VD k_log = hn::Mul(hn::Set(d, static_cast<double>(spiral_curviness_x)), log_rho);
    phase = hn::Add(k_log, hn::PromoteTo(d, theta));
    phase_bound = hn::Mul(hn::Set(d, kSpiralPhaseBound),
                          hn::Add(hn::Add(hn::Abs(k_log), hn::Abs(phase)), one));
  }
  ordinary = hn::And(ordinary, hn::Le(hn::Abs(phase), hn::Set(d, kMaxPhase)));
  phase = hn::IfThenElseZero(ordinary, phase);  // keep garbage out of Sin

  const VD t = hn::Add(one, hn::Sin(d, phase));
  const MD positive = hn::Gt(t, hn::Zero(d));
  const VD log_t = hn::Log(d, hn::IfThenElse(positive, t, one));
  const VD power = hn::IfThenElseZero(
      positive, hn::Exp(d, hn::Mul(hn::Set(d, static_cast<double>(spiral_sharpness)), log_t)));
  const VD term = hn::Mul(hn::Sub(hn::Mul(hn::Set(d, static_cast<double>(spiral_flatness)), power),
                                  hn::Set(d, static_cast<double>(spiral_negative_bias))),
                          hn::Set(d, static_cast<double>(spiral_strength)));
  const VD value = hn::Add(hn::PromoteTo(d, height), term);

  bound = hn::Add(hn::Add(hn::Set(d, kSpiralAbsoluteBound),
                          hn::Mul(hn::Set(d, kSpiralRelativeBound), hn::Abs(value))),
                  phase_bound);
  ordinary = hn::And(ordinary, hn::Le(hn::Add(hn::Abs(value), bound), hn::Set(d, kFloatMax)));
  return value;
}

// Calls fallback(lane) for each of the first `valid` lanes not set in `ok`;
// returns how many there were.
template <class Fallback>
HWY_INLINE std::size_t ForFailedLanes(DD d, MD ok, std::size_t valid, Fallback fallback) {
  if (hn::AllTrue(d, ok)) return 0;
  uint8_t bits[kMaxLanes / 8 + 8] = {};
  hn::StoreMaskBits(d, ok, bits);
  std::size_t count = 0;
  for (std::size_t lane = 0; lane < valid; ++lane) {
    if (((bits[lane / 8] >> (lane % 8)) & 1) == 0) {
      fallback(lane);
      ++count;
    }
  }
  return count;
}

// A vector's worth of floats copied from the end of an array, padded with a
// harmless value, so the last cells go through the same kernel.
struct PaddedLanes {
  HWY_ALIGN float values[kMaxLanes];
  PaddedLanes(const float* from, std::size_t count, float pad) {
    for (std::size_t i = 0; i < kMaxLanes; ++i) values[i] = i < count ? from[i] : pad;
  }
};

// One vector of cells of a polar-grid row: first coordinate x for all lanes.
HWY_INLINE MD PolarVector(DD d, float x, const float* ys, float* rho, float* theta) {
  const DF df;
  const VF xf = hn::Set(df, x);
  const VF yf = hn::LoadU(df, ys);
  const VF scale = hn::Set(df, radius_scale);
  const VF s = hn::Add(hn::Mul(hn::Mul(xf, xf), scale), hn::Mul(hn::Mul(yf, yf), scale));
  // Square root in double is correctly rounded like the C library's; an
  // infinite s is kept as is (emulated targets clamp it on narrowing).
  const VF r = hn::DemoteTo(df, hn::Sqrt(hn::PromoteTo(d, s)));
  hn::StoreU(hn::IfThenElse(hn::IsInf(s), s, r), df, rho);

  MD ok;
  VD bound;
  const VD angle = Atan2Approx(d, hn::Set(d, static_cast<double>(x)), hn::PromoteTo(d, yf), ok, bound);
  ok = hn::And(ok, NarrowsUnambiguously(d, angle, bound));
  hn::StoreU(hn::DemoteTo(df, hn::IfThenElseZero(ok, angle)), df, theta);
  return ok;
}

std::size_t PolarGridFastImpl(const TerrainBand& band) {
  const DD d;
  if (!WideEnough(d)) {
    polarGrid(band);
    return band.rows * band.cols;
  }
  const std::size_t lanes = hn::Lanes(d);
  std::size_t fallbacks = 0;
  for (std::size_t r = 0; r < band.rows; ++r) {
    const float x = band.xs[r];
    const std::size_t row = r * band.cols;
    auto fallback_at = [&](std::size_t c) {
      TerrainBand cell;
      cell.xs = band.xs + r;
      cell.ys = band.ys + c;
      cell.rows = cell.cols = 1;
      cell.rho = band.rho + row + c;
      cell.theta = band.theta + row + c;
      polarGrid(cell);
    };
    std::size_t c = 0;
    for (; c + lanes <= band.cols; c += lanes) {
      const MD ok = PolarVector(d, x, band.ys + c, band.rho + row + c, band.theta + row + c);
      fallbacks += ForFailedLanes(d, ok, lanes, [&](std::size_t lane) { fallback_at(c + lane); });
    }
    if (c < band.cols) {
      const std::size_t rest = band.cols - c;
      const PaddedLanes ys(band.ys + c, rest, 1.0f);
      HWY_ALIGN float rho[kMaxLanes];
      HWY_ALIGN float theta[kMaxLanes];
      const MD ok = PolarVector(d, x, ys.values, rho, theta);
      for (std::size_t i = 0; i < rest; ++i) {
        band.rho[row + c + i] = rho[i];
        band.theta[row + c + i] = theta[i];
      }
      fallbacks += ForFailedLanes(d, ok, rest, [&](std::size_t lane) { fallback_at(c + lane); });
    }
  }
  return fallbacks;
}

// One vector of spiral cells; lanes that fail keep their height unchanged.
HWY_INLINE MD SpiralVector(DD d, const float* rho, const float* theta, float* height,
                           SpiralKind kind) {
  const DF df;
  const VF v = hn::LoadU(df, height);
  MD ok;
  VD bound;
  const VD value = SpiralApprox(d, hn::LoadU(df, rho), hn::LoadU(df, theta), v, kind, ok, bound);
  ok = hn::And(ok, NarrowsUnambiguously(d, value, bound));
  const VF shaped = hn::DemoteTo(df, hn::IfThenElseZero(ok, value));
  hn::StoreU(hn::IfThenElse(ToFloatLanes(d, ok), shaped, v), df, height);
  return ok;
}

std::size_t SpiralFastImpl(const TerrainBand& band, SpiralKind kind) {
  const DD d;
  if (!WideEnough(d)) {
    spiral(band, kind);
    return band.rows * band.cols;
  }
  const std::size_t lanes = hn::Lanes(d);
  const std::size_t n = band.rows * band.cols;
  auto fallback_at = [&](std::size_t i) {
    TerrainBand cell;
    cell.rows = cell.cols = 1;
    cell.height = band.height + i;
    cell.rho = band.rho + i;
    cell.theta = band.theta + i;
    spiral(cell, kind);
  };
  std::size_t fallbacks = 0;
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const MD ok = SpiralVector(d, band.rho + i, band.theta + i, band.height + i, kind);
    fallbacks += ForFailedLanes(d, ok, lanes, [&](std::size_t lane) { fallback_at(i + lane); });
  }
  if (i < n) {
    const std::size_t rest = n - i;
    const PaddedLanes rho(band.rho + i, rest, 1.0f);
    const PaddedLanes theta(band.theta + i, rest, 0.0f);
    PaddedLanes height(band.height + i, rest, 0.0f);
    const MD ok = SpiralVector(d, rho.values, theta.values, height.values, kind);
    for (std::size_t k = 0; k < rest; ++k) band.height[i + k] = height.values[k];
    fallbacks += ForFailedLanes(d, ok, rest, [&](std::size_t lane) { fallback_at(i + lane); });
  }
  return fallbacks;
}

#else  // HWY_HAVE_FLOAT64

// No double lanes on this target (WebAssembly): the reference does the work.
std::size_t PolarGridFastImpl(const TerrainBand& band) {
  polarGrid(band);
  return band.rows * band.cols;
}

std::size_t SpiralFastImpl(const TerrainBand& band, SpiralKind kind) {
  spiral(band, kind);
  return band.rows * band.cols;
}

#endif  // HWY_HAVE_FLOAT64

// The single-precision stages: full vectors of floats, the reference code
// for the last cells of the band.
using DF32 = hn::ScalableTag<float>;

TerrainBand Tail(const TerrainBand& band, std::size_t from) {
  TerrainBand tail = band;
  tail.rows = 1;
  tail.cols = band.rows * band.cols - from;
  if (band.height) tail.height = band.height + from;
  if (band.rho) tail.rho = band.rho + from;
  if (band.pixels) tail.pixels = band.pixels + from;
  return tail;
}

// Runs body(i) for every full vector of cells starting at i, then the
// reference stage on the cells after the last full vector.
template <class Body>
HWY_INLINE void ForFullVectors(const TerrainBand& band, void (*reference)(const TerrainBand&),
                               Body body) {
  const std::size_t n = band.rows * band.cols;
  const std::size_t lanes = hn::Lanes(DF32());
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) body(i);
  if (i < n) reference(Tail(band, i));
}

void RelevelFastImpl(const TerrainBand& band) {
  const DF32 df;
  ForFullVectors(band, relevel, [&](std::size_t i) {
    const auto v = hn::LoadU(df, band.height + i);
    const auto shaped = hn::Add(hn::Mul(hn::Sub(v, hn::Set(df, noise_hinge)), hn::Set(df, noise_scale)),
                                hn::Set(df, sea_adjustment));
    hn::StoreU(shaped, df, band.height + i);
  });
}

void PlateauRingFastImpl(const TerrainBand& band) {
  const DF32 df;
  ForFullVectors(band, plateauRing, [&](std::size_t i) {
    const auto rho = hn::LoadU(df, band.rho + i);
    const auto u = hn::Mul(hn::Sub(hn::Set(df, plt_radius), rho), hn::Set(df, plt_cliffiness_x));
    const auto square = hn::Mul(u, u);
    const auto p = hn::Div(hn::Mul(u, u), hn::Add(square, hn::Set(df, 1.0f)));
    const auto t = hn::Mul(hn::Sub(p, hn::Set(df, plt_l10n_adj)), hn::Set(df, plt_height_a));
    hn::StoreU(hn::Add(hn::LoadU(df, band.height + i), t), df, band.height + i);
  });
}

void QuantiseFastImpl(const TerrainBand& band) {
  const DF32 df;
  const hn::RebindToSigned<DF32> di;
  const hn::Rebind<uint8_t, DF32> du8;
  ForFullVectors(band, quantise, [&](std::size_t i) {
    const auto v = hn::LoadU(df, band.height + i);
    // NaN fails both comparisons and becomes 0, like v < 0.5.
    const auto in_range = hn::And(hn::Ge(v, hn::Set(df, 0.5f)), hn::Le(v, hn::Set(df, 254.5f)));
    auto index = hn::ConvertTo(di, hn::IfThenElseZero(in_range, v));  // truncates
    index = hn::IfThenElse(hn::RebindMask(di, hn::Gt(v, hn::Set(df, 254.5f))), hn::Set(di, 255),
                           index);
    hn::StoreU(hn::DemoteTo(du8, index), du8, band.pixels + i);
  });
}

const char* TargetNameImpl() { return hwy::TargetName(HWY_TARGET); }

#if HWY_HAVE_FLOAT64
// Stores `count` lanes of an approximation and its bound, the bound infinite
// where the lane is not `ordinary`.
HWY_INLINE void StoreApproximation(DD d, VD value, VD bound, MD ordinary, std::size_t count,
                                   double* value_out, double* bound_out) {
  HWY_ALIGN double v[kMaxLanes];
  HWY_ALIGN double b[kMaxLanes];
  hn::Store(value, d, v);
  hn::Store(hn::IfThenElse(ordinary, bound, hn::Set(d, std::numeric_limits<double>::infinity())),
            d, b);
  for (std::size_t k = 0; k < count; ++k) {
    value_out[k] = v[k];
    bound_out[k] = b[k];
  }
}

void ApproximateThetaImpl(const float* xs, const float* ys, std::size_t n, double* value,
                          double* bound) {
  const DD d;
  const DF df;
  const std::size_t lanes = hn::Lanes(d);
  for (std::size_t i = 0; i < n; i += lanes) {
    const std::size_t count = n - i < lanes ? n - i : lanes;
    const PaddedLanes x(xs + i, count, 1.0f);
    const PaddedLanes y(ys + i, count, 1.0f);
    MD ok;
    VD b;
    const VD a = Atan2Approx(d, hn::PromoteTo(d, hn::Load(df, x.values)),
                             hn::PromoteTo(d, hn::Load(df, y.values)), ok, b);
    StoreApproximation(d, a, b, ok, count, value + i, bound + i);
  }
}

void ApproximateSpiralImpl(const float* rho, const float* theta, const float* height,
                           std::size_t n, SpiralKind kind, double* value, double* bound) {
  const DD d;
  const DF df;
  const std::size_t lanes = hn::Lanes(d);
  for (std::size_t i = 0; i < n; i += lanes) {
    const std::size_t count = n - i < lanes ? n - i : lanes;
    const PaddedLanes r(rho + i, count, 1.0f);
    const PaddedLanes t(theta + i, count, 0.0f);
    const PaddedLanes h(height + i, count, 0.0f);
    MD ok;
    VD b;
    const VD a = SpiralApprox(d, hn::Load(df, r.values), hn::Load(df, t.values),
                              hn::Load(df, h.values), kind, ok, b);
    StoreApproximation(d, a, b, ok, count, value + i, bound + i);
  }
}

#else  // HWY_HAVE_FLOAT64

// The reference's own doubles, each with an infinite bound: the fast stages
// always fall back here.
void ApproximateThetaImpl(const float* xs, const float* ys, std::size_t n, double* value,
                          double* bound) {
  for (std::size_t i = 0; i < n; ++i) {
    value[i] = std::atan2(static_cast<double>(xs[i]), static_cast<double>(ys[i]));
    bound[i] = std::numeric_limits<double>::infinity();
  }
}

void ApproximateSpiralImpl(const float* rho, const float* theta, const float* height,
                           std::size_t n, SpiralKind kind, double* value, double* bound) {
  for (std::size_t i = 0; i < n; ++i) {
    value[i] = static_cast<double>(height[i]) + spiralTerm(spiralPhase(rho[i], theta[i], kind));
    bound[i] = std::numeric_limits<double>::infinity();
  }
}

#endif  // HWY_HAVE_FLOAT64

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace terragram
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace terragram {

HWY_EXPORT(PolarGridFastImpl);
HWY_EXPORT(SpiralFastImpl);
HWY_EXPORT(RelevelFastImpl);
HWY_EXPORT(PlateauRingFastImpl);
HWY_EXPORT(QuantiseFastImpl);
HWY_EXPORT(TargetNameImpl);
HWY_EXPORT(ApproximateThetaImpl);
HWY_EXPORT(ApproximateSpiralImpl);

std::size_t polarGridFast(const TerrainBand& band) {
  return HWY_DYNAMIC_DISPATCH(PolarGridFastImpl)(band);
}

std::size_t spiralFast(const TerrainBand& band, SpiralKind kind) {
  return HWY_DYNAMIC_DISPATCH(SpiralFastImpl)(band, kind);
}

void relevelFast(const TerrainBand& band) { HWY_DYNAMIC_DISPATCH(RelevelFastImpl)(band); }

void plateauRingFast(const TerrainBand& band) { HWY_DYNAMIC_DISPATCH(PlateauRingFastImpl)(band); }

void quantiseFast(const TerrainBand& band) { HWY_DYNAMIC_DISPATCH(QuantiseFastImpl)(band); }

const char* fastStagesTarget() { return HWY_DYNAMIC_DISPATCH(TargetNameImpl)(); }

void approximateTheta(const float* xs, const float* ys, std::size_t n, double* value,
                      double* bound) {
  HWY_DYNAMIC_DISPATCH(ApproximateThetaImpl)(xs, ys, n, value, bound);
}

void approximateSpiral(const float* rho, const float* theta, const float* height, std::size_t n,
                       SpiralKind kind, double* value, double* bound) {
  HWY_DYNAMIC_DISPATCH(ApproximateSpiralImpl)(rho, theta, height, n, kind, value, bound);
}

}  // namespace terragram
#endif  // HWY_ONCE
