/*
 * Turns the 16-bit words of one register value into the text it shows and a number for charts. A
 * format name is looked up in a fixed table. decodeValue first reorders the words into bytes by
 * the byte order, then reads them as an integer, an IEEE float, a hex or bit pattern, or a text. A
 * float gets either a fixed number of decimals or the shortest text that reads back as the same
 * value. Both paths work on exact decimal digit strings from std::to_chars, so halves are
 * recognised and rounded upwards in magnitude.
 */
#include "logger/valuedecoder.h"

#include "core/jsontext.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace logger {

namespace {

// `words` counts 16-bit words; -1 means the row's own length and 0 means a bit. The "r" formats
// are one 32-bit register (reg32) but still decode two words. formatSpec returns pointers into
// this static table.
constexpr FormatSpec formats[] = {
    {"int16", ValueKind::Int, 1, true},
    {"uint16", ValueKind::Int, 1, false},
    {"int32", ValueKind::Int, 2, true},
    {"uint32", ValueKind::Int, 2, false},
    {"int64", ValueKind::Int, 4, true},
    {"uint64", ValueKind::Int, 4, false},
    {"float32", ValueKind::Float, 2},
    {"float64", ValueKind::Float, 4},
    {"hex", ValueKind::Hex, -1},
    {"bin", ValueKind::Bin, -1},
    {"text", ValueKind::Text, -1},
    {"int32r", ValueKind::Int, 2, true, true},
    {"uint32r", ValueKind::Int, 2, false, true},
    {"float32r", ValueKind::Float, 2, false, true},
    {"bit", ValueKind::Bit, 0},
};

// Digits and decimal exponent of a positive finite double: value = 0.d1d2d3... * 10^point.
struct Digits
{
    std::string digits;
    int point = 0;
};

// `significant` digits of |v| (exact when they cover the whole expansion), as printf would round them.
Digits scientificDigits(double v, int significant)
{
    // The digits before 'e', with the dot removed, become d.digits. The exponent after 'e' is read
    // with any '+' skipped, because from_chars rejects it, and one is added to it because
    // scientific form puts one digit before the dot. For example, 1.25 with 3 digits gives
    // "1.25e+00", which is digits "125" and point 1.
    std::array<char, 1200> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v), std::chars_format::scientific,
                                   significant - 1);
    const std::string_view text(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
    const size_t e = text.find('e');
    Digits d;
    for (char c : text.substr(0, e))
        if (c != '.')
            d.digits.push_back(c);
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    d.point = exponent + 1;
    return d;
}

// Keeps the first `n` digits, rounding a half upwards (the scripts' rule: of two
// equally near candidates the larger magnitude wins). `d` holds exact digits.
Digits roundHalfUp(Digits d, size_t n)
{
    if (d.digits.size() <= n)
        return d;
    // The first dropped digit alone decides the rounding; this holds because the digits are exact,
    // so a '5' means at least a half. The carry runs leftwards: "1996" kept to 3 gives "200",
    // while "999" kept to 2 gives "10" with point raised by one.
    const bool up = d.digits[n] >= '5';
    d.digits.resize(n);
    if (up) {
        size_t i = n;
        while (i > 0 && d.digits[i - 1] == '9')
            d.digits[--i] = '0';
        if (i == 0) {
            d.digits.insert(d.digits.begin(), '1');
            d.digits.pop_back();
            ++d.point;
        } else {
            ++d.digits[i - 1];
        }
    }
    return d;
}

// Writes the digits back as "0.<digits>e<point>" and lets from_chars return the nearest double.
double parseDigits(const Digits &d, bool negative)
{
    std::string text = negative ? "-0." : "0.";
    text += d.digits;
    text += 'e';
    text += std::to_string(d.point);
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

QByteArray hexByte(unsigned b)
{
    static const char digits[] = "0123456789ABCDEF";
    QByteArray out(2, '0');
    out[0] = digits[(b >> 4) & 0xf];
    out[1] = digits[b & 0xf];
    return out;
}

// CDAB and DCBA reverse the word order, and BADC and DCBA swap the two bytes inside each word; any
// other name acts as ABCD. For example, words 0x1234 0x5678 give 12 34 56 78 for ABCD, 56 78 12 34
// for CDAB, 34 12 78 56 for BADC and 78 56 34 12 for DCBA.
std::vector<std::uint8_t> bytesFromWords(std::span<const std::uint16_t> words, QStringView order)
{
    const bool reverse = order == u"CDAB" || order == u"DCBA";
    const bool swap = order == u"BADC" || order == u"DCBA";
    std::vector<std::uint8_t> bytes;
    bytes.reserve(words.size() * 2);
    for (size_t i = 0; i < words.size(); ++i) {
        const std::uint16_t w = words[reverse ? words.size() - 1 - i : i];
        const auto hi = static_cast<std::uint8_t>(w >> 8);
        const auto lo = static_cast<std::uint8_t>(w & 0xff);
        bytes.push_back(swap ? lo : hi);
        bytes.push_back(swap ? hi : lo);
    }
    return bytes;
}

// Reads the first n bytes as a big-endian number; when fewer bytes exist, only those are used.
std::uint64_t bigEndian(const std::vector<std::uint8_t> &bytes, size_t n)
{
    std::uint64_t v = 0;
    for (size_t i = 0; i < n && i < bytes.size(); ++i)
        v = (v << 8) | bytes[i];
    return v;
}

} // namespace

// The lookup is a linear, case-sensitive match against the table's ids.
const FormatSpec *formatSpec(QStringView id)
{
    for (const FormatSpec &f : formats)
        if (id == QLatin1StringView(f.id))
            return &f;
    return nullptr;
}

bool isByteOrder(QStringView order)
{
    return order == u"ABCD" || order == u"CDAB" || order == u"BADC" || order == u"DCBA";
}

QByteArray scriptFixedText(double v, int digits)
{
    if (std::isnan(v))
        return QByteArrayLiteral("NaN");
    if (std::fabs(v) >= 1e21)
        return jsontext::numberText(v);
    // Every digit of a double's expansion (at most 1074 after the point), so
    // that a half is recognised exactly.
    std::array<char, 1500> buf{};
    // A precision of 1080 covers every fractional digit of any double, so fraction[digits] exists
    // for any digits up to 20.
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v), std::chars_format::fixed, 1080);
    std::string text(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
    const size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string fraction = text.substr(dot + 1);
    // The expansion is exact, so a value stored just below a half rounds down: 1.005 is held as
    // 1.00499999..., which gives "1.00" with 2 digits.
    const bool up = fraction[static_cast<size_t>(digits)] >= '5';
    std::string kept = whole + fraction.substr(0, static_cast<size_t>(digits));
    if (up) {
        size_t i = kept.size();
        while (i > 0 && kept[i - 1] == '9')
            kept[--i] = '0';
        // A carry through every digit adds a leading digit. For example, 9.96 with 1 decimal gives
        // kept "99", which becomes "100", and the result is "10.0".
        if (i == 0)
            kept.insert(kept.begin(), '1');
        else
            ++kept[i - 1];
    }
    const size_t wholeDigits = kept.size() - static_cast<size_t>(digits);
    // The sign comes from v < 0, so -0.001 with 2 decimals gives "-0.00", while -0 gets no sign.
    std::string out = v < 0 ? "-" : "";
    out += kept.substr(0, wholeDigits);
    if (digits > 0) {
        out += '.';
        out += kept.substr(wholeDigits);
    }
    return QByteArray::fromStdString(out);
}

QByteArray float32Text(float f)
{
    const double v = f;
    if (!std::isfinite(v))
        return jsontext::numberText(v);
    if (v == 0)
        return QByteArrayLiteral("0");
    // A float's exact expansion has at most 112 significant digits.
    const Digits exact = scientificDigits(v, 121);
    // Tries 1 to 9 significant digits, rounded half up, and returns the first that converts back
    // to the same float. For example, 0.1f already matches at one digit and gives "0.1".
    for (size_t p = 1; p <= 9; ++p) {
        const double t = parseDigits(roundHalfUp(exact, p), v < 0);
        if (static_cast<double>(static_cast<float>(t)) == v)
            return jsontext::numberText(t);
    }
    return jsontext::numberText(v);
}

DecodedValue decodeValue(const FormatSpec &format, std::span<const std::uint16_t> words, QStringView order,
                         int decimals)
{
    if (format.kind == ValueKind::Bit) {
        // Any nonzero first word reads as 1; no words at all reads as 0.
        const bool on = !words.empty() && words[0] != 0;
        return {on ? QByteArrayLiteral("1") : QByteArrayLiteral("0"), on ? 1.0 : 0.0};
    }
    const std::vector<std::uint8_t> bytes = bytesFromWords(words, order);
    switch (format.kind) {
    case ValueKind::Int: {
        // Signed values are extended by shifting the value to the top of 64 bits and shifting it
        // back arithmetically. For example, int16 0xFFFE becomes -2. The double loses precision
        // above 2^53, but the text stays exact.
        const size_t n = static_cast<size_t>(format.words) * 2;
        const std::uint64_t raw = bigEndian(bytes, n);
        if (!format.isSigned)
            return {QByteArray::number(static_cast<qulonglong>(raw)), static_cast<double>(raw)};
        const unsigned bits = static_cast<unsigned>(n * 8);
        const std::int64_t value = bits == 64 ? std::bit_cast<std::int64_t>(raw)
                                               : static_cast<std::int64_t>(raw << (64 - bits)) >> (64 - bits);
        return {QByteArray::number(static_cast<qlonglong>(value)), static_cast<double>(value)};
    }
    case ValueKind::Float: {
        double v = 0;
        if (format.words == 2)
            v = std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(bytes, 4)));
        else
            v = std::bit_cast<double>(bigEndian(bytes, 8));
        // Fixed decimals apply only to finite values; NaN and infinities take the shortest text
        // and carry no chart number.
        const bool fixed = decimals >= 0 && std::isfinite(v);
        QByteArray text = fixed                ? scriptFixedText(v, decimals)
                          : format.words == 2 ? float32Text(static_cast<float>(v))
                                              : jsontext::numberText(v);
        return {text, std::isfinite(v) ? std::optional<double>(v) : std::nullopt};
    }
    case ValueKind::Hex: {
        QByteArray text = "0x";
        for (std::uint8_t b : bytes)
            text += hexByte(b);
        std::optional<double> number;
        // Only up to 6 bytes (48 bits) get a number, which a double holds exactly. For example,
        // 0x0102 gives the text "0x0102" and the number 258.
        if (bytes.size() <= 6)
            number = static_cast<double>(bigEndian(bytes, bytes.size()));
        return {text, number};
    }
    case ValueKind::Bin: {
        // Bytes are separated by a space and each byte's two nibbles by another, so 0xA5 becomes
        // "1010 0101".
        QByteArray text;
        for (std::uint8_t b : bytes) {
            if (!text.isEmpty())
                text += ' ';
            for (int i = 7; i >= 0; --i) {
                text += (b >> i) & 1 ? '1' : '0';
                if (i == 4)
                    text += ' ';
            }
        }
        return {text, std::nullopt};
    }
    case ValueKind::Text: {
        // Trailing zero bytes are dropped. Printable ASCII is kept, and any other byte is shown as
        // \xHH, so 41 0A becomes "A\x0A".
        size_t end = bytes.size();
        while (end > 0 && bytes[end - 1] == 0)
            --end;
        QByteArray text;
        for (size_t i = 0; i < end; ++i) {
            const std::uint8_t b = bytes[i];
            if (b >= 0x20 && b < 0x7f)
                text += static_cast<char>(b);
            else
                text += "\\x" + hexByte(b);
        }
        return {text, std::nullopt};
    }
    case ValueKind::Bit:
        break;
    }
    // Reached only by the Bit kind, which is handled above; the result is an empty text and no
    // number.
    return {};
}

} // namespace logger
