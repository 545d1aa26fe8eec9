/*
 * Fits y ≈ y0 + a + k·(x − x0) to a stream of integer points with exact 128-bit sums, so points
 * can be added and later removed. CorrectionSums holds a count, an origin kept at the rounded
 * mean, leftover first sums and three second sums. CLinearCorrectionModel::add runs by phase: a
 * reset point starts the sums, an offset-only estimate follows until outlier_limit_ points, a line
 * fit until fit_threshold_, then tracking in a ring of blocks whose oldest is cut when storage or
 * 128-bit room runs out. Rejected points gather in a separate outlier set.
 */
#include "webcam/transport/clock/linear_correction_model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "webcam/base/log/wlog_manager.h"

namespace base {
namespace {

using u128 = CorrectionSums::u128;
using i128 = CorrectionSums::i128;

// Multiplications wrap modulo 2^128 on purpose: only the final sums must fit,
// and unsigned arithmetic makes the wrapping defined.
u128 U(i128 v) {
    return static_cast<u128>(v);
}

// Rounds toward minus infinity for the positive n it is given: -3 / 2 is -1 in C++, and the
// remainder -1 lowers it to -2.
i128 FloorDiv(i128 a, i128 b) {
    i128 q = a / b;
    if (a % b < 0)
        --q;
    return q;
}

double ToDouble(i128 v) {
    return static_cast<double>(v);
}

double ToDouble(u128 v) {
    return static_cast<double>(v);
}

constexpr double kTwoPow127 = 1.7014118346046923e38;
// The slope's contribution at a point must stay far above double's rounding
// of the sums (2^-52 relative) for another point to join the current block.
constexpr double kTwoPowMinus52 = 2.220446049250313e-16;

}  // namespace

void CorrectionSums::Start(int64_t x, int64_t y) {
    Clear();
    x0_ = x;
    y0_ = y;
    n_ = 1;
}

// E.g. Start(10, ·) then Add(14, ·): dx 4 makes Sxx 16, and MoveOrigin(4) moves x0 to 12 with rx 0
// and Sxx 8, which is (−2)² + 2².
void CorrectionSums::Add(int64_t x, int64_t y) {
    const i128 dx = static_cast<i128>(x) - x0_;
    const i128 dy = static_cast<i128>(y) - y0_;
    ++n_;
    sxx_ += U(dx) * U(dx);
    sxy_ += U(dx) * U(dy);
    syy_ += U(dy) * U(dy);
    MoveOrigin(rx_ + dx, ry_ + dy);
}

// sx and sy are total deviations from the old origin, which moves by their rounded mean mx =
// floor((sx + n/2) / n), leaving the remainder rx = sx − n·mx; Sxx − 2·mx·sx + n·mx² = Sxx −
// mx·(sx + rx) re-centres each second sum.
void CorrectionSums::MoveOrigin(i128 sx, i128 sy) {
    const i128 n = n_;
    const i128 mx = FloorDiv(sx + n / 2, n);
    const i128 my = FloorDiv(sy + n / 2, n);
    x0_ = static_cast<int64_t>(x0_ + mx);
    y0_ = static_cast<int64_t>(y0_ + my);
    const i128 rx = sx - n * mx;
    const i128 ry = sy - n * my;
    rx_ = static_cast<int64_t>(rx);
    ry_ = static_cast<int64_t>(ry);
    sxx_ -= U(rx + sx) * U(mx);
    sxy_ -= U(rx) * U(my) + U(sy) * U(mx);
    syy_ -= U(ry + sy) * U(my);
}

// An empty part changes nothing; a part with at least as many points clears this set.
void CorrectionSums::Subtract(const CorrectionSums& part) {
    if (part.n_ == 0)
        return;
    if (part.n_ >= n_) {
        Clear();
        return;
    }
    // The part's sums moved to this origin.
    const i128 ox = static_cast<i128>(part.x0_) - x0_;
    const i128 oy = static_cast<i128>(part.y0_) - y0_;
    const i128 nb = part.n_;
    // Shifting each of the part's deviations by ox turns Σdx into rx + nb·ox and Σdx² into Sxx +
    // 2·ox·rx + nb·ox².
    const i128 psx = part.rx_ + nb * ox;
    const i128 psy = part.ry_ + nb * oy;
    const u128 psxx = part.sxx_ + U(2) * U(ox) * U(part.rx_) + U(nb) * U(ox) * U(ox);
    const u128 psxy = part.sxy_ + U(ox) * U(part.ry_) + U(oy) * U(part.rx_) + U(nb) * U(ox) * U(oy);
    const u128 psyy = part.syy_ + U(2) * U(oy) * U(part.ry_) + U(nb) * U(oy) * U(oy);
    n_ -= part.n_;
    sxx_ -= psxx;
    sxy_ -= psxy;
    syy_ -= psyy;
    MoveOrigin(static_cast<i128>(rx_) - psx, static_cast<i128>(ry_) - psy);
}

int CLinearCorrectionModel::NextTag() {
    static std::atomic<int> next{0};
    return next.fetch_add(1) + 1;
}

// The deviation limit is kept squared; capacity_bound_ is ceil(max_points / 16), e.g. 63 for 1000,
// or fit_threshold_ when max_points is below 16·fit_threshold_.
CLinearCorrectionModel::CLinearCorrectionModel(double max_deviation, uint32_t max_points,
                                               uint32_t outlier_limit, uint32_t fit_threshold,
                                               uint32_t miss_limit, int tag)
    : max_deviation2_(max_deviation * max_deviation),
      outlier_limit_(outlier_limit),
      fit_threshold_(fit_threshold),
      miss_limit_(miss_limit),
      capacity_bound_(uint64_t{max_points} < uint64_t{16} * fit_threshold
                          ? fit_threshold
                          : ((max_points - 1) >> 4) + 1),
      tag_(tag) {}

int64_t CLinearCorrectionModel::predict(int64_t x) const {
    return y0() + static_cast<int64_t>(std::floor(static_cast<double>(x - x0()) * k_ + a_ + 0.5));
}

void CLinearCorrectionModel::add(int64_t x, int64_t y) {
    switch (phase_) {
        case Phase::kReset:
            AddReset(x, y);
            break;
        case Phase::kOffset:
            AddOffset(x, y);
            break;
        case Phase::kFit:
        case Phase::kTrack:
            AddFitOrTrack(x, y);
            break;
    }
}

// sigma2_ starts at max_deviation²/4, so 16·sigma2_ is 4·max_deviation² and only the absolute
// limit can reject the next point.
void CLinearCorrectionModel::AddReset(int64_t x, int64_t y) {
    main_.Start(x, y);
    outliers_.Clear();
    for (auto& block : blocks_)
        block.Clear();
    blocks_[0].Start(x, y);
    current_block_ = 0;
    earlier_blocks_ = 0;
    block_capacity_ = 0;
    misses_ = 0;
    k_ = 0.0;
    a_ = 0.0;
    sigma2_ = max_deviation2_ / 4.0;
    phase_ = Phase::kOffset;
}

void CLinearCorrectionModel::AddOffset(int64_t x, int64_t y) {
    const double d = static_cast<double>(y - main_.y0()) - a_;
    const double d2 = d * d;
    // A point past max_deviation or past 4σ goes to the outlier set; if it is still within
    // max_deviation it joins the main sums too, and a point inside 1σ ends any outlier run.
    if (d2 > max_deviation2_ || d2 > 16.0 * sigma2_) {
        HandleOutlier(x, y);
        if (outliers_.n() > main_.n()) {
            // The data has moved: the agreeing outliers become the offset.
            ExchangeWithOutliers();
            OffsetOnlyEstimate();
            return;
        }
        if (d2 > max_deviation2_)
            return;
    } else if (sigma2_ > d2) {
        outliers_.Clear();
    }
    main_.Add(x, y);
    OffsetOnlyEstimate();
    if (main_.n() >= outlier_limit_)
        phase_ = Phase::kFit;
}

void CLinearCorrectionModel::AddFitOrTrack(int64_t x, int64_t y) {
    const double d =
        static_cast<double>(y - main_.y0()) - a_ - static_cast<double>(x - main_.x0()) * k_;
    const double d2 = d * d;
    if (d2 > max_deviation2_ || d2 > 16.0 * sigma2_) {
        HandleOutlier(x, y);
        // More than outlier_limit_ outliers that agree with each other end the add by throwing
        // CReset.
        if (outliers_.n() > outlier_limit_)
            throw CReset();
        if (d2 > max_deviation2_)
            return;
    } else if (sigma2_ > d2) {
        outliers_.Clear();
    }
    main_.Add(x, y);

    if (phase_ == Phase::kFit) {
        LineFit(x);
        if (main_.n() >= fit_threshold_) {
            // Blocks sized so that 16 of them bring n·Sxx and n·Sxy near 2^127:
            // both grow about as n^4 for evenly spaced points.
            const auto b = static_cast<i128>(U(main_.n()) * U(main_.sxy()));
            const double largest =
                std::max(std::fabs(ToDouble(b)), ToDouble(U(main_.n()) * main_.sxx()));
            double capacity = static_cast<double>(capacity_bound_);
            if (largest > 0.0) {
                // E.g. n 16 and a largest product of 2^95: (2^32)^(1/4) = 256 gives capacity 257
                // before the cap; a zero product keeps capacity_bound_.
                capacity =
                    std::floor((main_.n() / 16.0) * std::pow(kTwoPow127 / largest, 0.25)) + 1.0;
            }
            block_capacity_ =
                static_cast<uint32_t>(std::min(capacity, static_cast<double>(capacity_bound_)));
            for (auto& block : blocks_)
                block.Clear();
            // Block 0 takes every point so far, so cutting it later removes them all from main_.
            blocks_[0] = main_;
            current_block_ = 0;
            earlier_blocks_ = 0;
            phase_ = Phase::kTrack;
        }
        return;
    }

    // This is the slope's contribution at this point, times 16·2^-52; once it exceeds
    // (earlier_blocks_ + 1)/2, or the current block is full, this point opens the next block.
    const double drift_part = static_cast<double>(x - main_.x0()) * k_ * 16.0 * kTwoPowMinus52;
    CorrectionSums& current = blocks_[current_block_];
    if (!(drift_part > (earlier_blocks_ + 1) / 2.0) && current.n() < block_capacity_) {
        current.Add(x, y);
    } else {
        current_block_ = (current_block_ + 1) % kBlockCount;
        ++earlier_blocks_;
        // With every block in use, the next slot holds the oldest block, which is cut from main_
        // before the slot is reused.
        if (earlier_blocks_ == kBlockCount) {
            main_.Subtract(blocks_[current_block_]);
            --earlier_blocks_;
            Log("no more storage");
        }
        blocks_[current_block_].Start(x, y);
    }
    // Each point sits in main_ and in one block, so cutting a block removes exactly its points;
    // the oldest blocks go until the products fit.
    while (!ProductsSafe()) {
        if (earlier_blocks_ == 0) {
            // One block alone overflows: the data is far outside what the
            // window was sized for, and a fit over it would be garbage.
            throw CReset();
        }
        const int oldest = OldestBlock();
        main_.Subtract(blocks_[oldest]);
        blocks_[oldest].Clear();
        --earlier_blocks_;
        Log("arithmetic overflow");
    }
    LineFit(x);
}

void CLinearCorrectionModel::HandleOutlier(int64_t x, int64_t y) {
    if (outliers_.n() == 0) {
        outliers_.Start(x, y);
        misses_ = 0;
        return;
    }
    const double n = outliers_.n();
    const double mean = static_cast<double>(outliers_.ry()) / n;
    const double d = static_cast<double>(y - outliers_.y0()) - mean;
    const double d2 = d * d;
    if (d2 > max_deviation2_) {
        if (++misses_ > miss_limit_)
            outliers_.Clear();
        return;
    }
    // This is the variance of the outliers' y. It is 0 for a single outlier, so a differing next y
    // counts as a miss, yet it is still added while misses stay within miss_limit_.
    const double v = ToDouble(outliers_.syy()) / n - mean * mean;
    if (d2 > 16.0 * v) {
        if (++misses_ > miss_limit_) {
            outliers_.Clear();
            return;
        }
    }
    if (v > d2)
        misses_ = 0;
    outliers_.Add(x, y);
}

void CLinearCorrectionModel::ExchangeWithOutliers() {
    std::swap(main_, outliers_);
}

// Needs n ≥ 1: a is the mean of y − y0 and sigma2_ the variance around it.
void CLinearCorrectionModel::OffsetOnlyEstimate() {
    const double n = main_.n();
    a_ = static_cast<double>(main_.ry()) / n;
    sigma2_ = ToDouble(main_.syy()) / n - a_ * a_;
}

void CLinearCorrectionModel::LineFit(int64_t x) {
    const i128 n = main_.n();
    const i128 rx = main_.rx();
    const i128 ry = main_.ry();
    // A' and B' are n·Σ(x−x̄)² and n·Σ(x−x̄)(y−ȳ); for example n·Sxx − rx², since the origin sits
    // rx/n from the mean.
    const i128 a_prime = static_cast<i128>(U(n) * main_.sxx() - U(rx) * U(rx));
    const i128 b_prime = static_cast<i128>(U(n) * U(main_.sxy()) - U(ry) * U(rx));
    if (a_prime <= 0) {
        // Every x the same: no slope can be told.
        k_ = 0.0;
        OffsetOnlyEstimate();
        return;
    }
    k_ = ToDouble(b_prime) / ToDouble(a_prime);
    // Intercept at x0 of the least-squares line: (Sxx·Ry − Sxy·Rx) / A'.
    const i128 a_num = static_cast<i128>(main_.sxx() * U(ry) - U(main_.sxy()) * U(rx));
    a_ = ToDouble(a_num) / ToDouble(a_prime);
    sigma2_ = (ToDouble(main_.syy()) - static_cast<double>(ry) * a_ - k_ * ToDouble(main_.sxy())) /
              static_cast<double>(main_.n());
    // E.g. a point 100 past x0 with k 0.001 gives slope_part 0.2, whose square 0.04 is below 1, so
    // the slope is dropped.
    const double slope_part = 2.0 * static_cast<double>(x - main_.x0()) * k_;
    if (std::max(1.0, sigma2_) > slope_part * slope_part) {
        // The slope does not show above the noise at the newest point.
        k_ = 0.0;
        OffsetOnlyEstimate();
    }
}

// Bounds what LineFit and capacity sizing turn into signed 128-bit values: Syy and n·Sxx at most
// 2^127 − 1, and n·|Sxy| below 2^126; an empty set passes.
bool CLinearCorrectionModel::ProductsSafe() const {
    const u128 n = main_.n();
    if (n == 0)
        return true;
    const u128 kSignedMax = ~u128{0} >> 1;  // 2^127 − 1
    const u128 kQuarter = u128{1} << 126;
    if (main_.syy() > kSignedMax)
        return false;
    if (main_.sxx() > kSignedMax / n)
        return false;
    // |n·Sxy| below 2^126, so the sign bit and the one under it agree.
    const i128 sxy = main_.sxy();
    const u128 magnitude = sxy < 0 ? u128{0} - U(sxy) : U(sxy);
    return magnitude <= (kQuarter - 1) / n;
}

// Logs at level 0 with the model's tag; any std::exception from the logger is swallowed.
void CLinearCorrectionModel::Log(const char* reason) const {
    const std::string line = "CLinearCorrectionModel(" + std::to_string(tag_) +
                             "): cutting out older data (" + reason + ")";
    try {
        utils::CWLogManager::Log(0, line.c_str(), line.size());
    } catch (const std::exception&) {
        // An ASCII line always converts; nothing to lose the fit over.
    }
}

}  // namespace base
