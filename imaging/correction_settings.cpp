/*
 * Reads a labelled text stream into the fields of CorrectionSettings. A small pattern reader
 * matches labels and converts numbers from a FILE with one character of look-ahead, and Read
 * applies one pattern per setting from top to bottom. The version gate comes first, and nothing
 * else is stored unless it passes. The stream is never rewound, so the order of the patterns has
 * to follow the order of the lines. A field whose conversion is not reached or fails keeps the
 * value it had before.
 */
#include "imaging/correction_settings.h"

#include <cctype>
#include <charconv>
#include <cfloat>
#include <climits>
#include <string_view>

namespace {

// Formatted input over a stream with one character of look-ahead, as the C
// scanning functions read: white space in a pattern matches any run (including
// none), a literal that does not match is left unread and ends the pattern.
class PatternReader {
  public:
    explicit PatternReader(std::FILE* file) : file_(file) {}

    // Applies one pattern; each conversion stores into the next target. Returns
    // false at the first mismatch or failed conversion.
    template <typename... Targets>
    bool Apply(std::string_view pattern, Targets*... targets) {
        // The targets lose their types here, so the compiler cannot check them: %d needs an int,
        // %lf a double and %s a std::string, in pattern order. The closing nullptr keeps the array
        // valid for a pattern without targets.
        void* slots[] = {static_cast<void*>(targets)..., nullptr};
        std::size_t slot = 0;
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            const char p = pattern[i];
            if (std::isspace(static_cast<unsigned char>(p))) {
                SkipSpace();
            } else if (p == '%') {
                // White space is skipped before every conversion, but a literal must match at
                // once: for "%d, %lf" the input "1,0.5" matches and "1 ,0.5" stops at the comma.
                SkipSpace();
                bool converted = false;
                if (pattern.substr(i, 2) == "%d") {
                    converted = ReadInt(static_cast<int*>(slots[slot++]));
                    i += 1;
                } else if (pattern.substr(i, 3) == "%lf") {
                    converted = ReadDouble(static_cast<double*>(slots[slot++]));
                    i += 2;
                } else if (pattern.substr(i, 2) == "%s") {
                    converted = ReadWord(static_cast<std::string*>(slots[slot++]));
                    i += 1;
                }
                // Targets filled earlier in this pattern keep their new values. An unknown
                // conversion ends here too.
                if (!converted) return false;
            } else {
                // getc yields 0..255 or EOF, so the pattern character is widened as unsigned; EOF
                // then equals no literal.
                if (Peek() != static_cast<unsigned char>(p)) return false;
                Take();
            }
        }
        return true;
    }

  private:
    int Peek() {
        if (!has_peek_) {
            peek_ = std::getc(file_);
            has_peek_ = true;
        }
        return peek_;
    }
    // Only drops the look-ahead, so a Peek has to come before each Take for a character to be
    // consumed.
    void Take() { has_peek_ = false; }

    void SkipSpace() {
        while (Peek() != EOF && std::isspace(Peek())) Take();
    }

    bool IsDigit() { return Peek() >= '0' && Peek() <= '9'; }

    // Collects characters while they continue a number of the form the reader
    // accepts; the first one that does not is left unread.
    void TakeDigits(std::string& text) {
        // The limit counts all of the text so far, sign and point included; digits beyond it stay
        // unread.
        while (IsDigit() && text.size() < kMaxNumber) {
            text.push_back(static_cast<char>(Peek()));
            Take();
        }
    }
    void TakeSign(std::string& text) {
        if (Peek() == '+' || Peek() == '-') {
            // A plus is consumed but not stored, because from_chars accepts only a leading minus.
            if (Peek() == '-') text.push_back('-');
            Take();
        }
    }

    bool ReadInt(int* out) {
        std::string text;
        TakeSign(text);
        const std::size_t sign = text.size();
        TakeDigits(text);
        // A sign with no digit after it fails, although the sign has been consumed.
        if (text.size() == sign) return false;
        long long value = 0;
        // 3000000000 fits long long and is caught by the INT_MAX comparison; a number too long
        // even for that sets only the error code and leaves value at 0, so both tests are needed.
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        (void)ptr;
        // Out-of-range numbers saturate rather than wrap.
        if (ec == std::errc::result_out_of_range || value > INT_MAX || value < INT_MIN) {
            *out = text[0] == '-' ? INT_MIN : INT_MAX;
        } else {
            *out = static_cast<int>(value);
        }
        return true;
    }

    bool ReadDouble(double* out) {
        std::string text;
        TakeSign(text);
        TakeDigits(text);
        // At least one digit is required on either side of the point: "5." and ".5" pass, "." and
        // "-" do not.
        bool digits = text.size() > 0 && text.back() != '-';
        if (Peek() == '.') {
            text.push_back('.');
            Take();
            const std::size_t before = text.size();
            TakeDigits(text);
            digits = digits || text.size() > before;
        }
        if (!digits) return false;
        if (Peek() == 'e' || Peek() == 'E') {
            // Stored in lower case whatever was read, which lets the search for "e-" below find
            // both spellings.
            text.push_back('e');
            Take();
            if (Peek() == '+' || Peek() == '-') {
                text.push_back(static_cast<char>(Peek()));
                Take();
            }
            const std::size_t before = text.size();
            TakeDigits(text);
            if (text.size() == before) return false;
        }
        double value = 0.0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        (void)ptr;
        if (ec == std::errc::invalid_argument) return false;
        // from_chars reports both ends of the range with the same code and leaves value unchanged,
        // so the exponent's sign picks the case: 1e-400 gives 0.0, -1e400 gives -DBL_MAX.
        if (ec == std::errc::result_out_of_range) {
            // Too small reads as zero, too large as the largest finite value.
            const bool tiny = text.find("e-") != std::string::npos;
            value = tiny ? 0.0 : (text[0] == '-' ? -DBL_MAX : DBL_MAX);
        }
        *out = value;
        return true;
    }

    bool ReadWord(std::string* out) {
        // Cleared first, so a failed read leaves an empty word rather than the old one.
        out->clear();
        while (Peek() != EOF && !std::isspace(Peek()) && out->size() < kMaxWord) {
            out->push_back(static_cast<char>(Peek()));
            Take();
        }
        return !out->empty();
    }

    static constexpr std::size_t kMaxWord = 255;
    static constexpr std::size_t kMaxNumber = 400;

    std::FILE* file_;
    int peek_ = EOF;
    bool has_peek_ = false;
};

}  // namespace

// The caller keeps ownership of the stream. The result, mirrored in loaded, tells only that the
// version matched; later lines that do not match leave it true.
bool CorrectionSettings::Read(std::FILE* file) {
    loaded = false;
    if (file == nullptr) return false;
    PatternReader in(file);
    std::string version;
    // The result can be ignored: if the label does not match, version stays empty and the
    // comparison fails. The closing \n skips any run of white space, blank lines included, up to
    // the next label.
    in.Apply("COLOR CORRECTION VERSION: %s\n", &version);
    if (version != "2.15") return false;
    loaded = true;

    in.Apply("COLOR CORRECTION WRITE RAW FILE: %d\n", &write_raw_file);
    in.Apply("COLOR CORRECTION WRITE TEMP FILES: %d\n", &write_temp_files);
    in.Apply("COLOR CORRECTION NOISE - REMOVE FPN: %d\n", &noise_remove_fpn);
    in.Apply("COLOR CORRECTION NOISE - ROW COLUMN: %d\n", &noise_row_column);
    in.Apply("COLOR CORRECTION NOISE - DARK CURRENT: %d\n", &noise_dark_current);
    in.Apply("COLOR CORRECTION NOISE - PRE-GAIN: %d\n", &noise_pre_gain);
    in.Apply("COLOR CORRECTION NOISE - STAR KILLER RAW: %d, %lf, %d\n", &noise_star_killer_raw,
             &star_raw_level, &star_raw_option);
    in.Apply("COLOR CORRECTION NOISE - DIRECTIONAL: %d, %d, %d, %lf\n", &noise_directional,
             &directional_base, &directional_cap, &directional_level);
    in.Apply("COLOR CORRECTION NOISE - FRAME FILTER: %d\n", &noise_frame_filter);
    in.Apply("COLOR CORRECTION NOISE - CROSSTALK: %d\n", &noise_crosstalk);
    in.Apply("COLOR CORRECTION INTERPOLATION: %d\n", &interpolation);
    in.Apply("COLOR CORRECTION WHITE BALANCE: %d, %lf, %lf, %lf\n", &white_balance, &wb_red,
             &wb_green, &wb_blue);
    in.Apply("COLOR CORRECTION NOISE - RANDOM: %d\n", &noise_random);
    in.Apply("COLOR CORRECTION EXPOSURE CONTROL: %d\n", &exposure_control);
    in.Apply("COLOR CORRECTION HISTOGRAM STRETCH: %d\n", &histogram_stretch);
    in.Apply("COLOR CORRECTION MATRIX: %d\n", &matrix);
    in.Apply("COLOR CORRECTION RED ROW: %lf, %lf, %lf\n", &matrix_rows[0][0], &matrix_rows[0][1],
             &matrix_rows[0][2]);
    in.Apply("COLOR CORRECTION GREEN ROW: %lf, %lf, %lf\n", &matrix_rows[1][0], &matrix_rows[1][1],
             &matrix_rows[1][2]);
    in.Apply("COLOR CORRECTION BLUE ROW: %lf, %lf, %lf\n", &matrix_rows[2][0], &matrix_rows[2][1],
             &matrix_rows[2][2]);
    in.Apply("COLOR CORRECTION STAR KILLER FINAL: %d\n", &star_killer_final);
    in.Apply("COLOR CORRECTION SHARPEN: %d, %lf, %lf\n", &sharpen, &sharpen_log, &sharpen_3pt);
    // Without a closing \n, reading stops at the first character after the number, which the
    // look-ahead has already taken from the stream.
    in.Apply("COLOR CORRECTION DIAGNOSTICS TEXT: %d", &diagnostics_text);
    return true;
}

bool CorrectionSettings::ReadFile(const std::string& path) {
    // Binary mode passes carriage returns through, and the reader skips them as white space.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        // Read, which otherwise resets this flag, is not reached when the file cannot be opened.
        loaded = false;
        return false;
    }
    const bool ok = Read(file);
    std::fclose(file);
    return ok;
}
