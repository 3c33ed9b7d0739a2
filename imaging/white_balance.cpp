#include "imaging/white_balance.h"

#include <algorithm>
#include <cmath>

namespace pipeline {

namespace {

struct Illuminant {
    double gr, gb;
};
constexpr Illuminant kIlluminants[4] = {{0.91, 1.16}, {1.0, 1.02}, {0.78, 1.7}, {0.53, 1.76}};

bool InAcceptedRegion(double gr, double gb) {
    return 1.9 - (gr - 0.4) * 1.5384615384615383 <= gb && gb <= 1.9 &&
           gb <= 1.9 - (gr - 0.95) * 9.99999999999999;
}

// Level below which the top h samples of a histogram lie.
int TopLevel(const int64_t* bins, int64_t h) {
    int p = 255;
    int64_t sum = 0;
    while (sum < h && p > 0) {
        sum += bins[p];
        --p;
    }
    return p;
}

PIPELINE_HOT void ApplyGains(const Planes& p, const WhiteBalanceGains& gains, int32_t high) {
    const double g[3] = {gains.red, gains.green, gains.blue};
    int32_t* planes[3] = {p.red, p.green, p.blue};
    const size_t n = p.Count();
    for (int k = 0; k < 3; ++k) {
        int32_t* plane = planes[k];
        const double gain = g[k];
        if (std::isfinite(gain)) {
            for (size_t i = 0; i < n; ++i) plane[i] = Clamp(TruncFinite(plane[i] * gain), 0, high);
        } else {
            for (size_t i = 0; i < n; ++i) plane[i] = Clamp(TruncInt(plane[i] * gain), 0, high);
        }
    }
}

}  // namespace

PIPELINE_HOT int32_t LargestValue(const Planes& p) {
    int32_t m = 0;
    const int32_t* planes[3] = {p.red, p.green, p.blue};
    for (const int32_t* plane : planes)
        for (size_t i = 0; i < p.Count(); ++i) m = std::max(m, plane[i]);
    return m;
}

WhiteBalanceGains BalanceWhiteAuto(const Planes& p, int gain_shift, bool show_mosaic,
                                   std::array<int64_t, 3 * 256>& histogram, DiagText& diag) {
    return BalanceWhiteAuto(p, gain_shift, show_mosaic, histogram, diag, LargestValue(p));
}

namespace {

// The automatic white balance over the values read(v) of the planes, with
// `largest` their largest (at least 0); `apply(gains, largest)` applies the gains.
template <typename Read, typename Apply>
WhiteBalanceGains BalanceWhiteWith(const Planes& p, int gain_shift, bool show_mosaic,
                                   std::array<int64_t, 3 * 256>& histogram, DiagText& diag,
                                   int32_t largest, Read read, Apply apply) {
    const int h = p.height;
    const int w = p.width;
    const ptrdiff_t sw = w;
    const int32_t m = largest;

    double gr = 1.0, gb = 1.0;
    if (h > 4) {
        double sr = 1.0, sg = 1.0, sb = 1.0;
        int64_t visited = 0;
        for (int i = 0; i < (h - 3) / 2; ++i) {
            for (int j = 0; j < (w - 2) / 2; ++j) {
                sr += read(p.red[(4 + 2 * i) * sw + 2 + 2 * j]);
                sg += read(p.green[(4 + 2 * i) * sw + 3 + 2 * j]);
                sb += read(p.blue[(3 + 2 * i) * sw + 3 + 2 * j]);
                ++visited;
            }
        }
        if (visited > 100) {
            gr = sg / sr;
            gb = sg / sb;
        }
    }

    histogram.fill(0);
    int64_t* hist_r = histogram.data();
    int64_t* hist_g = histogram.data() + 256;
    int64_t* hist_b = histogram.data() + 512;
    int64_t blocks = 0;
    if (m > 0) {
        // v * 255 / m through a double quotient: exact, as for MulDiv, and far
        // cheaper than a 64-bit division per sample.
        const double md = m;
        auto bin = [md](int32_t v) {
            const auto q = static_cast<int64_t>(static_cast<double>(int64_t{v} * 255) / md);
            return static_cast<int>(std::clamp<int64_t>(q, 0, 255));
        };
        for (int i = 0; i < (h - 1) / 2; ++i) {
            for (int j = 0; j < (w - 1) / 2; ++j) {
                const int32_t g = read(p.green[(1 + 2 * i) * sw + 2 + 2 * j]);
                const int32_t r = read(p.red[(2 + 2 * i) * sw + 2 + 2 * j]);
                const int32_t b = read(p.blue[(1 + 2 * i) * sw + 1 + 2 * j]);
                if (g < m && r < m && b < m) {
                    ++blocks;
                    ++hist_r[bin(r)];
                    ++hist_g[bin(g)];
                    ++hist_b[bin(b)];
                }
            }
        }
    }
    if (blocks > static_cast<int64_t>(h) * w / 10) {
        const int64_t top = blocks / 1000;
        const int pr = TopLevel(hist_r, top);
        const int pg = TopLevel(hist_g, top);
        const int pb = TopLevel(hist_b, top);
        // A colour whose samples nearly all sit in the lowest bin has no level to
        // compare with; its mean ratio stands.
        if (pr > 0) gr = (static_cast<double>(pg) / pr + gr) * 0.5;
        if (pb > 0) gb = (static_cast<double>(pg) / pb + gb) * 0.5;
    }

    if (gr > 1.2) {
        diag.Append("WB BOUND GR %d TO 120\n", TruncInt(gr * 100));
        gr = 1.2;
    }
    if (gr < 0.4) gr = 0.4;
    if (gb > 2) {
        diag.Append("WB BOUND GB %d TO 200\n", TruncInt(gb * 100));
        gb = 2.0;
    }
    if (gb < 1) {
        diag.Append("WB BOUND GB %d TO 100\n", TruncInt(gb * 100));
        gb = 1.0;
    }

    if (gain_shift == 0 && !InAcceptedRegion(gr, gb)) {
        int best = 0;
        double best_distance = 0;
        for (int k = 0; k < 4; ++k) {
            const double d =
                std::fabs(gr - kIlluminants[k].gr) + std::fabs(gb - kIlluminants[k].gb);
            if (k == 0 || d < best_distance) {
                best = k;
                best_distance = d;
            }
        }
        diag.Append("BERMUDA  G %d  B %d\n", TruncInt(100 / gr), TruncInt(gb * 100 / gr));
        gr = kIlluminants[best].gr;
        gb = kIlluminants[best].gb;
    }

    const double smallest = std::min({gr, 1.0, gb});
    WhiteBalanceGains gains{gr / smallest, 1.0 / smallest, gb / smallest};
    apply(gains, m);

    if (show_mosaic) {
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                const Site s = SiteAt(r, c);
                const ptrdiff_t at = r * sw + c;
                if (s != Site::Red) p.red[at] = 0;
                if (s != Site::Green) p.green[at] = 0;
                if (s != Site::Blue) p.blue[at] = 0;
            }
        }
    }
    diag.Append("R %d  G %d  B %d\n", TruncInt(gains.red * 100), TruncInt(gains.green * 100),
                TruncInt(gains.blue * 100));
    return gains;
}

// The gains over linearised values, as tables over the codes 0..4095, applied to
// the codes: the value of each pixel is that of ApplyGains on lut[code].
PIPELINE_HOT void ApplyGainTables(const Planes& p, const WhiteBalanceGains& gains, int32_t high,
                                  const int* lut, std::array<int32_t, 3 * 4096>& tables) {
    const double g[3] = {gains.red, gains.green, gains.blue};
    int32_t* planes[3] = {p.red, p.green, p.blue};
    for (int k = 0; k < 3; ++k) {
        int32_t* __restrict table = tables.data() + k * 4096;
        const double gain = g[k];
        for (int x = 0; x < 4096; ++x)
            table[x] =
                Clamp(std::isfinite(gain) ? TruncFinite(lut[x] * gain) : TruncInt(lut[x] * gain), 0,
                      high);
        int32_t* __restrict plane = planes[k];
        for (size_t i = 0; i < p.Count(); ++i) plane[i] = table[Clamp(plane[i], 0, 4095)];
    }
}

}  // namespace

PIPELINE_HOT WhiteBalanceGains BalanceWhiteAuto(const Planes& p, int gain_shift, bool show_mosaic,
                                                std::array<int64_t, 3 * 256>& histogram,
                                                DiagText& diag, int32_t largest) {
    return BalanceWhiteWith(
        p, gain_shift, show_mosaic, histogram, diag, largest, [](int32_t v) { return v; },
        [&p](const WhiteBalanceGains& gains, int32_t m) { ApplyGains(p, gains, m); });
}

WhiteBalanceGains BalanceWhiteAutoLinearising(const Planes& p, const int* lut, int gain_shift,
                                              bool show_mosaic,
                                              std::array<int64_t, 3 * 256>& histogram,
                                              std::array<int32_t, 3 * 4096>& tables, DiagText& diag,
                                              int32_t largest) {
    return BalanceWhiteWith(
        p, gain_shift, show_mosaic, histogram, diag, largest,
        [lut](int32_t v) { return lut[Clamp(v, 0, 4095)]; },
        [&](const WhiteBalanceGains& gains, int32_t m) {
            ApplyGainTables(p, gains, m, lut, tables);
        });
}

void BalanceWhiteFixed(const Planes& p, const WhiteBalanceGains& gains) {
    ApplyGains(p, gains, LargestValue(p));
}

void BalanceWhiteFixed(const Planes& p, const WhiteBalanceGains& gains, int32_t largest) {
    ApplyGains(p, gains, largest);
}

}  // namespace pipeline
