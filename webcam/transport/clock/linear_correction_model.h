#pragma once
// A robust straight-line fit y ≈ y0 + a + k·(x − x0) over a stream of integer
// points, kept exact for hours of data: every sum is an integer in 128 bits,
// taken relative to an origin that follows the rounded mean, over a window of
// at most 16 blocks of points. The clock sync feeds it (camera ticks,
// host ticks − camera ticks), so that the line maps camera time to host time.
//
// Coordinates must stay within ±2^62 so that differences fit in 64 bits; the
// clock sync drops camera times beyond that before they get here.
//
// Not thread-safe: the owner serialises every call.

#include <cstdint>
#include <exception>

namespace base {

// Exact sums of a set of points relative to an origin that moves to the
// rounded mean (halves upward) after every change.
class CorrectionSums {
public:
    using u128 = unsigned __int128;
    using i128 = __int128;

    void Clear() { *this = CorrectionSums(); }
    // Starts with the one point (x, y) as the origin.
    void Start(int64_t x, int64_t y);
    void Add(int64_t x, int64_t y);
    // Removes the points of `part`, which must be a subset of these points;
    // afterwards these sums equal sums built from the remaining points.
    void Subtract(const CorrectionSums& part);

    int64_t x0() const { return x0_; }
    int64_t y0() const { return y0_; }
    uint32_t n() const { return n_; }
    int64_t rx() const { return rx_; }  // Σ(x − x0)
    int64_t ry() const { return ry_; }  // Σ(y − y0)
    u128 sxx() const { return sxx_; }   // Σ(x − x0)²
    i128 sxy() const { return static_cast<i128>(sxy_); }
    u128 syy() const { return syy_; }

private:
    // Moves the origin to the rounded mean, given Σ(x − x0) and Σ(y − y0)
    // for the current count.
    void MoveOrigin(i128 sx, i128 sy);

    int64_t x0_ = 0;
    int64_t y0_ = 0;
    uint32_t n_ = 0;
    // Below n/2 in magnitude after every origin move; kept wide for the
    // intermediate sums.
    int64_t rx_ = 0;
    int64_t ry_ = 0;
    // Updated modulo 2^128: intermediate terms may wrap, the true sums fit.
    u128 sxx_ = 0;
    u128 sxy_ = 0;  // two's complement of the signed sum
    u128 syy_ = 0;
};

class CLinearCorrectionModel {
public:
    class CReset : public std::exception {
    public:
        const char* what() const noexcept override { return "linear model reset"; }
    };

    enum class Phase { kReset, kOffset, kFit, kTrack };

    static constexpr int kBlockCount = 16;

    // max_deviation: how far (in y units) a point may lie from the line and
    //   still be used; farther points are candidates for a moved line.
    // max_points: the most points the window keeps (sets the block size).
    // outlier_limit: points needed before a slope is fitted at all, and the
    //   run of agreeing outliers after which the fit is given up (CReset).
    // fit_threshold: points after which the fit is frozen into blocks and
    //   old data starts to age out.
    // miss_limit: disagreeing points tolerated before a run of outliers is
    //   forgotten as noise.
    // `tag` tells models apart in the log lines.
    CLinearCorrectionModel(double max_deviation, uint32_t max_points, uint32_t outlier_limit,
                           uint32_t fit_threshold, uint32_t miss_limit, int tag = NextTag());

    // Feeds one point. Throws CReset when outliers persist in phase Fit or
    // Track; the model is left as it was and the owner calls reset().
    void add(int64_t x, int64_t y);
    // The next add starts a new fit.
    void reset() { phase_ = Phase::kReset; }

    int64_t x0() const { return main_.x0(); }
    int64_t y0() const { return main_.y0(); }
    uint32_t n() const { return phase_ == Phase::kReset ? 0 : main_.n(); }
    double k() const { return k_; }
    double a() const { return a_; }
    double sigma2() const { return sigma2_; }
    Phase phase() const { return phase_; }
    int tag() const { return tag_; }
    uint32_t blockCapacity() const { return block_capacity_; }
    // y0 + ⌊(x − x0)·k + a + 0.5⌋.
    int64_t predict(int64_t x) const;

    static int NextTag();

private:
    void AddReset(int64_t x, int64_t y);
    void AddOffset(int64_t x, int64_t y);
    void AddFitOrTrack(int64_t x, int64_t y);
    // Offers the point to the outlier sums, which may start, grow or give up.
    void HandleOutlier(int64_t x, int64_t y);
    void ExchangeWithOutliers();
    void OffsetOnlyEstimate();
    void LineFit(int64_t x);
    // Whether n·Sxx, n·Sxy and Syy leave headroom in signed 128 bits.
    bool ProductsSafe() const;
    // "CLinearCorrectionModel(<tag>): cutting out older data (<reason>)" at INFO.
    void Log(const char* reason) const;
    int OldestBlock() const {
        return (current_block_ + kBlockCount - earlier_blocks_) % kBlockCount;
    }

    const double max_deviation2_;
    const uint32_t outlier_limit_;
    const uint32_t fit_threshold_;
    const uint32_t miss_limit_;
    const uint32_t capacity_bound_;
    const int tag_;

    CorrectionSums main_;
    CorrectionSums outliers_;
    CorrectionSums blocks_[kBlockCount];
    int current_block_ = 0;
    int earlier_blocks_ = 0;
    uint32_t block_capacity_ = 0;
    uint32_t misses_ = 0;
    double k_ = 0.0;
    double a_ = 0.0;
    double sigma2_ = 0.0;
    Phase phase_ = Phase::kReset;
};

}  // namespace base
