/*
 * Parses an internet date-time field by field with a small forward-only cursor and converts it to
 * UTC microseconds. It then subtracts the current time to produce a short "expires in" text. Any
 * malformed part, out-of-range value or time already reached yields nothing.
 */
#include "app/core/SessionRemaining.h"

namespace tessaron {

namespace {

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Exactly count decimal digits.
    std::optional<int> digits(size_t count) {
        // The cursor never moves past the end, so this subtraction cannot wrap.
        if (text_.size() - pos_ < count) return std::nullopt;
        int value = 0;
        for (size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }
    // One or more digits as a fraction of a second, kept to microseconds.
    std::optional<int64_t> fractionMicros() {
        int64_t micros = 0;
        int64_t scale = 100'000;
        size_t count = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            // Each further digit is worth a tenth of the one before. From the seventh digit on,
            // the scale is zero, so ".1234567" keeps 123456 and ".250" gives 250000.
            micros += (text_[pos_] - '0') * scale;
            scale /= 10;
            ++pos_;
            ++count;
        }
        if (count == 0) return std::nullopt;
        return micros;
    }
    std::optional<char> next() {
        if (pos_ >= text_.size()) return std::nullopt;
        return text_[pos_++];
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

} // namespace

std::optional<SystemMicros> parseInternetDateTime(std::string_view text) {
    using namespace std::chrono;
    Cursor c(text);
    const auto y = c.digits(4);
    if (!y || !c.take('-')) return std::nullopt;
    const auto mo = c.digits(2);
    if (!mo || !c.take('-')) return std::nullopt;
    const auto d = c.digits(2);
    if (!d || !c.take('T')) return std::nullopt;
    const auto h = c.digits(2);
    if (!h || !c.take(':')) return std::nullopt;
    const auto mi = c.digits(2);
    if (!mi || !c.take(':')) return std::nullopt;
    const auto s = c.digits(2);
    if (!s) return std::nullopt;
    int64_t fraction = 0;
    if (c.take('.')) {
        const auto f = c.fractionMicros();
        if (!f) return std::nullopt;
        fraction = *f;
    }

    const auto zone = c.next();
    if (!zone) return std::nullopt;
    minutes offset{0};
    // "+01:00" makes a 60-minute offset; subtracting it below turns 10:00+01:00 into 09:00 UTC.
    // Apart from an offset, only an upper-case "Z" is accepted.
    if (*zone == '+' || *zone == '-') {
        const auto oh = c.digits(2);
        if (!oh || !c.take(':')) return std::nullopt;
        const auto om = c.digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = hours(*oh) + minutes(*om);
        if (*zone == '-') offset = -offset;
    } else if (*zone != 'Z') {
        return std::nullopt;
    }
    // Anything after the zone, such as a trailing space, fails the parse.
    if (!c.atEnd()) return std::nullopt;

    const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    // ok() refuses dates such as February 30; a seconds field of 60 is refused as well.
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    return SystemMicros(sys_days(date)) + hours(*h) + minutes(*mi) + seconds(*s) + microseconds(fraction) - offset;
}

std::optional<std::string> remainingTimeText(int64_t s) {
    if (s < 1) return std::nullopt;
    // Both parts truncate: 7500 seconds gives 2h 5m, and 3599 gives 59m.
    if (s >= 3600)
        return "expires in " + std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
    if (s >= 60) return "expires in " + std::to_string(s / 60) + "m";
    return "expires in " + std::to_string(s) + "s";
}

std::optional<std::string> sessionRemainingText(const std::optional<std::string>& expiresAt,
                                                std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    if (!expiresAt) return std::nullopt;
    const auto expiry = parseInternetDateTime(*expiresAt);
    if (!expiry) return std::nullopt;
    // Four-digit years keep this difference far inside 64 bits.
    const auto left = *expiry - time_point_cast<microseconds>(now);
    // The cast truncates toward zero, so 0.9 s left gives 0 and a past expiry gives a negative
    // count; remainingTimeText turns both into nothing.
    return remainingTimeText(duration_cast<seconds>(left).count());
}

} // namespace tessaron
