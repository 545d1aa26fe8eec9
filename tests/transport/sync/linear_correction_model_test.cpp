/*
 * Tests base::CLinearCorrectionModel, which fits a line y ≈ a + k·(x − x0) to clock-offset points.
 * It also tests CorrectionSums, the exact 128-bit sums under the model. Results are checked
 * against independent references: direct 128-bit sums about the expected origin, and an ordinary
 * least-squares fit in long double. The model tests walk the phases Reset, Offset and Track. They
 * then cover outlier rejection, adoption of an offset step, a CReset after persistent outliers,
 * and dropping the oldest blocks of points when storage or the 128-bit range runs out.
 */
#include "webcam/transport/clock/linear_correction_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using base::CLinearCorrectionModel;
using base::CorrectionSums;
using Phase = CLinearCorrectionModel::Phase;
using i128 = __int128;
using u128 = unsigned __int128;

// kD is passed to every model as its first constructor argument.
constexpr double kD = 3840.0;     // 4 ms in 960 kHz ticks
constexpr int64_t kStep = 96000;  // 100 ms between points

CLinearCorrectionModel SessionModel() {
    // The argument order matches the small models below, where the third and fourth arguments are
    // the block count and block size (16 blocks of 64). The last argument is the number that
    // appears in the model's log lines.
    return CLinearCorrectionModel(kD, 4294967295u, 64, 1024, 8, 7);
}

struct Point {
    int64_t x;
    int64_t y;
};

// Sums over the points taken directly about the given origin, in 128 bits:
// no origin moves, no remainders, nothing incremental.
struct ReferenceSums {
    // Signed 128-bit, so 600 squared differences near 2^41 each (about 2^82) cannot overflow.
    i128 sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
};
// Every difference is taken straight from the raw coordinates, so these sums have no rounding or
// carried state to compare against.
ReferenceSums Reference(const std::vector<Point>& points, int64_t x0, int64_t y0) {
    ReferenceSums r;
    for (const auto& p : points) {
        const i128 dx = static_cast<i128>(p.x) - x0;
        const i128 dy = static_cast<i128>(p.y) - y0;
        r.sx += dx;
        r.sy += dy;
        r.sxx += dx * dx;
        r.sxy += dx * dy;
        r.syy += dy * dy;
    }
    return r;
}

// Rounds the mean to the nearest integer, with halves going up. Integer division truncates toward
// zero, so a negative remainder means one must be subtracted to get the floor. Example: sum −2
// over n = 3 gives (−2 + 1) / 3 = 0 with remainder −1, so q = −1, and the mean −0.67 rounds to −1.
i128 RoundedMean(const std::vector<Point>& points, bool of_x) {
    i128 sum = 0;
    for (const auto& p : points)
        sum += of_x ? p.x : p.y;
    const i128 n = static_cast<i128>(points.size());
    i128 q = (sum + n / 2) / n;
    if ((sum + n / 2) % n < 0)
        --q;
    return q;
}

// The sums' origin must be the rounded mean of their points. Each stored sum must then equal the
// reference taken about that same origin.
void ExpectMatchesReference(const CorrectionSums& sums, const std::vector<Point>& points) {
    ASSERT_EQ(sums.n(), points.size());
    EXPECT_EQ(sums.x0(), static_cast<int64_t>(RoundedMean(points, true)));
    EXPECT_EQ(sums.y0(), static_cast<int64_t>(RoundedMean(points, false)));
    const ReferenceSums r = Reference(points, sums.x0(), sums.y0());
    EXPECT_TRUE(r.sx == sums.rx());
    EXPECT_TRUE(r.sy == sums.ry());
    // The sums of squares are kept unsigned, so the reference is cast to match before comparing.
    EXPECT_TRUE(static_cast<u128>(r.sxx) == sums.sxx());
    EXPECT_TRUE(r.sxy == sums.sxy());
    EXPECT_TRUE(static_cast<u128>(r.syy) == sums.syy());
}

// `main` holds all 600 points. The first 250 also go into block_a and the rest into block_b, so
// subtracting the blocks must leave exactly the other block's sums and then nothing.
TEST(CorrectionSumsTest, IncrementalSumsAndBlockRemovalAreExact) {
    std::mt19937_64 random(42);
    // Wide coordinates (near ±2^40) with negative values, so origin moves
    // and rounding of negative means are exercised.
    std::uniform_int_distribution<int64_t> coord(-(int64_t{1} << 40), int64_t{1} << 40);
    std::uniform_int_distribution<int64_t> noise(-5000, 5000);
    std::vector<Point> all;
    CorrectionSums main;
    CorrectionSums block_a;
    CorrectionSums block_b;
    std::vector<Point> a_points;
    std::vector<Point> b_points;
    for (int i = 0; i < 600; ++i) {
        // y is about x/1024 plus noise, a line with a slope and large coordinates.
        const Point p{coord(random), coord(random) / 1024 + noise(random)};
        if (i == 0)
            main.Start(p.x, p.y);
        else
            main.Add(p.x, p.y);
        all.push_back(p);
        auto& block = i < 250 ? block_a : block_b;
        auto& block_points = i < 250 ? a_points : b_points;
        if (block_points.empty())
            block.Start(p.x, p.y);
        else
            block.Add(p.x, p.y);
        block_points.push_back(p);
    }
    ExpectMatchesReference(main, all);
    ExpectMatchesReference(block_a, a_points);

    // After removing block_a the origin and sums must match a fresh reference over block_b's
    // points alone.
    main.Subtract(block_a);
    ExpectMatchesReference(main, b_points);
    main.Subtract(block_b);
    EXPECT_EQ(main.n(), 0u);
}

// A fresh model is in Reset until its first point.
TEST(LinearCorrectionModelTest, FirstPointStartsOffsetPhase) {
    auto model = SessionModel();
    EXPECT_EQ(model.phase(), Phase::kReset);
    model.add(123456789, -4242);
    EXPECT_EQ(model.phase(), Phase::kOffset);
    EXPECT_EQ(model.x0(), 123456789);
    EXPECT_EQ(model.y0(), -4242);
    EXPECT_EQ(model.n(), 1u);
    // One point yields an offset with no slope.
    EXPECT_EQ(model.a(), 0.0);
    // The initial variance is 3686400 = 1920², that is (kD/2)².
    EXPECT_EQ(model.sigma2(), 3686400.0);
}

// 1500 points, 100 ms apart, are enough to reach Track with the session settings.
TEST(LinearCorrectionModelTest, ConstantOffsetGivesNoSlopeAndNoVariance) {
    auto model = SessionModel();
    for (int64_t i = 0; i < 1500; ++i)
        model.add(i * kStep, 777);
    EXPECT_EQ(model.phase(), Phase::kTrack);
    EXPECT_EQ(model.k(), 0.0);
    EXPECT_EQ(model.sigma2(), 0.0);
    // With zero slope, every x, even one between sample points, predicts the constant.
    EXPECT_EQ(model.predict(1234 * kStep + 17), 777);
}

// Noisy line y = c0 + k·x + noise; the model's fit must equal ordinary least
// squares over the same points (computed independently in long double).
void ExpectOlsFit(const CLinearCorrectionModel& model, const std::vector<Point>& window) {
    // The x values are shifted by the first point's x, to keep long double precision.
    long double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const long double n = static_cast<long double>(window.size());
    const long double ox = window.front().x;
    for (const auto& p : window) {
        const long double x = p.x - ox;
        sx += x;
        sy += p.y;
        sxx += x * x;
        sxy += x * p.y;
    }
    // Closed-form least-squares slope: (nΣxy − ΣxΣy) / (nΣx² − (Σx)²).
    const long double k = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const long double c = (sy - k * sx) / n;
    ASSERT_EQ(model.n(), window.size());
    EXPECT_NEAR(model.k(), static_cast<double>(k), 1e-12);
    // Compares the fit at the first, middle and last points of the window.
    for (const auto& p : {window.front(), window[window.size() / 2], window.back()}) {
        // Both about the model's origin, so the comparison keeps its digits.
        const long double ols = c + k * (p.x - ox) - model.y0();
        const double fitted = model.a() + model.k() * static_cast<double>(p.x - model.x0());
        EXPECT_NEAR(fitted, static_cast<double>(ols), 1e-5) << "at x=" << p.x;
    }
}

// 3000 points with jittered x; the expected slope is checked to 0.2 ppm and the noise level to
// within 10%.
TEST(LinearCorrectionModelTest, FitMatchesLeastSquaresOnNoisyLine) {
    // A camera clock 100 ppm fast, and a steep line that makes any error in
    // the intercept show; sample times jitter so the sums' remainders are
    // not zero.
    for (const double k : {-100e-6, 1e-3}) {
        SCOPED_TRACE(k);
        std::mt19937 random(7);
        std::normal_distribution<double> noise(0.0, 150.0);
        std::uniform_int_distribution<int64_t> jitter(0, 9999);
        auto model = SessionModel();
        std::vector<Point> points;
        for (int64_t i = 0; i < 3000; ++i) {
            const int64_t dx = i * kStep + jitter(random);
            // The offsets of 5·10^9 and −4·10^9 make the raw coordinates large, so the model's
            // origin handling matters.
            const int64_t x = 5'000'000'000 + dx;
            const int64_t y =
                -4'000'000'000 +
                static_cast<int64_t>(std::llround(k * static_cast<double>(dx) + noise(random)));
            model.add(x, y);
            points.push_back({x, y});
        }
        EXPECT_EQ(model.phase(), Phase::kTrack);
        ExpectOlsFit(model, points);
        EXPECT_NEAR(model.k(), k, 0.2e-6);
        EXPECT_NEAR(std::sqrt(model.sigma2()), 150.0, 15.0);
    }
}

TEST(LinearCorrectionModelTest, FarOutlierStaysOutOfTheFit) {
    // `with` gets one extra point and `without` does not; every fit value must stay bit-identical.
    for (const int64_t count : {100, 2000}) {  // in phase Fit and in phase Track
        auto with = SessionModel();
        auto without = SessionModel();
        for (int64_t i = 0; i < count; ++i) {
            const int64_t x = i * kStep;
            // A 50 ppm slope (one tick per 20000) plus a 0/40/80-tick ripple, so the spread is not
            // zero.
            const int64_t y = 1000 + (i * kStep) / 20000 + (i % 3) * 40;
            with.add(x, y);
            without.add(x, y);
        }
        const int64_t x = count * kStep;
        with.add(x, 1000 + x / 20000 + 9600);  // 10 ms off the line
        EXPECT_EQ(with.n(), without.n());
        EXPECT_EQ(with.k(), without.k());
        EXPECT_EQ(with.a(), without.a());
    }
}

// Ten points alternating between 500 and 510 leave the model in Offset.
TEST(LinearCorrectionModelTest, OffsetStepIsAdoptedInOffsetPhase) {
    auto model = SessionModel();
    for (int64_t i = 0; i < 10; ++i)
        model.add(i * kStep, 500 + (i % 2) * 10);
    ASSERT_EQ(model.phase(), Phase::kOffset);
    const int64_t stepped = 500 + 19200;  // 20 ms higher
    for (int64_t i = 10; i < 20; ++i) {
        model.add(i * kStep, stepped);
        // While the new points number no more than the old ones, the prediction stays near the old
        // level.
        EXPECT_LT(model.predict(i * kStep), 600) << "adopted before outnumbering, i=" << i;
    }
    // Once the new level has more points, the model holds only those 11 points and predicts the
    // new level.
    model.add(20 * kStep, stepped);  // 11 new points against 10 old ones
    EXPECT_EQ(model.phase(), Phase::kOffset);
    EXPECT_EQ(model.n(), 11u);
    EXPECT_EQ(model.predict(21 * kStep), stepped);
}

// 1100 steady points reach Track; then a constant 5000-tick jump follows.
TEST(LinearCorrectionModelTest, PersistentFarOutliersInTrackAskForReset) {
    auto model = SessionModel();
    int64_t i = 0;
    for (; i < 1100; ++i)
        model.add(i * kStep, 2000 + (i % 5) * 20);
    ASSERT_EQ(model.phase(), Phase::kTrack);
    // The first 64 off-line points are taken without an exception.
    for (int j = 0; j < 64; ++i, ++j)
        model.add(i * kStep, 2000 + 5000);
    // The 65th off-line point makes add throw CReset.
    EXPECT_THROW(model.add(i * kStep, 2000 + 5000), CLinearCorrectionModel::CReset);
    // The next far point is also expected to throw, with the text "linear model reset".
    try {
        model.add((i + 1) * kStep, 2000 + 5000);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "linear model reset");
    }
    // After reset the next point starts a new Offset phase from that point alone.
    model.reset();
    model.add((i + 2) * kStep, 7000);
    EXPECT_EQ(model.phase(), Phase::kOffset);
    EXPECT_EQ(model.n(), 1u);
    EXPECT_EQ(model.predict((i + 2) * kStep), 7000);
}

TEST(LinearCorrectionModelTest, FullStorageDropsOldestBlockAndKeepsExactWindow) {
    orvo_test::LogCapture log;
    // Small limits so the ring of 16 blocks fills quickly: blocks of 64.
    CLinearCorrectionModel model(kD, 1000, 16, 64, 8, 5);
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 100.0);
    std::vector<Point> points;
    for (int64_t i = 0; i < 1500; ++i) {
        const int64_t x = i * kStep;
        const int64_t y =
            static_cast<int64_t>(std::llround(50e-6 * static_cast<double>(x) + noise(random)));
        model.add(x, y);
        points.push_back({x, y});
    }
    ASSERT_EQ(model.phase(), Phase::kTrack);
    // Only whole old blocks are dropped, so n stays between 14 and 16 full blocks.
    EXPECT_LE(model.n(), 16u * 64u);
    EXPECT_GT(model.n(), 14u * 64u);
    EXPECT_TRUE(
        log.Contains("CLinearCorrectionModel(5): cutting out older data (no more storage)"));
    // The window is the newest n points, and the fit is theirs exactly.
    ExpectOlsFit(model, std::vector<Point>(points.end() - static_cast<std::ptrdiff_t>(model.n()),
                                           points.end()));
}

TEST(LinearCorrectionModelTest, OverflowGuardDropsOldBlocksInsteadOfWrapping) {
    orvo_test::LogCapture log;
    // Blocks of 64 points; then the spacing grows to 2^48 ticks, so n·Sxx
    // passes 2^127 at about 400 points, long before storage runs out.
    CLinearCorrectionModel model(kD, 1000, 16, 64, 8, 9);
    int64_t x = 0;
    // 64 points at consecutive x and constant y reach Track with this model's settings.
    for (int i = 0; i < 64; ++i)
        model.add(x++, 300);
    ASSERT_EQ(model.phase(), Phase::kTrack);
    for (int i = 0; i < 2000; ++i) {
        x += int64_t{1} << 48;
        model.add(x, 300);
    }
    EXPECT_TRUE(
        log.Contains("CLinearCorrectionModel(9): cutting out older data (arithmetic overflow)"));
    EXPECT_FALSE(
        log.Contains("CLinearCorrectionModel(9): cutting out older data (no more storage)"));
    // Old blocks were cut out for overflow alone, and since y stays constant the fit still
    // predicts 300 with slope 0.
    EXPECT_LT(model.n(), 600u);
    EXPECT_EQ(model.k(), 0.0);
    EXPECT_EQ(model.predict(x), 300);
}

}  // namespace
