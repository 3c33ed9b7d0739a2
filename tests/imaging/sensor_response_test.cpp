/*
 * Checks the table of response records, looked up by the pair g and s through SensorResponseIndex.
 * Ten measured records must match exactly, and the whole table must stay within fixed ranges. Each
 * record is also turned into a 4096-entry linearisation table, which must not fall anywhere, so a
 * bad record shows even where no measured values exist to compare with.
 */
#include "imaging/sensor_response.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

// g and s select the record; A, B, a, b, c and d are compared, in that order, with knee_low,
// knee_high, log_offset, log_slope, lin_offset and lin_slope.
struct Row {
    int g, s, A, B;
    double a, b, c, d;
};

// The measured rows, which the table holds exactly.
const Row kMeasured[] = {
    {5, 0, 174, 224, -395.346, 110.775, 151.557, 0.270301},
    {5, 1, 113, 207, -200.166, 67.4822, 147.146, 0.143449},
    {5, 2, 124, 218, -410.885, 110.555, 153.399, 0.218666},
    {8, 1, 25, 200, -87.6447, 37.1354, 156.791, 0.0186897},
    {12, 0, 78, 208, -46.1346, 29.5091, 198.385, 0.00174887},
    {16, 0, 67, 179, -29.9619, 24.0415, 168.986, 0.00168211},
    {20, 2, 45, 228, -92.135, 36.6804, 187.465, 0.00656811},
    {31, 0, 60, 159, -26.9381, 19.6505, 135.405, 0.00183404},
    {31, 1, 55, 154, -38.869, 20.7332, 130.207, 0.00216995},
    {31, 2, 33, 222, -83.1306, 33.7275, 179.951, 0.0049513},
};

// The linearisation table that the pipeline builds from one record.
std::vector<long long> LinearTable(const SensorResponse& r) {
    std::vector<long long> lut(4096);
    const double A = r.knee_low, B = r.knee_high;
    const double a = r.log_offset, b = r.log_slope, c = r.lin_offset, d = r.lin_slope;
    // One index runs through all three loops, so each segment starts where the last one stopped.
    // Knees are in 8-bit units and i in 12-bit ones, hence the factor 16: knees 25 and 200 split
    // the table at 400 and 3200.
    int i = 0;
    // Skips the first segment when A is 0, which would otherwise be a divisor.
    if (16 * A >= 1) {
        // The slope makes the line from zero reach 16 * exp((A - a) / b) at i = 16 * A, the value
        // at which the exponential segment begins.
        const double slope = std::exp((A - a) / b) / A;
        for (; i < 16 * A; ++i) lut[i] = static_cast<long long>(i * slope);
    }
    for (; i < 16 * B; ++i) lut[i] = static_cast<long long>(16 * std::exp((i / 16.0 - a) / b));
    for (; i < 4096; ++i) lut[i] = static_cast<long long>(16 * (i / 16.0 - c) / d);
    return lut;
}

TEST(SensorResponse, MeasuredRowsAreExact) {
    const SensorResponseTable& t = SensorResponseTables();
    for (const Row& m : kMeasured) {
        const SensorResponse& r = t[SensorResponseIndex(m.g, m.s)];
        EXPECT_EQ(r.knee_low, m.A) << m.g << "/" << m.s;
        EXPECT_EQ(r.knee_high, m.B) << m.g << "/" << m.s;
        EXPECT_EQ(r.log_offset, m.a) << m.g << "/" << m.s;
        EXPECT_EQ(r.log_slope, m.b) << m.g << "/" << m.s;
        EXPECT_EQ(r.lin_offset, m.c) << m.g << "/" << m.s;
        EXPECT_EQ(r.lin_slope, m.d) << m.g << "/" << m.s;
    }
}

TEST(SensorResponse, IndexRule) {
    // The index is 3 * g + s, so (5, 0) gives 15 and (31, 2) gives 95. Outside g 5 to 31 or s 0 to
    // 2 the result is -1, which must not be used as an index.
    EXPECT_EQ(SensorResponseIndex(5, 0), 15);
    EXPECT_EQ(SensorResponseIndex(31, 2), 95);
    EXPECT_EQ(SensorResponseIndex(4, 0), -1);
    EXPECT_EQ(SensorResponseIndex(32, 0), -1);
    EXPECT_EQ(SensorResponseIndex(12, 3), -1);
    EXPECT_EQ(SensorResponseIndex(12, -1), -1);
}

TEST(SensorResponse, EveryRecordLiesInTheSensorsRanges) {
    const SensorResponseTable& t = SensorResponseTables();
    // Covers 27 * 3 = 81 records, of which kMeasured pins only ten; the limits are those ten rows'
    // extremes or a little wider.
    for (int g = 5; g <= 31; ++g) {
        for (int s = 0; s < 3; ++s) {
            const SensorResponse& r = t[SensorResponseIndex(g, s)];
            SCOPED_TRACE(testing::Message() << "g=" << g << " s=" << s);
            EXPECT_GE(r.knee_low, 25);
            EXPECT_LE(r.knee_low, 174);
            EXPECT_GE(r.knee_high, 141);
            EXPECT_LE(r.knee_high, 246);
            // The exponential segment of LinearTable lies between the knees and would be empty if
            // they met or crossed.
            EXPECT_LT(r.knee_low, r.knee_high);
            EXPECT_GE(r.log_slope, 19.0);
            EXPECT_LE(r.log_slope, 111.0);
            EXPECT_GE(r.lin_slope, 0.0016);
            EXPECT_LE(r.lin_slope, 0.28);
            if (s == 1 && g >= 8 && g <= 14) {
                EXPECT_EQ(r.knee_low, 25);
            }
        }
    }
}

TEST(SensorResponse, LinearisationNeverFalls) {
    const SensorResponseTable& t = SensorResponseTables();
    for (int g = 5; g <= 31; ++g) {
        for (int s = 0; s < 3; ++s) {
            const std::vector<long long> lut = LinearTable(t[SensorResponseIndex(g, s)]);
            for (int i = 1; i < 4096; ++i) {
                // Equal neighbours are allowed because the entries are truncated to whole numbers.
                // The joins at the two knees matter most, since the formula changes there.
                ASSERT_LE(lut[i - 1], lut[i]) << "g=" << g << " s=" << s << " i=" << i;
            }
        }
    }
}

}  // namespace
